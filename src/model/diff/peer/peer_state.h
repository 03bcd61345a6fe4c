#pragma once

/// A peer's connection changed: an attempt started, a session came up, or one ended.

#include "model/device.h"
#include "model/diff/base_diff.h"
#include "trellis/address.h"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tallowmere::model::diff::peer {

struct peer_state_t final : cluster_diff_t {
  using endpoint_t = boost::asio::ip::tcp::endpoint;

  /// `known` is decided here, against the cluster the maker sees.
  peer_state_t(const cluster_t& cluster, std::string_view peer_id, const trellis::address_ptr_t& peer_addr,
               device_state_t state, std::string cert_name = {}, endpoint_t endpoint = {},
               std::string client_name = {});

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string peer_id;
  trellis::address_ptr_t peer_addr;
  std::string cert_name;
  endpoint_t endpoint;
  std::string client_name;
  device_state_t state;
  bool known;
};

} // namespace tallowmere::model::diff::peer
