#pragma once

/// A parsed URI reference: contact addresses ("tcp", "relay"), discovery and relay endpoints,
/// UPnP control URLs, local listening addresses.
///
/// Fields hold the text as written: nothing is percent-decoded or case-normalised. A value owns
/// no shared state and may be copied across threads freely.

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere::utils {

struct URI {
  using query_pairs_t = std::vector<std::pair<std::string, std::string>>;

  std::string full;     ///< the parsed text, or the text rebuilt by reconstruct()
  std::string host;     ///< an IPv6 literal without its brackets
  std::uint16_t port = 0; ///< from the text when 1..65535, else 80 for "http", 443 for "https", else 0
  std::string proto;    ///< the scheme, case kept
  std::string service;  ///< the port text as written
  std::string path;     ///< each segment preceded by "/"
  std::string query;    ///< without "?" after parsing; with "?" after set_query()
  std::string fragment; ///< without "#"

  /// Key/value pairs of the query in order, "+" read as space and escapes decoded; an item
  /// without "=" has an empty value. Empty when the query cannot be split.
  query_pairs_t decompose_query() const;

  /// The request target: path, then the query behind "?" when there is one.
  std::string relative() const;

  /// Replaces the path ("/" put in front when missing) and rebuilds `full`.
  void set_path(std::string_view path);

  /// Replaces the query ("?" put in front when missing; empty text: no query) and rebuilds `full`.
  void set_query(std::string_view query);

  /// Rebuilds `full` as proto://host:port path query; the port is always written, the
  /// fragment dropped.
  void reconstruct();

  /// Orders by `full`, bytes compared as signed chars; a prefix orders first.
  bool operator<(const URI& other) const noexcept;
};

/// Parses a URI reference; empty when the text is no valid reference. Never throws on bad input.
boost::optional<URI> parse(std::string_view text);
boost::optional<URI> parse(const char* text);

} // namespace tallowmere::utils
