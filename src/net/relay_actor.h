#pragma once

/// The relay actor: keeps this device reachable through one relay server for peers that
/// cannot connect to it directly.
///
/// It fetches the public relay list (`discovery_url`) through "net::http11_relay", checking the
/// list server against the trusted roots and its host name; its initialization completes only
/// with a non-empty list. It then draws relays at random and asks "net::peer_supervisor" for a
/// verified TLS connection to one ("bep-relay"), dropping each relay that could not be reached.
/// On that master connection it joins the relay, publishes the relay's URI with the device's
/// own addresses (a contact update to "net::coordinator"), answers the relay's pings, sends one
/// ping of its own one ping interval after the join, and turns each session invitation into a
/// `relay_connect_request_t` contact diff, from which the peer supervisor starts a relay-passive
/// connection. At shutdown it withdraws the relay URI again.
///
/// Runs on the network thread only. It never reconnects: a refused join, a malformed or
/// unexpected message, an I/O error, a master connection silent for two ping intervals after
/// the join, a write that stalls for a ping interval, or a relay that does not read what is
/// queued for it ends the actor with an error, and its spawner decides on a new one. At most
/// one read and one write are in flight; outstanding work is counted in the resources plugin,
/// so the shutdown waits for it. Session keys never appear in its log lines.

#include "config/main.h"
#include "model/fwd.h"
#include "net/messages.h"
#include "proto/relay_list.h"
#include "proto/relay_support.h"
#include "transport/base.h"
#include "utils/error_code.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowmere::net {

struct relay_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  model::cluster_ptr_t cluster;
  config::relay_config_t config;
  /// The section bep's connect time-out: a relay connection may take the initiator twice that,
  /// and its shutdown once more.
  trellis::duration_t connect_timeout{0};
};

template <typename Actor> class relay_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
  builder_t&& relay_config(const config::relay_config_t& value) && noexcept {
    this->config.config = value;
    return std::move(this->self());
  }
  builder_t&& connect_timeout(trellis::duration_t value) && noexcept {
    this->config.connect_timeout = value;
    return std::move(this->self());
  }

  bool validate() noexcept override { return parent_t::validate() && static_cast<bool>(this->config.cluster); }
};

class relay_actor_t final : public trellis::actor_base_t {
public:
  using config_t = relay_actor_config_t;
  template <typename Actor> using config_builder_t = relay_actor_config_builder_t<Actor>;
  using endpoint_t = boost::asio::ip::tcp::endpoint;

  /// The receive buffer of the master connection; every relay message fits it.
  static constexpr std::size_t rx_size = 1500;
  /// Messages waiting to be written beyond this mean the relay does not read.
  static constexpr std::size_t tx_queue_limit = 64;

  explicit relay_actor_t(config_t& config);
  ~relay_actor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_start() noexcept override;

  /// 9/10 of the init time-out; an unbounded one stays unbounded.
  [[nodiscard]] static trellis::duration_t list_timeout(trellis::duration_t init_timeout) noexcept;
  /// How long a connect request to the peer supervisor may take: the initiator's whole attempt
  /// and its shutdown, never less than the init time-out.
  [[nodiscard]] static trellis::duration_t connect_request_timeout(trellis::duration_t init_timeout,
                                                                   trellis::duration_t connect_timeout) noexcept;

private:
  using connect_response_t = message::connect_response_t;

  enum flag_t : std::uint32_t { join_pending = 1, ping_pending = 4, joined = 8 };
  enum resource_t : std::uint32_t { list_missing = 0, list_request = 1, master_read = 2, master_write = 3 };
  enum class handled_t { accepted, refused };

  // -- relay list and choice ---------------------------------------------
  void request_relay_list() noexcept;
  void on_list(message::http_response_t& message) noexcept;
  void choose_relay() noexcept;
  void on_connect(connect_response_t& message) noexcept;

  // -- master connection -------------------------------------------------
  void join(connect_response_t& message) noexcept;
  void read_master() noexcept;
  void on_read(std::size_t bytes) noexcept;
  handled_t handle(proto::relay::message_t& message) noexcept;
  handled_t on_relay_response(const proto::relay::response_t& response) noexcept;
  handled_t on_session_invitation(proto::relay::session_invitation_t& invitation) noexcept;
  handled_t unexpected() noexcept;
  void push_write(const proto::relay::message_t& message) noexcept;
  void write_master() noexcept;
  void on_write(std::size_t bytes) noexcept;
  void on_io_error(const boost::system::error_code& ec, std::uint32_t resource) noexcept;
  void send_ping() noexcept;
  void publish_relay_uri() noexcept;
  void withdraw_relay_uri() noexcept;

  // -- timers ------------------------------------------------------------
  void reset_timer(std::optional<trellis::request_id_t>& timer, trellis::duration_t interval,
                   void (relay_actor_t::*fn)(trellis::request_id_t, bool) noexcept) noexcept;
  void stop_timer(std::optional<trellis::request_id_t>& timer) noexcept;
  void on_ping_timer(trellis::request_id_t id, bool cancelled) noexcept;
  void on_tx_timeout(trellis::request_id_t id, bool cancelled) noexcept;
  void on_rx_timeout(trellis::request_id_t id, bool cancelled) noexcept;

  [[nodiscard]] bool shutting_down() const noexcept { return get_state() > trellis::state_t::operational; }
  [[nodiscard]] bool operational() const noexcept { return get_state() == trellis::state_t::operational; }
  [[nodiscard]] const proto::relay::relay_info_t& relay() const noexcept { return *relays_[relay_index_]; }
  void fail(utils::error_code_t code, const trellis::extended_error_ptr_t& cause = {}) noexcept;

  model::cluster_ptr_t cluster_;
  config::relay_config_t config_;
  trellis::duration_t connect_timeout_;
  utils::logger_t log_;
  trellis::address_ptr_t http_client_;
  trellis::address_ptr_t coordinator_;
  trellis::address_ptr_t peer_supervisor_;
  payload::rx_buff_ptr_t http_rx_buff_;
  std::optional<trellis::request_id_t> http_request_id_;
  proto::relay::relay_infos_t relays_;
  std::int32_t relay_index_ = -1;

  transport::stream_sp_t master_;
  endpoint_t relay_endpoint_;
  std::vector<char> rx_buff_;
  std::uint32_t rx_idx_ = 0;
  std::uint32_t flags_ = 0;
  std::deque<std::shared_ptr<const std::string>> tx_queue_;
  std::optional<trellis::request_id_t> ping_timer_;
  std::optional<trellis::request_id_t> tx_timer_;
  std::optional<trellis::request_id_t> rx_timer_;
};

} // namespace tallowmere::net
