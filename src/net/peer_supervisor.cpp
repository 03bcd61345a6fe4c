/*
 * Turns model diffs, accepted sockets and relay invitations into connection attempts, and the
 * resulting connections into at most one session per peer device. Each attempt is an initiator
 * actor that reports its connection to one of three addresses, and the address tells which handler
 * takes it and whether this side dialled. Connections for a peer meet in its `peers_` entry:
 * `hold` keeps one waiting and `settle` decides whether it becomes the session, waits or is
 * dropped. `settle` runs again when a child of that entry shuts down, which is how a waiting
 * connection gets its turn. Connections to relay servers bypass that table and go back as replies
 * to their requesters.
 */
#include "net/peer_supervisor.h"

#include "model/diff/modify/update_contact.h"
#include "model/diff/peer/peer_state.h"
#include "model/error.h"
#include "net/initiator_actor.h"
#include "net/peer_actor.h"
#include "utils/constants.h"
#include "utils/error_code.h"
#include "utils/format.h"
#include "utils/tls.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

namespace tallowmere::net {

namespace {
constexpr const char* coordinator_name = "net::coordinator";

// The configured value counts milliseconds.
trellis::duration_t connect_timeout(const config::bep_config_t& bep) noexcept {
  return std::chrono::milliseconds(bep.connect_timeout);
}
} // namespace

// Picks the time-outs, ALPN, relay use and cluster access for an attempt. `uris` matters for
// `contact` alone: with a connect time-out of 5000 ms and 3 addresses, the attempt gets 5000 * (3
// + 1) = 20000 ms to initialise and 5000 ms to shut down.
peer_supervisor_t::initiator_plan_t peer_supervisor_t::plan(trigger_t trigger, const config::bep_config_t& bep,
                                                            bool relay_enabled, std::size_t uris) {
  auto c = connect_timeout(bep);
  switch (trigger) {
  case trigger_t::contact:
    // Every address may take its own connect time, in 64 bits.
    return {c * static_cast<trellis::duration_t::rep>(uris + 1), c, {}, relay_enabled, true};
  case trigger_t::accepted:
    return {c, c, std::string(constants::protocol_name), false, true};
  case trigger_t::relay_invitation:
    return {c, c, {}, false, true};
  case trigger_t::relay_server:
    break;
  }
  // A relay server is no cluster peer, so the last field is false and `initiate` hands over a null
  // cluster. The empty ALPN is a placeholder: `on_connect_request` sets the one its requester
  // asked for.
  return {c * 2, c, {}, false, false};
}

peer_supervisor_t::peer_supervisor_t(config_t& config)
    : trellis::asio::supervisor_asio_t(config), log_{utils::get_logger("net.peer_supervisor")},
      device_name_{config.device_name}, ssl_pair_{config.ssl_pair}, bep_config_{config.bep_config},
      relay_config_{config.relay_config}, cluster_{std::move(config.cluster)} {}

peer_supervisor_t::~peer_supervisor_t() = default;

void peer_supervisor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::asio::supervisor_asio_t::configure(plugin);
  if (!plugin.activated())
    return;
  auto& id = plugin.identity();
  // The two extra addresses must exist before the starter phase below, which subscribes to them.
  // They let one message type, the connected peer, arrive in three ways: on the own address, as a
  // dialled connection, or as a relay server connection.
  if (id == trellis::plugin::address_maker_plugin_t::class_identity()) {
    auto& maker = static_cast<trellis::plugin::address_maker_plugin_t&>(plugin);
    maker.set_identity("peer_supervisor", false);
    relay_reply_addr_ = maker.generate_address();
    outgoing_addr_ = maker.generate_address();
  } else if (id == trellis::plugin::registry_plugin_t::class_identity()) {
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.register_name(service_name, address);
    registry.discover_name(coordinator_name, coordinator_, true).link(false);
  } else if (id == trellis::plugin::starter_plugin_t::class_identity()) {
    // The registry plugin has found and linked the coordinator by now.
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&peer_supervisor_t::on_model_update, coordinator_);
    starter.subscribe_actor(&peer_supervisor_t::on_contact_update, coordinator_);
    // The same handler serves both addresses and compares the message's address to learn the
    // direction.
    starter.subscribe_actor(&peer_supervisor_t::on_peer_ready);
    starter.subscribe_actor(&peer_supervisor_t::on_peer_ready, outgoing_addr_);
    starter.subscribe_actor(&peer_supervisor_t::on_connect_request);
    starter.subscribe_actor(&peer_supervisor_t::on_connected, relay_reply_addr_);
  }
}

