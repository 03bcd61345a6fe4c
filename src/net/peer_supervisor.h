#pragma once

/// The supervisor that turns reachable peers into authenticated BEP sessions, registered as
/// "net::peer_supervisor", on the network thread (the coordinator's strand). The coordinator
/// creates it once the stored cluster has been applied, with failure escalation.
///
/// It visits the contact diffs the coordinator applies: new addresses of a known, offline peer
/// start an active initiator (which reports the peer connecting), a socket the acceptor took
/// starts a passive one (a socket beyond `max_incoming_handshakes` still in their handshake is
/// closed), a relay invitation a relay-passive one (one at a time per peer). The relay actor's requests for
/// a connection to a relay server get an initiator whose report answers the request. Every
/// verified connection of a device the cluster holds becomes at most one session per device:
///
/// - a device the cluster does not hold (never added, or ignored) is refused right after the
///   handshake, its connection closed before a Hello is written;
/// - while a peer has a session, another connection of the same direction is closed and the
///   live session goes on;
/// - when both sides dial at once, both keep the connection dialled by the device whose id is
///   the lower one: a connection of the other direction waits while our preferred dial is in
///   flight, replaces a session of the other direction once that session has ended, and is
///   closed otherwise. Both ends compute the same choice, so one session survives on each.
///
/// A peer reported online by a session of a device the cluster does not know is shut down.
/// Every child is made without failure escalation; every time-out given derives from
/// `bep/connect_timeout`. The device name is a view of the coordinator's copy and the key pair
/// the coordinator's: both outlive this supervisor.

#include "config/main.h"
#include "model/cluster.h"
#include "model/diff/cluster_visitor.h"
#include "model/diff/contact_visitor.h"
#include "model/messages.h"
#include "net/messages.h"
#include "utils/log.h"

#include "trellis/asio/supervisor_asio.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tallowmere::utils {
struct key_pair_t;
}

