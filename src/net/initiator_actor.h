#pragma once

/// The connection initiator: a short-lived actor that makes one authenticated TLS connection
/// with one device and hands it over. It lives on the network thread as a child of its creator
/// (the peer supervisor), in one of three roles:
///
/// - active: walks the device's addresses ("relay" ones first, then "tcp", each group in the
///   byte order of the full texts), resolves each through "net::resolver", connects and shakes
///   hands as TLS client; the transport refuses a certificate that is not the expected device's.
///   Resolve and connect failures move on to the next address; once a handshake has started, any
///   I/O error ends the attempt. A "relay" address is reached through its relay server: a TLS
///   connection that must prove the server id of the address ("bep-relay" offered), a request
///   for the device, the server's session invitation, then a plain connection to the session,
///   joined with the invitation's key, and the TLS handshake with the device over it as client
///   ("bep/1.0" offered).
/// - passive: takes over a socket the acceptor accepted and shakes hands as TLS server; the
///   peer's device id comes from its certificate, and whether it is welcome is the receiver's
///   decision.
/// - relay-passive: joins the relay session it was invited to with the invitation's key, and
///   shakes hands over it as TLS server.
///
/// Each relay exchange is one read of at most 256 bytes: a reply that is larger, or arrives in
/// pieces, is refused ("relay failure"). The session key is sent once and then forgotten; no
/// log line shows it, hex dumps of relay bytes included.
///
/// The whole attempt runs inside the actor's initialization: a verified handshake completes it,
/// and `on_start` sends the one `payload::peer_connected_t` to the sink (the receiver becomes
/// the transport's only holder), then the actor shuts itself down. Every failure shuts it down
/// with an error and reports nothing; at any exit it cancels what is pending, answers nothing
/// late, and releases its socket. An active attempt at a device of the cluster publishes the
/// peer state connecting once at its start, and offline once at its end when nothing was
/// reported.

#include "model/cluster.h"
#include "model/device_id.h"
#include "net/messages.h"
#include "proto/relay_support.h"
#include "transport/base.h"
#include "utils/log.h"
#include "utils/uri.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trellis::asio {
class supervisor_asio_t;
}

namespace tallowmere::net {

struct initiator_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  using uris_t = std::vector<utils::URI>;

  /// Expected at the other end (active, relay-passive); empty for passive.
  model::device_id_t peer_device_id;
  /// The addresses to try (active); the session address (relay-passive); empty for passive.
  uris_t uris;
  /// The session key of a relay invitation; non-empty only for relay-passive.
  std::string relay_session_key;
  /// Own certificate and key, handed to every TLS transport; must outlive the actor.
  const utils::key_pair_t* key_pair = nullptr;
  /// The accepted connection (passive only); closed with the configuration unless taken over.
  std::optional<transport::tcp_socket_t> accepted_socket;
  /// Peer-state diffs are sent only with a cluster, and only by active attempts.
  model::cluster_ptr_t cluster;
  /// Receives `payload::peer_connected_t`.
  trellis::address_ptr_t sink;
  /// Handed back unchanged in the report.
  trellis::message_ptr_t custom;
  /// Delivers every transport completion; the creator's locality leader.
  trellis::asio::supervisor_asio_t* transport_supervisor = nullptr;
  /// Offered only when this side is the TLS client; empty offers none.
  std::string alpn;
  /// Whether "relay" addresses stay in the list.
  bool relay_enabled = false;
};

template <typename Actor> class initiator_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& peer_device_id(const model::device_id_t& value) && noexcept {
    this->config.peer_device_id = value;
    return std::move(this->self());
  }
  builder_t&& uris(initiator_actor_config_t::uris_t value) && noexcept {
    this->config.uris = std::move(value);
    return std::move(this->self());
  }
  builder_t&& relay_session_key(std::string value) && noexcept {
    this->config.relay_session_key = std::move(value);
    return std::move(this->self());
  }
  builder_t&& key_pair(const utils::key_pair_t* value) && noexcept {
    this->config.key_pair = value;
    return std::move(this->self());
  }
  builder_t&& accepted_socket(transport::tcp_socket_t&& value) && noexcept {
    this->config.accepted_socket.emplace(std::move(value));
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
  builder_t&& sink(trellis::address_ptr_t value) && noexcept {
    this->config.sink = std::move(value);
    return std::move(this->self());
  }
  builder_t&& custom(trellis::message_ptr_t value) && noexcept {
    this->config.custom = std::move(value);
    return std::move(this->self());
  }
  builder_t&& transport_supervisor(trellis::asio::supervisor_asio_t* value) && noexcept {
    this->config.transport_supervisor = value;
    return std::move(this->self());
  }
  builder_t&& alpn(std::string value) && noexcept {
    this->config.alpn = std::move(value);
    return std::move(this->self());
  }
  builder_t&& relay_enabled(bool value) && noexcept {
    this->config.relay_enabled = value;
    return std::move(this->self());
  }
};