void peer_supervisor_t::on_start() noexcept {
  log_->trace("{}, on_start", identity);
  trellis::asio::supervisor_asio_t::on_start();
}

void peer_supervisor_t::on_child_shutdown(trellis::actor_base_t* child) noexcept {
  auto& reason = child->get_shutdown_reason();
  log_->trace("{}, on_child_shutdown, {} due to {} ", identity, child->get_identity(),
              reason ? reason->message() : std::string("(none)"));
  // From here on `child` is only compared with the stored pointers, not dereferenced.
  trellis::asio::supervisor_asio_t::on_child_shutdown(child);
  // An accepted connection belongs to no `peers_` entry, so its end frees a handshake slot and
  // leaves nothing to settle.
  if (incoming_.erase(child))
    return;
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    auto& peer = it->second;
    if (peer.initiator == child) {
      peer.initiator = nullptr;
    } else if (peer.relay_initiator == child) {
      peer.relay_initiator = nullptr;
    } else if (peer.session == child) {
      peer.session = nullptr;
      // Cleared together with the session, or the next session of this peer would count as ending
      // and could not be replaced.
      peer.session_ending = false;
    } else {
      continue;
    }
    // Copied because `settle` may erase the entry and its key with it. The loop ends here for the
    // same reason: the iterator may no longer be valid.
    auto sha256 = it->first;
    return settle(sha256);
  }
}

// Null when the peer has no session. A session that is being replaced is still returned until its
// shutdown has reached `on_child_shutdown`.
trellis::actor_base_t* peer_supervisor_t::session_of(std::string_view sha256) const noexcept {
  auto it = peers_.find(std::string(sha256));
  return it == peers_.end() ? nullptr : it->second.session;
}

// The cast is unchecked, so the locality leader must be an asio supervisor.
trellis::asio::supervisor_asio_t* peer_supervisor_t::transport_supervisor() const noexcept {
  return static_cast<trellis::asio::supervisor_asio_t*>(get_locality_leader());
}

// Creates an initiator from the plan's values. `fill` runs after them and adds what differs per
// trigger; it passes the builder on by reference, which is valid because the temporary builder
// lives until `finish()` has returned. The result may be null, and callers store it only when it
// is not.
template <typename Fill>
trellis::actor_base_t* peer_supervisor_t::initiate(trigger_t trigger, std::size_t uris, const trellis::address_ptr_t& sink,
                                                   Fill&& fill) noexcept {
  auto p = plan(trigger, bep_config_, relay_config_.enabled, uris);
  auto actor = fill(create_actor<initiator_actor_t>()
                        .init_timeout_value(p.init_timeout)
                        .shutdown_timeout_value(p.shutdown_timeout)
                        .key_pair(ssl_pair_)
                        .cluster(p.cluster ? cluster_ : model::cluster_ptr_t{})
                        .sink(sink)
                        .transport_supervisor(transport_supervisor())
                        .alpn(p.alpn)
                        .relay_enabled(p.relay_enabled))
                   .finish();
  return actor.get();
}

// -- updates -----------------------------------------------------------------