namespace tallowmere::net {

struct peer_supervisor_config_t : trellis::asio::supervisor_config_asio_t {
  using trellis::asio::supervisor_config_asio_t::supervisor_config_asio_t;
  std::string_view device_name;
  const utils::key_pair_t* ssl_pair = nullptr;
  config::bep_config_t bep_config;
  config::relay_config_t relay_config;
  model::cluster_ptr_t cluster;
};

template <typename Supervisor>
class peer_supervisor_config_builder_t : public trellis::asio::supervisor_config_asio_builder_t<Supervisor> {
  using parent_t = trellis::asio::supervisor_config_asio_builder_t<Supervisor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& device_name(std::string_view value) && noexcept {
    this->config.device_name = value;
    return std::move(this->self());
  }
  builder_t&& ssl_pair(const utils::key_pair_t* value) && noexcept {
    this->config.ssl_pair = value;
    return std::move(this->self());
  }
  builder_t&& bep_config(const config::bep_config_t& value) && noexcept {
    this->config.bep_config = value;
    return std::move(this->self());
  }
  builder_t&& relay_config(const config::relay_config_t& value) && noexcept {
    this->config.relay_config = value;
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
  bool validate() noexcept override {
    return parent_t::validate() && this->config.ssl_pair && this->config.cluster;
  }
};

class peer_supervisor_t : public trellis::asio::supervisor_asio_t,
                          public model::diff::cluster_visitor_t,
                          public model::diff::contact_visitor_t {
public:
  using config_t = peer_supervisor_config_t;
  template <typename Supervisor> using config_builder_t = peer_supervisor_config_builder_t<Supervisor>;
  using result_t = utils::outcome::result<void>;

  static constexpr const char* service_name = "net::peer_supervisor";
  /// Accepted sockets still in their handshake, at most; a socket beyond them is closed.
  static constexpr std::size_t max_incoming_handshakes = 64;

  /// What starts an initiator.
  enum class trigger_t { contact, accepted, relay_invitation, relay_server };
  /// The settings an initiator gets for its trigger, besides its addresses and sink.
  struct initiator_plan_t {
    trellis::duration_t init_timeout;
    trellis::duration_t shutdown_timeout;
    std::string alpn; ///< for a relay server, the relay actor's request names it
    bool relay_enabled; ///< "relay" addresses may be dialled
    bool cluster;       ///< the initiator is given the cluster
  };
  /// `uris`: the number of addresses of a contact update.
  [[nodiscard]] static initiator_plan_t plan(trigger_t trigger, const config::bep_config_t& bep, bool relay_enabled,
                                             std::size_t uris);

  explicit peer_supervisor_t(config_t& config);
  ~peer_supervisor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void on_child_shutdown(trellis::actor_base_t* child) noexcept override;

  // -- visitors ----------------------------------------------------------
  using model::diff::cluster_visitor_t::operator();
  using model::diff::contact_visitor_t::operator();
  result_t operator()(const model::diff::peer::peer_state_t& diff, void* custom) override;
  result_t operator()(const model::diff::modify::update_contact_t& diff, void* custom) override;
  result_t operator()(const model::diff::modify::connect_request_t& diff, void* custom) override;
  result_t operator()(const model::diff::modify::relay_connect_request_t& diff, void* custom) override;

  [[nodiscard]] std::string_view get_device_name() const noexcept { return device_name_; }
  [[nodiscard]] const utils::key_pair_t* get_ssl_pair() const noexcept { return ssl_pair_; }
  [[nodiscard]] const config::bep_config_t& get_bep_config() const noexcept { return bep_config_; }
  [[nodiscard]] const config::relay_config_t& get_relay_config() const noexcept { return relay_config_; }
  /// The session of the peer with that digest, or null.
  [[nodiscard]] trellis::actor_base_t* session_of(std::string_view sha256) const noexcept;

private:
  using model_update_t = trellis::message_t<model::payload::model_update_t>;
  using contact_update_t = trellis::message_t<model::payload::contact_update_t>;
  using connected_ptr_t = boost::intrusive_ptr<message::peer_connected_t>;

  /// What this supervisor has going for one peer.
  struct peer_t {
    trellis::actor_base_t* initiator = nullptr; ///< our active dial, until it has ended
    /// The attempt a relay invitation started, until it has ended: one at a time.
    trellis::actor_base_t* relay_initiator = nullptr;
    trellis::actor_base_t* session = nullptr;   ///< until it has ended
    bool session_outgoing = false;
    bool session_ending = false; ///< asked to end for a preferred connection
    connected_ptr_t pending;     ///< a verified connection waiting for its turn
    bool pending_outgoing = false;
  };

  // -- handlers ----------------------------------------------------------
  void on_model_update(model_update_t& message) noexcept;
  void on_contact_update(contact_update_t& message) noexcept;
  void on_peer_ready(message::peer_connected_t& message) noexcept;
  void on_connect_request(message::connect_request_t& request) noexcept;
  void on_connected(message::peer_connected_t& message) noexcept;

  /// Whether a connection of that direction is the one both ends keep.
  [[nodiscard]] bool preferred(const std::string& sha256, bool outgoing) const noexcept;
  /// Keeps the better of the waiting connection and this one; closes the other.
  void hold(const std::string& sha256, peer_t& peer, connected_ptr_t connection, bool outgoing) noexcept;
  /// Gives the waiting connection its session when nothing stands in its way.
  void settle(const std::string& sha256) noexcept;
  void start_session(peer_t& peer) noexcept;
  [[nodiscard]] bool busy(const std::string& sha256) const noexcept;
  /// Makes an initiator as the trigger says; `fill` adds what only that trigger gives.
  template <typename Fill>
  trellis::actor_base_t* initiate(trigger_t trigger, std::size_t uris, const trellis::address_ptr_t& sink,
                                  Fill&& fill) noexcept;
  [[nodiscard]] trellis::asio::supervisor_asio_t* transport_supervisor() const noexcept;

  utils::logger_t log_;
  std::string_view device_name_;
  const utils::key_pair_t* ssl_pair_;
  config::bep_config_t bep_config_;
  config::relay_config_t relay_config_;
  model::cluster_ptr_t cluster_;
  trellis::address_ptr_t coordinator_;
  /// Where initiators for the relay actor report.
  trellis::address_ptr_t relay_reply_addr_;
  /// Where our active dials report, so that their direction is known.
  trellis::address_ptr_t outgoing_addr_;
  std::unordered_map<std::string, peer_t> peers_; ///< by device digest
  /// The passive initiators of accepted sockets, until they have ended.
  std::unordered_set<trellis::actor_base_t*> incoming_;
};

} // namespace tallowmere::net