class initiator_actor_t : public trellis::actor_base_t {
public:
  using config_t = initiator_actor_config_t;
  template <typename Actor> using config_builder_t = initiator_actor_config_builder_t<Actor>;
  using uris_t = config_t::uris_t;
  using endpoint_t = boost::asio::ip::tcp::endpoint;

  enum class role_t : std::uint32_t { active = 0, passive = 1, relay_passive = 2 };

  /// Each relay exchange reads at most this much.
  static constexpr std::size_t relay_rx_size = 256;

  explicit initiator_actor_t(config_t& config);
  ~initiator_actor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_start() noexcept override;
  void shutdown_finish() noexcept override;

  [[nodiscard]] role_t get_role() const noexcept { return role_; }
  /// The addresses that will be tried, in trying order.
  [[nodiscard]] const uris_t& get_uris() const noexcept { return uris_; }

  /// Keeps the "tcp" addresses (and the "relay" ones when relaying is enabled) and puts them
  /// in trying order.
  [[nodiscard]] static uris_t order_uris(const uris_t& uris, bool relay_enabled, const utils::logger_t& log);
  /// Half the init time-out; an unbounded one stays unbounded.
  [[nodiscard]] static trellis::duration_t resolve_timeout(trellis::duration_t init_timeout) noexcept;

private:
  using relay_read_fn_t = void (initiator_actor_t::*)(std::size_t) noexcept;

  /// Resource slots: each is held while its kind of work is outstanding.
  enum slot_t : std::uint32_t {
    unverified_slot = 0, ///< until a verified handshake
    resolve_slot = 1,
    connect_slot = 2,
    handshake_slot = 3,
    read_slot = 4,  ///< a relay reply
    write_slot = 5, ///< a relay request
  };

  // -- steps -------------------------------------------------------------
  void make_name() noexcept;
  void try_next_uri() noexcept;
  void initiate_active_tls(const utils::URI& uri) noexcept;
  void initiate_active_relay(const utils::URI& uri) noexcept;
  void initiate_passive() noexcept;
  void initiate_relay_passive() noexcept;
  void resolve(const utils::URI& uri) noexcept;
  void initiate_handshake() noexcept;
  void join_session() noexcept;
  void request_relay_connection() noexcept;
  /// Reads one reply with `on_read` and writes `tx_buff_`.
  void start_relay_io(relay_read_fn_t on_read) noexcept;
  void upgrade_session() noexcept;
  void forget_relay_secrets() noexcept;
  /// The relay's reply of `bytes` in the receive buffer; none when the actor is shutting down
  /// or ends here because the reply is incomplete or malformed.
  std::optional<proto::relay::message_t> take_relay_reply(const char* step, std::size_t bytes) noexcept;
  /// The received bytes for a log line, session keys zeroed.
  [[nodiscard]] std::string received_masked(std::size_t bytes) const noexcept;
  void send_peer_state(model::device_state_t state) noexcept;

  // -- handlers and completions ------------------------------------------
  void on_resolve(message::resolve_response_t& message) noexcept;
  void on_connect(const endpoint_t& endpoint) noexcept;
  void on_handshake(bool valid, utils::x509_t& cert, const endpoint_t& peer_endpoint,
                    const model::device_id_t* peer_device) noexcept;
  void on_io_error(const boost::system::error_code& ec, std::uint32_t slot) noexcept;
  void on_read_relay_active(std::size_t bytes) noexcept;
  void on_read_relay(std::size_t bytes) noexcept;
  void on_write(std::size_t bytes) noexcept;

  [[nodiscard]] bool shutting_down() const noexcept { return get_state() > trellis::state_t::operational; }
  [[nodiscard]] transport::error_fn_t error_callback(std::uint32_t slot) noexcept;

  utils::logger_t log_;
  model::device_id_t peer_device_id_;
  uris_t uris_;
  std::size_t uri_index_ = 0;
  std::string relay_session_key_;
  const utils::key_pair_t* key_pair_;
  std::optional<transport::tcp_socket_t> accepted_socket_;
  model::cluster_ptr_t cluster_;
  trellis::address_ptr_t sink_;
  trellis::message_ptr_t custom_;
  trellis::asio::supervisor_asio_t* transport_supervisor_;
  std::string alpn_;
  role_t role_;

  std::optional<utils::URI> active_uri_;
  transport::stream_sp_t transport_;
  trellis::address_ptr_t resolver_;
  trellis::address_ptr_t coordinator_;
  std::optional<trellis::request_id_t> resolve_request_;
  endpoint_t remote_endpoint_;
  /// Why a passive attempt cannot start (its peer left before it could be named).
  boost::system::error_code passive_error_;
  bool handshake_started_ = false;
  bool connecting_sent_ = false;
  bool report_sent_ = false;
  bool relay_mode_ = false;
  /// The relay accepted the join while our join request was still being written.
  bool join_accepted_ = false;
  std::string rx_buff_; ///< one relay reply
  std::string tx_buff_; ///< the one relay request being written
};

} // namespace tallowmere::net