void peer_supervisor_t::on_model_update(model_update_t& message) noexcept {
  log_->trace("{}, on_model_update", identity);
  if (auto& diff = message.payload.diff)
    if (auto r = diff->visit(*this, nullptr); !r)
      do_shutdown(make_error(r.error()));
}

void peer_supervisor_t::on_contact_update(contact_update_t& message) noexcept {
  log_->trace("{}, on_contact_update", identity);
  if (auto& diff = message.payload.diff)
    if (auto r = diff->visit(*this, nullptr); !r)
      do_shutdown(make_error(r.error()));
}

// A relay attempt alone does not count, so a direct dial may run beside it; `settle` later chooses
// between their connections.
bool peer_supervisor_t::busy(const std::string& sha256) const noexcept {
  auto it = peers_.find(sha256);
  if (it == peers_.end())
    return false;
  auto& peer = it->second;
  return peer.initiator || peer.session || peer.pending;
}

peer_supervisor_t::result_t peer_supervisor_t::operator()(const model::diff::modify::update_contact_t& diff, void*) {
  if (!diff.known || diff.self)
    return utils::outcome::success();
  auto sha256 = std::string(diff.device.get_sha256());
  auto device = cluster_->get_devices().by_sha256(sha256);
  if (!device)
    return utils::outcome::success();
  // Our own table too: an initiator that failed while a session was coming up may have
  // reported the device offline meanwhile.
  if (device->get_state() != model::device_state_t::offline || busy(sha256)) {
    log_->debug("{}, peer '{}' is not offline, dropping connection", identity, diff.device.get_short());
    return utils::outcome::success();
  }
  log_->debug("{} initiating connection with {}", identity, diff.device.get_short());
  // The sink `outgoing_addr_` marks this connection as dialled by this device. Accepted and relay
  // invitation connections go to the own address and count as incoming.
  auto* actor = initiate(trigger_t::contact, diff.uris.size(), outgoing_addr_, [&](auto&& builder) -> decltype(auto) {
    return std::move(builder).peer_device_id(diff.device).uris(diff.uris);
  });
  if (actor)
    peers_[sha256].initiator = actor;
  return utils::outcome::success();
}

peer_supervisor_t::result_t peer_supervisor_t::operator()(const model::diff::modify::connect_request_t& diff, void*) {
  // The socket leaves the diff once, whoever else visits it.
  std::lock_guard lock(diff.mutex);
  if (!diff.sock)
    return utils::outcome::success();
  auto sock = std::move(*diff.sock);
  diff.sock.reset();
  // Nobody is verified yet: without a cap anyone could hold any number of handshakes open.
  if (incoming_.size() >= max_incoming_handshakes) {
    log_->debug("{}, {} incoming handshakes already, closing the accepted connection", identity, incoming_.size());
    boost::system::error_code ec;
    sock.close(ec);
    return utils::outcome::success();
  }
  auto* actor = initiate(trigger_t::accepted, 0, address, [&](auto&& builder) -> decltype(auto) {
    return std::move(builder).accepted_socket(std::move(sock));
  });
  // The entry stays until the initiator has shut down, so the cap also counts handshakes that are
  // finished but still closing.
  if (actor)
    incoming_.insert(actor);
  return utils::outcome::success();
}

