/*
 * Splits a URI reference into the text fields of a value with uriparser and puts `full` back
 * together when the path or query is replaced. Parsing copies each component out of ranges that
 * point into the caller's text, so the result outlives that text. The setters change one field and
 * then rebuild `full`, which is also the sort key, so a value used as a key in an ordered
 * container must not be changed in place.
 */
#include "utils/uri.h"

#include <uriparser/Uri.h>

#include <boost/scope_exit.hpp>

#include <algorithm>
#include <cstring>

namespace tallowmere::utils {

namespace {

std::string to_string(const UriTextRangeA& range) {
  if (!range.first || !range.afterLast)
    return {};
  return std::string(range.first, range.afterLast);
}

// Leading decimal digits of the port text; 0 when none, on 32-bit overflow, or above 65535.
std::uint16_t port_from_text(std::string_view text) noexcept {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      break;
    value = value * 10 + static_cast<unsigned>(c - '0');
    ++digits;
    // Checked after each digit, so `value` is below 2^32 before the next multiplication and cannot
    // overflow 64 bits. "70000" passes here and is refused after the loop.
    if (value > 0xFFFF'FFFFull)
      return 0;
  }
  if (digits == 0 || value > 65535)
    return 0;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t default_port(std::string_view scheme) noexcept {
  if (scheme == "http")
    return 80;
  if (scheme == "https")
    return 443;
  return 0;
}

void append_query(std::string& out, const std::string& query) {
  if (query.empty())
    return;
  // The field has no "?" after parsing but has one after set_query(); both forms must give exactly
  // one.
  if (query.front() != '?')
    out += '?';
  out += query;
}

// A non-empty `text` always starts with `lead` in `field`.
void assign_with_lead(std::string& field, std::string_view text, char lead) {
  field.clear();
  if (!text.empty() && text.front() != lead)
    field += lead;
  field += text;
}

} // namespace

boost::optional<URI> parse(std::string_view text) {
  if (!text.data())
    return {};
  UriUriA raw;
  const char* error_pos = nullptr;
  if (uriParseSingleUriExA(&raw, text.data(), text.data() + text.size(), &error_pos) != URI_SUCCESS)
    return {};
  // Registered only after a successful parse, and it also frees the members when a string copy
  // below throws.
  BOOST_SCOPE_EXIT_ALL(&raw) { uriFreeUriMembersA(&raw); };

  URI uri;
  uri.full = std::string(text);
  uri.proto = to_string(raw.scheme);
  uri.service = to_string(raw.portText);
  uri.host = to_string(raw.hostText);
  uri.query = to_string(raw.query);
  uri.fragment = to_string(raw.fragment);
  for (auto* segment = raw.pathHead; segment; segment = segment->next) {
    uri.path += '/';
    uri.path += to_string(segment->text);
  }
  uri.port = port_from_text(uri.service);
  if (uri.port == 0)
    uri.port = default_port(uri.proto);
  return uri;
}

boost::optional<URI> parse(const char* text) {
  if (!text)
    return {};
  return parse(std::string_view(text, std::strlen(text)));
}

URI::query_pairs_t URI::decompose_query() const {
  query_pairs_t pairs;
  UriQueryListA* list = nullptr;
  int count = 0;
  const char* first = query.data();
  int rc = uriDissectQueryMallocExA(&list, &count, first, first + query.size(), URI_TRUE,
                                    URI_BR_DONT_TOUCH);
  // `list` starts as null, so the guard can tell whether there is anything to free on either
  // outcome.
  BOOST_SCOPE_EXIT_ALL(&list) {
    if (list)
      uriFreeQueryListA(list);
  };
  if (rc != URI_SUCCESS)
    return {};
  pairs.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (auto* item = list; item; item = item->next)
    pairs.emplace_back(item->key ? item->key : "", item->value ? item->value : "");
  return pairs;
}

std::string URI::relative() const {
  std::string out = path;
  append_query(out, query);
  return out;
}

void URI::set_path(std::string_view text) {
  assign_with_lead(path, text, '/');
  reconstruct();
}

void URI::set_query(std::string_view text) {
  assign_with_lead(query, text, '?');
  reconstruct();
}

void URI::reconstruct() {
  std::string out = proto;
  out += "://";
  // Only an IP literal holds a colon in its host; without brackets the text would not parse.
  if (host.find(':') != std::string::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  out += relative();
  full = std::move(out);
}

bool URI::operator<(const URI& other) const noexcept {
  // The cast fixes the order whatever the platform's plain char is: byte 0xC3 counts as -61 and
  // sorts before "a".
  return std::lexicographical_compare(
      full.begin(), full.end(), other.full.begin(), other.full.end(),
      [](char a, char b) { return static_cast<signed char>(a) < static_cast<signed char>(b); });
}

} // namespace tallowmere::utils
