#pragma once

/// Contact diffs: new addresses of a device, an accepted connection, a relay invitation. Only
/// the first changes the model (a device's current addresses, never its stored ones).

#include "model/device_id.h"
#include "model/diff/contact_diff.h"
#include "utils/uri.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tallowmere::model::diff::modify {

struct update_contact_t final : contact_diff_t {
  using uris_t = std::vector<utils::URI>;

  /// The device's addresses, sorted by full text without repeats.
  update_contact_t(const cluster_t& cluster, const device_id_t& device, const uris_t& uris);
  /// The local device's current addresses plus "tcp://{text}:{port}/" per address text, the port
  /// being that of its first address with one. A text that forms no URI (an IPv6 address
  /// written without brackets) is skipped.
  update_contact_t(const cluster_t& cluster, const std::vector<std::string>& addresses);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  device_id_t device;
  uris_t uris;
  bool known;
  bool self;
};

struct connect_request_t final : contact_diff_t {
  using socket_t = boost::asio::ip::tcp::socket;
  using endpoint_t = boost::asio::ip::tcp::endpoint;

  /// Takes the connection over; `socket` is left closed, ready for reuse.
  connect_request_t(socket_t socket, const endpoint_t& remote);
  ~connect_request_t() override;

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  /// The first visitor that takes it (holding `mutex`) leaves it empty.
  mutable std::unique_ptr<socket_t> sock;
  endpoint_t remote;
  mutable std::mutex mutex;
};

struct relay_connect_request_t final : contact_diff_t {
  using endpoint_t = boost::asio::ip::tcp::endpoint;

  relay_connect_request_t(const device_id_t& peer, std::string key, const endpoint_t& relay);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  device_id_t peer;
  std::string key;
  endpoint_t relay;
};

} // namespace tallowmere::model::diff::modify