peer_supervisor_t::result_t peer_supervisor_t::operator()(const model::diff::modify::relay_connect_request_t& diff,
                                                          void*) {
  auto device = cluster_->get_devices().by_sha256(diff.peer.get_sha256());
  if (!device)
    return utils::outcome::success();
  if (device->get_state() != model::device_state_t::offline) {
    log_->debug("{}, peer '{}' is not offline, dropping relay connection request", identity, diff.peer.get_short());
    return utils::outcome::success();
  }
  // A relay server could otherwise make us start any number of attempts.
  auto sha256 = std::string(diff.peer.get_sha256());
  // One relay attempt per peer at a time; the slot is freed in `on_child_shutdown`. A direct dial
  // in progress does not prevent it.
  if (auto it = peers_.find(sha256); it != peers_.end() && it->second.relay_initiator) {
    log_->debug("{}, peer '{}' has a relay connection attempt already, dropping relay connection request", identity,
                diff.peer.get_short());
    return utils::outcome::success();
  }
  log_->debug("{} initiating relay connection with {}", identity, diff.peer.get_short());
  // An address that does not parse ends the request here without an attempt.
  auto uri = utils::parse(fmt::format("tcp://{}", diff.relay));
  if (!uri)
    return utils::outcome::success();
  auto* actor = initiate(trigger_t::relay_invitation, 1, address, [&](auto&& builder) -> decltype(auto) {
    return std::move(builder).peer_device_id(diff.peer).uris({std::move(*uri)}).relay_session_key(diff.key);
  });
  if (actor)
    peers_[sha256].relay_initiator = actor;
  return utils::outcome::success();
}

peer_supervisor_t::result_t peer_supervisor_t::operator()(const model::diff::peer::peer_state_t& diff, void*) {
  // A session that reported a device online which the cluster does not know is told to shut down,
  // through the address carried in the diff.
  if (diff.state == model::device_state_t::online && !diff.known && diff.peer_addr) {
    auto ec = model::make_error_code(model::error_code_t::peer_device_unknown);
    send<trellis::payload::shutdown_trigger_t>(address, diff.peer_addr, make_error(ec));
  }
  return utils::outcome::success();
}

// -- connections -------------------------------------------------------------

bool peer_supervisor_t::preferred(const std::string& sha256, bool outgoing) const noexcept {
  // The connection dialled by the lower id: both ends agree on which one that is.
  bool we_are_lower = cluster_->get_device()->get_sha256() < std::string_view(sha256);
  // If our id is the lower one, the connection we dialled is preferred; if it is the higher one,
  // the incoming connection is. The other end compares the same two ids and picks the same
  // connection.
  return outgoing == we_are_lower;
}

void peer_supervisor_t::on_peer_ready(message::peer_connected_t& message) noexcept {
  log_->trace("{}, on_peer_ready", identity);
  bool outgoing = message.address == outgoing_addr_;
  auto& id = message.payload.peer_device_id;
  auto sha256 = std::string(id.get_sha256());
  if (!cluster_->get_devices().by_sha256(sha256)) {
    // Dropped with the message: the connection closes before a Hello is written.
    log_->info("{} unknown peer '{}' for the cluster", identity, id.get_short());
    return;
  }
  if (get_state() != trellis::state_t::operational)
    return;
  auto& peer = peers_[sha256];
  // The counted pointer keeps the message, and the transport in it, alive after this handler
  // returns. `peer` must not be used after `settle`, which may erase the entry.
  hold(sha256, peer, connected_ptr_t(&message), outgoing);
  settle(sha256);
}

// Keeps at most one waiting connection. The newcomer wins only if it is preferred and the waiting
// one is not: on the lower id, a dialled connection replaces a waiting accepted one, while a
// second dialled one is dropped.
void peer_supervisor_t::hold(const std::string& sha256, peer_t& peer, connected_ptr_t connection,
                             bool outgoing) noexcept {
  if (peer.pending) {
    if (!preferred(sha256, outgoing) || preferred(sha256, peer.pending_outgoing)) {
      log_->debug("{}, peer '{}' has a connection waiting, dropping this one", identity,
                  connection->payload.peer_device_id.get_short());
      return;
    }
    log_->debug("{}, peer '{}': a preferred connection replaces the waiting one", identity,
                connection->payload.peer_device_id.get_short());
  }
  peer.pending = std::move(connection);
  peer.pending_outgoing = outgoing;
}

