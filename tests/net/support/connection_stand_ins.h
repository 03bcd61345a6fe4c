#pragma once
// Stand-ins for the connection tests until the real coordinator and peer supervisor exist: a
// coordinator that registers "net::coordinator", applies what reaches it and shows contact
// diffs to its visitors, and a peer supervisor that turns contact diffs into initiators and
// keeps every `peer_connected_t`. A side bundles one device's network thread (supervisor,
// resolver and both stand-ins) on an io_context the test runs by hand; several sides may share
// one io_context, each with its own registry.

#include "model/cluster.h"
#include "model/diff/contact_visitor.h"
#include "model/messages.h"
#include "net/initiator_actor.h"
#include "net/messages.h"
#include "net/resolver_actor.h"
#include "utils/tls.h"

#include "trellis/asio/supervisor_asio.h"
#include "trellis/trellis.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tallowmere::test::conn {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

/// Keeps every line logged through the default logger (trace level) while alive; the loggers
/// of actors made meanwhile write here too.
class log_capture_t {
public:
  log_capture_t();
  ~log_capture_t();
  [[nodiscard]] bool contains(const std::string& text) const;
  [[nodiscard]] std::size_t count(const std::string& text) const;
  [[nodiscard]] std::vector<std::string> lines() const;

private:
  class sink_t;
  std::shared_ptr<sink_t> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

/// Descriptors the process holds now.
std::size_t open_descriptors();

/// A fresh certificate, key and device id.
struct identity_t {
  explicit identity_t(const char* name);
  utils::key_pair_t pair;
  model::device_id_t id;
};

/// A cluster whose local device is `self`.
model::cluster_ptr_t make_cluster(const identity_t& self);
/// Adds a peer device; `static_addresses` are stored with it.
model::device_ptr_t add_peer(model::cluster_t& cluster, const model::device_id_t& id,
                             const std::vector<std::string>& static_addresses = {});

/// Registers "net::coordinator", applies every model and contact update that reaches it (when
/// it has a cluster), keeps them, and shows contact diffs to its visitors.
class coordinator_t : public trellis::actor_base_t {
public:
  using model_update_t = trellis::message_t<model::payload::model_update_t>;
  using contact_update_t = trellis::message_t<model::payload::contact_update_t>;
  using trellis::actor_base_t::actor_base_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  /// Peer states published for the device, in order.
  [[nodiscard]] std::vector<model::device_state_t> states_of(const model::device_id_t& id) const;

  model::cluster_ptr_t cluster;
  std::vector<model::diff::contact_visitor_t*> contact_visitors;
  std::vector<boost::intrusive_ptr<model_update_t>> model_updates;
  std::vector<boost::intrusive_ptr<contact_update_t>> contact_updates;
  std::vector<model::device_id_t> discoveries;

private:
  void on_model_update(model_update_t& message) noexcept;
  void on_contact_update(contact_update_t& message) noexcept;
  void on_discovery(net::message::discovery_notification_t& message) noexcept;
};

/// Registers "net::peer_supervisor", creates the initiators (as siblings, children of its own
/// supervisor) and keeps their reports: dials a known peer whose addresses a contact diff
/// published, takes over every accepted connection, joins the relay session a known peer was
/// invited to, and answers a `connect_request_t` (a relay server for the relay actor) with the
/// verified connection, or with an error once that initiator has ended without one.
class peer_supervisor_t : public trellis::actor_base_t, public model::diff::contact_visitor_t {
public:
  using initiator_ptr_t = boost::intrusive_ptr<net::initiator_actor_t>;
  using trellis::actor_base_t::actor_base_t;
  using model::diff::contact_visitor_t::operator();

  struct connected_t {
    transport::stream_sp_t transport;
    model::device_id_t peer;
    tcp::endpoint remote;
    std::string proto;
    trellis::message_ptr_t custom;
  };

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  initiator_ptr_t dial(const model::device_id_t& peer, std::vector<utils::URI> uris,
                       trellis::message_ptr_t custom = {});
  initiator_ptr_t accept(tcp::socket sock);
  initiator_ptr_t join_relay_session(const model::device_id_t& peer, std::string key, const tcp::endpoint& session);

  utils::outcome::result<void> operator()(const model::diff::modify::update_contact_t& diff, void*) override;
  utils::outcome::result<void> operator()(const model::diff::modify::connect_request_t& diff, void*) override;
  utils::outcome::result<void> operator()(const model::diff::modify::relay_connect_request_t& diff, void*) override;

  model::cluster_ptr_t cluster;
  const utils::key_pair_t* key_pair = nullptr;
  trellis::duration_t connect_timeout = 5s;
  /// 0: `connect_timeout`, as the peer supervisor does.
  trellis::duration_t shutdown_timeout{0};
  bool relay_enabled = true;
  /// false: the reports' transports are dropped on arrival (their sockets close).
  bool keep_transports = true;
  std::vector<initiator_ptr_t> initiators;
  std::vector<connected_t> connected;
  /// The relay server connections asked for, in order.
  std::vector<net::payload::connect_request_t> relay_requests;
  /// Relay session invitations seen, in order.
  std::vector<model::device_id_t> invitations;

private:
  using connect_request_ptr_t = trellis::request_ptr_t<net::payload::connect_request_t>;
  struct pending_t {
    initiator_ptr_t initiator;
    connect_request_ptr_t request;
  };

  void on_connected(net::message::peer_connected_t& message) noexcept;
  void on_connect_request(net::message::connect_request_t& request) noexcept;
  void on_relay_connected(net::message::peer_connected_t& message) noexcept;
  void on_poll(trellis::request_id_t id, bool cancelled) noexcept;

  trellis::address_ptr_t relay_sink_;
  std::vector<pending_t> pending_;
  bool polling_ = false;
};

/// Records fatal errors instead of ending the process.
class context_t : public trellis::asio::system_context_asio_t {
public:
  using system_context_asio_t::system_context_asio_t;
  void on_error(trellis::actor_base_t* actor, const trellis::extended_error_ptr_t& error) noexcept override;
  std::vector<std::string> errors;
};

/// One device's network side on a shared io_context.
struct side_t {
  /// Without the real resolver the test registers its own "net::resolver".
  side_t(boost::asio::io_context& io, const char* name, bool real_resolver = true);

  /// Everything created so far is operational (run the loop until it is).
  [[nodiscard]] bool up() const noexcept;
  [[nodiscard]] bool down() const noexcept;
  /// Delivers what the test queued from outside a handler.
  void deliver();

  identity_t me;
  model::cluster_ptr_t cluster;
  boost::intrusive_ptr<context_t> ctx;
  trellis::asio::strand_ptr_t strand;
  boost::intrusive_ptr<trellis::asio::supervisor_asio_t> sup;
  boost::intrusive_ptr<net::resolver_actor_t> resolver;
  boost::intrusive_ptr<coordinator_t> coordinator;
  boost::intrusive_ptr<peer_supervisor_t> peers;
};

/// Runs `io` until the predicate holds; false when the deadline passed first.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds deadline = 30s);

/// Shuts the sides down and runs the loop until they are; false when that did not happen.
bool shut_down(boost::asio::io_context& io, const std::vector<side_t*>& sides);

/// A URI from text; fails the test when it does not parse.
utils::URI uri(const std::string& text);

} // namespace tallowmere::test::conn
