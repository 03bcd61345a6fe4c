#pragma once

/// The search for an Internet Gateway Device: one SSDP M-SEARCH multicast to
/// 239.255.255.250:1900, then the first datagram that comes back within `max_wait` seconds.
/// A valid IGD reply makes the UPnP actor (a child of this actor's supervisor, which outlives
/// this one) with the reply's description URL; whatever happens, the actor then ends. It never
/// sends a second request nor reads a second datagram.
///
/// Runs on the network thread under an asio supervisor; handles no messages. The send, the
/// receive and the reply timer are counted in the resources plugin, so the shutdown waits for
/// them. Ends with an error when the socket cannot be set up, on an I/O error and on a reply
/// that is no IGD reply (the spawner decides on a retry); with a normal shutdown otherwise.
///
/// The datagram is untrusted: one larger than `max_datagram_size` is refused unread (it was
/// cut by the receive), and the rest goes to a header-only parser.

#include "config/main.h"
#include "model/fwd.h"
#include "utils/http.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>

namespace tallowmere::model {
struct discovery_result;
}

namespace tallowmere::net {

struct ssdp_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  config::upnp_config_t upnp_config;
  model::cluster_ptr_t cluster;
};

template <typename Actor> class ssdp_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& upnp_config(const config::upnp_config_t& value) && noexcept {
    this->config.upnp_config = value;
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
};

class ssdp_actor_t final : public trellis::actor_base_t {
public:
  using config_t = ssdp_actor_config_t;
  template <typename Actor> using config_builder_t = ssdp_actor_config_builder_t<Actor>;

  /// The largest reply read: one Ethernet frame's payload.
  static constexpr std::size_t max_datagram_size = 1500;

  explicit ssdp_actor_t(config_t& config);
  ~ssdp_actor_t() override;

  void on_start() noexcept override;
  void shutdown_start() noexcept override;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  /// Creates the UPnP actor for the gateway of `result`.
  void launch_upnp(const model::discovery_result& result) noexcept;

private:
  using udp = boost::asio::ip::udp;

  // -- completions -------------------------------------------------------
  void on_discovery_sent(std::size_t bytes) noexcept;
  void on_udp_send_error(const boost::system::error_code& ec) noexcept;
  void on_discovery_received(std::size_t bytes) noexcept;
  void on_udp_recv_error(const boost::system::error_code& ec) noexcept;
  void on_timer_trigger(trellis::request_id_t id, bool cancelled) noexcept;

  /// Opens and binds the socket; on failure logs, ends the actor and returns false.
  bool open_socket() noexcept;
  void on_udp_error(std::uint32_t unit, const char* text, const boost::system::error_code& ec) noexcept;
  void cancel_timer_if_armed() noexcept;

  model::cluster_ptr_t cluster_;
  utils::logger_t log_;
  std::optional<trellis::request_id_t> timer_id_;
  std::optional<udp::socket> sock_;
  config::upnp_config_t upnp_config_;
  trellis::address_ptr_t coordinator_;
  udp::endpoint destination_;
  udp::endpoint sender_;
  utils::http_buffer_t tx_buff_;
  utils::http_buffer_t rx_buff_;
};

} // namespace tallowmere::net