// Brings a peer's entry to its next state and can be called at any time, also for a peer without
// an entry. A waiting connection first outlasts the direct dial, then is weighed against the
// running session, and starts a session once neither is left.
void peer_supervisor_t::settle(const std::string& sha256) noexcept {
  auto it = peers_.find(sha256);
  if (it == peers_.end())
    return;
  auto& peer = it->second;
  if (peer.pending && get_state() != trellis::state_t::operational)
    peer.pending.reset();
  if (peer.pending) {
    auto short_id = peer.pending->payload.peer_device_id.get_short();
    bool better = preferred(sha256, peer.pending_outgoing);
    if (peer.initiator) {
      // Our dial reports the device offline when it ends unconnected: that must come before
      // a session reports it online.
      if (better && !peer.pending_outgoing)
        peer.initiator->do_shutdown();
      // The connection stays held; the dial's shutdown calls `settle` again. Until then `hold` may
      // still swap in a preferred connection.
      return;
    }
    if (peer.session) {
      // The replacement was already decided. Returning keeps the waiting connection and avoids a
      // second shutdown request.
      if (peer.session_ending)
        return;
      if (better && !preferred(sha256, peer.session_outgoing)) {
        log_->debug("{}, peer '{}': the preferred connection replaces the session", identity, short_id);
        // The old session must be gone before the new one starts, so the waiting connection stays
        // in `pending` until `on_child_shutdown` clears the session and settles again.
        peer.session_ending = true;
        peer.session->do_shutdown(make_error(utils::make_error_code(utils::error_code_t::already_connected)));
        return;
      }
      log_->debug("{}, peer '{}' is already online, ignoring request", identity, short_id);
      peer.pending.reset();
      return;
    }
    start_session(peer);
  }
  // Also reached when `start_session` could not create an actor: the connection is used up by
  // then, so the entry goes unless a relay attempt still needs it.
  if (!peer.initiator && !peer.relay_initiator && !peer.session && !peer.pending)
    peers_.erase(it);
}

void peer_supervisor_t::start_session(peer_t& peer) noexcept {
  // Moving the pointer out empties `pending` whatever happens next, and the local keeps the
  // message alive while `p` refers into it. `pending_outgoing` is untouched and still describes
  // this connection when it is copied below.
  auto connection = std::move(peer.pending);
  auto& p = connection->payload;
  auto c = connect_timeout(bep_config_);
  auto actor = create_actor<peer_actor_t>()
                   .timeout(c)
                   .device_name(std::string(device_name_))
                   .peer_device_id(p.peer_device_id)
                   .bep_config(bep_config_)
                   .transport(std::move(p.transport))
                   .coordinator(coordinator_)
                   .cluster(cluster_)
                   .peer_endpoint(p.remote_endpoint)
                   .peer_proto(p.proto)
                   .finish();
  if (actor) {
    peer.session = actor.get();
    peer.session_outgoing = peer.pending_outgoing;
  }
}

// -- relay servers -----------------------------------------------------------

void peer_supervisor_t::on_connect_request(message::connect_request_t& request) noexcept {
  auto& payload = request.payload.request_payload;
  // The request travels inside the initiator as `custom`, so that `on_connected` can answer it
  // when the connection is there.
  initiate(trigger_t::relay_server, 1, relay_reply_addr_, [&](auto&& builder) -> decltype(auto) {
    return std::move(builder)
        .peer_device_id(payload.device_id)
        .uris({payload.uri})
        .custom(trellis::message_ptr_t(&request))
        .alpn(payload.alpn);
  });
}

void peer_supervisor_t::on_connected(message::peer_connected_t& message) noexcept {
  log_->trace("{}, on_connected", identity);
  auto& p = message.payload;
  // The unchecked cast holds because `on_connect_request` is the one place here that uses
  // `relay_reply_addr_` as a sink, and it stores a connect request. The transport moves into the
  // reply, so the requester owns it from then on.
  auto* request = static_cast<message::connect_request_t*>(p.custom.get());
  if (!request)
    return;
  reply_to(*request, std::move(p.transport), p.remote_endpoint);
}

} // namespace tallowmere::net
