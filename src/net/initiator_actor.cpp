/*
 * Drives one connection attempt as a chain of callbacks that runs inside the actor's
 * initialization. The role picks the entry point in configure, and each completion then starts the
 * next step: resolve, connect, a relay exchange where needed, handshake. One transport_ is current
 * at a time, and active_uri_ together with relay_mode_ tells the shared callbacks which leg of the
 * route they are on. A resource slot marks each outstanding operation, and its completion releases
 * it before looking at the shutdown state. Releasing unverified_slot after the handshake lets
 * on_start report the connection, while shutdown_start cancels whatever the slots still show as
 * pending.
 */
#include "net/initiator_actor.h"

#include "model/diff/peer/peer_state.h"
#include "model/messages.h"
#include "transport/stream.h"
#include "utils/error_code.h"
#include "utils/format.h"
#include "utils/tls.h"

#include "trellis/asio/supervisor_asio.h"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace tallowmere::net {

namespace {
constexpr const char* resolver_name = "net::resolver";
constexpr const char* coordinator_name = "net::coordinator";
// order_uris runs while the constructor is still initializing members, before make_name has set an
// identity, so its log lines carry this placeholder instead.
constexpr const char* unknown_identity = "init/unknown";


// Cancelling the transport in shutdown_start ends pending operations with this code, which is why
// on_io_error does not warn about it.
bool aborted(const boost::system::error_code& ec) noexcept { return ec == boost::asio::error::operation_aborted; }

std::error_code own_code(utils::error_code_t code) noexcept { return std::error_code(utils::make_error_code(code)); }
} // namespace

// Members are initialized in declaration order, so log_ has to stay declared ahead of uris_:
// order_uris already logs through it here.
initiator_actor_t::initiator_actor_t(config_t& config)
    : trellis::actor_base_t(config), log_{utils::get_logger("net.imitator")}, peer_device_id_{config.peer_device_id},
      uris_{order_uris(config.uris, config.relay_enabled, log_)},
      relay_session_key_{std::move(config.relay_session_key)}, key_pair_{config.key_pair},
      accepted_socket_{std::move(config.accepted_socket)}, cluster_{std::move(config.cluster)},
      sink_{std::move(config.sink)}, custom_{std::move(config.custom)},
      transport_supervisor_{config.transport_supervisor}, alpn_{std::move(config.alpn)} {
  // Moving from an optional leaves it engaged, holding a moved-from socket, so the configuration's
  // copy is emptied explicitly.
  config.accepted_socket.reset();
  // The role follows from what was supplied: a socket wins over a session key, and with neither
  // the attempt is active. make_name and initiate_passive rely on this when they dereference
  // accepted_socket_ without testing it.
  if (accepted_socket_)
    role_ = role_t::passive;
  else if (!relay_session_key_.empty())
    role_ = role_t::relay_passive;
  else
    role_ = role_t::active;
}

initiator_actor_t::~initiator_actor_t() = default;

initiator_actor_t::uris_t initiator_actor_t::order_uris(const uris_t& uris, bool relay_enabled,
                                                        const utils::logger_t& log) {
  uris_t kept;
  kept.reserve(uris.size());
  for (auto& uri : uris) {
    if (uri.proto == "tcp") {
      kept.push_back(uri);
    } else if (uri.proto == "relay") {
      if (relay_enabled)
        kept.push_back(uri);
      else
        log->debug("{}, {} is not enabled, skipping '{}'", unknown_identity, uri.proto, uri.full);
    } else {
      log->debug("{}, unsupported proto '{}' for the url '{}'", unknown_identity, uri.proto, uri.full);
    }
  }
  // Every relay address before every direct one; within a scheme, the byte order of the texts.
  std::stable_sort(kept.begin(), kept.end(), [](const utils::URI& a, const utils::URI& b) {
    // This is a valid strict ordering because just two schemes get past the loop above. With a
    // third one kept, two different non-relay schemes would compare as equivalent while addresses
    // within each still had an order, which std::stable_sort does not allow.
    if (a.proto != b.proto)
      return a.proto == "relay";
    // Text order is not numeric order: a host starting with 10 sorts before one starting with 9,
    // because '1' is less than '9'.
    return a < b;
  });
  return kept;
}

trellis::duration_t initiator_actor_t::resolve_timeout(trellis::duration_t init_timeout) noexcept {
  // The two extreme values pass through untouched, since halving one would turn it into an
  // ordinary finite time-out.
  if (init_timeout == trellis::duration_t::max() || init_timeout == trellis::duration_t::min())
    return init_timeout;
  // An initialization time-out of 30 s gives a lookup 15 s, so one name that never resolves leaves
  // time to try another address.
  return init_timeout / 2;
}

// -- lifecycle -----------------------------------------------------------------

void initiator_actor_t::make_name() noexcept {
  std::string name;
  switch (role_) {
  case role_t::active:
    name = fmt::format("init/active:{}", peer_device_id_.get_short());
    break;
  case role_t::passive: {
    boost::system::error_code ec;
    // The overload taking an error code is needed here: the throwing one would terminate the
    // program inside this noexcept method.
    auto remote = accepted_socket_->remote_endpoint(ec);
    if (ec) {
      // The peer has gone already: the attempt ends at its start.
      passive_error_ = ec;
      name = "init/passive:unknown";
    } else {
      name = fmt::format("init/passive:{}", remote);
    }
    break;
  }
  case role_t::relay_passive:
    name = fmt::format("init/relay-passive:{}", peer_device_id_.get_short());
    break;
  }
  get_address_maker()->set_identity(name, false);
}

void initiator_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  // The steps below belong to activation, so a call for a plugin that is not active stops here.
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    make_name();
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.discover_name(resolver_name, resolver_, false).link(false);
    registry.discover_name(coordinator_name, coordinator_, false).link(false);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&initiator_actor_t::on_resolve);
    // Holds the initialization open until on_handshake has a peer device id. It is taken before
    // any step starts, so that the actor cannot become operational with nothing to report.
    get_resources()->acquire(unverified_slot);
    if (!key_pair_ || !transport_supervisor_ || !sink_) {
      // Without a key pair no device id would be checked.
      log_->error("{}, missing key pair, transport supervisor or sink", identity);
      return do_shutdown(make_error(trellis::make_error_code(trellis::error_code_t::actor_misconfigured)));
    }
    switch (role_) {
    case role_t::passive:
      if (!shutting_down())
        initiate_passive();
      break;
    case role_t::relay_passive:
      if (!shutting_down())
        initiate_relay_passive();
      break;
    case role_t::active:
      // send_peer_state dereferences cluster_, so this test guards it. The offline report in
      // shutdown_finish needs no such test, because connecting_sent_ can become true only through
      // this call.
      if (cluster_)
        send_peer_state(model::device_state_t::connecting);
      try_next_uri();
      break;
    }
  }
}

void initiator_actor_t::on_start() noexcept {
  trellis::actor_base_t::on_start();
  log_->trace("{}, on_start, alpn = {}", identity, alpn_);
  std::string proto;
  // For a relayed connection active_uri_ is still the relay address, not the session address, so
  // the report says "relay". The passive roles never set it and fall back on the role.
  if (active_uri_)
    proto = active_uri_->proto;
  else
    proto = role_ == role_t::relay_passive ? "relay" : "tcp";
  // The move leaves transport_ null, so the shutdown started below finds no transport to cancel
  // and the receiver's connection stays untouched.
  send<payload::peer_connected_t>(sink_, std::move(transport_), peer_device_id_, remote_endpoint_, std::move(proto),
                                  std::move(custom_));
  // Set before the shutdown begins, since shutdown_finish would otherwise publish offline for a
  // device that has just connected.
  report_sent_ = true;
  do_shutdown();
}

void initiator_actor_t::shutdown_start() noexcept {
  log_->trace("{}, shutdown_start", identity);
  // The framework's part first: released slots must not complete the initialization instead.
  trellis::actor_base_t::shutdown_start();
  // The four kinds of transport work. With none of them outstanding there is nothing to cancel,
  // for example while a name is still being resolved.
  const std::uint32_t io_slots[] = {connect_slot, handshake_slot, read_slot, write_slot};
  if (transport_ &&
      std::any_of(std::begin(io_slots), std::end(io_slots), [&](auto s) { return get_resources()->get(s); }))
    transport_->cancel();
  // A request queued behind other names could keep the shutdown waiting past its time-out.
  if (resolve_request_ && get_resources()->get(resolve_slot))
    send<trellis::cancellation_t<payload::address_request_t>>(resolver_, *resolve_request_, address);
  // Still held when the attempt ends before a successful handshake, and already released when
  // on_start led here, hence the test.
  if (get_resources()->get(unverified_slot))
    get_resources()->release(unverified_slot);
}

void initiator_actor_t::shutdown_finish() noexcept {
  log_->trace("{}, shutdown_finish", identity);
  // Pairs each published connecting with one offline, unless the connection was handed over.
  if (connecting_sent_ && !report_sent_)
    send_peer_state(model::device_state_t::offline);
  transport_.reset();
  accepted_socket_.reset();
  forget_relay_secrets();
  trellis::actor_base_t::shutdown_finish();
}

void initiator_actor_t::send_peer_state(model::device_state_t device_state) noexcept {
  // Returning before connecting_sent_ is set also suppresses the later offline, so without a
  // coordinator neither state is sent.
  if (!coordinator_)
    return;
  if (device_state == model::device_state_t::connecting)
    connecting_sent_ = true;
  model::diff::cluster_diff_ptr_t diff(
      new model::diff::peer::peer_state_t(*cluster_, peer_device_id_.get_sha256(), {}, device_state));
  send<model::payload::model_update_t>(coordinator_, std::move(diff), nullptr);
}

// -- the attempt -----------------------------------------------------------------

transport::error_fn_t initiator_actor_t::error_callback(std::uint32_t slot) noexcept {
  // The callback owns a reference to the actor, so the actor outlives the pending operation even
  // if that completes during shutdown. The slot number is bound here because asio's error does not
  // tell which operation failed.
  return [self = boost::intrusive_ptr<initiator_actor_t>(this), slot](const boost::system::error_code& ec) {
    self->on_io_error(ec, slot);
  };
}

void initiator_actor_t::try_next_uri() noexcept {
  if (shutting_down())
    return;
  // Starts one address and returns; a later failure calls this method again. The index moves on
  // before the attempt begins, so with three addresses a failure of the first resumes at index 1,
  // and an address is not tried twice. An empty or used-up list ends in cannot_connect_to_peer.
  while (uri_index_ < uris_.size()) {
    auto& uri = uris_[uri_index_++];
    if (uri.proto == "tcp")
      return initiate_active_tls(uri);
    if (uri.proto == "relay")
      return initiate_active_relay(uri);
  }
  log_->trace("{}, try_next_uri, no way to connect found, shut down", identity);
  do_shutdown(make_error(own_code(utils::error_code_t::cannot_connect_to_peer)));
}

void initiator_actor_t::initiate_active_tls(const utils::URI& uri) noexcept {
  log_->debug("{}, trying '{}' as active tls, alpn = {}", identity, uri.full, alpn_);
  transport_ = transport::create_client_tls_stream(transport_supervisor_, key_pair_, peer_device_id_, uri, false, alpn_);
  active_uri_ = uri;
  // An earlier relay address may have left this true, and on_handshake would then send a relay
  // request to the device itself.
  relay_mode_ = false;
  resolve(uri);
}

void initiator_actor_t::initiate_passive() noexcept {
  if (passive_error_) {
    log_->debug("{}, accepted connection is gone: {}", identity, passive_error_.message());
    return do_shutdown(make_error(std::error_code(passive_error_)));
  }
  // The transport takes over the socket, and the emptied optional keeps shutdown_finish from
  // dealing with it a second time.
  auto sock = std::move(*accepted_socket_);
  accepted_socket_.reset();
  transport_ = transport::create_accepted_tls_stream(transport_supervisor_, key_pair_, std::move(sock), alpn_);
  if (!shutting_down())
    initiate_handshake();
}

// Serves device, relay server and session addresses alike. on_resolve connects whatever transport_
// holds, so the caller must set the matching transport first.
void initiator_actor_t::resolve(const utils::URI& uri) noexcept {
  log_->debug("{}, resolving {} (transport = {})", identity, uri.full, fmt::ptr(transport_.get()));
  auto port = std::to_string(uri.port);
  resolve_request_ =
      request<payload::address_request_ptr_t>(resolver_, uri.host, port).send(resolve_timeout(get_init_timeout()));
  get_resources()->acquire(resolve_slot);
}

void initiator_actor_t::on_resolve(message::resolve_response_t& message) noexcept {
  log_->trace("{}, on_resolve", identity);
  resolve_request_.reset();
  // Released ahead of the shutdown test, because a shutdown in progress waits for this slot too.
  get_resources()->release(resolve_slot);
  if (shutting_down())
    return;
  auto& error = message.payload.error;
  // An active attempt still has its address list to fall back on; a relay-passive one has a single
  // session address, so the error is final.
  if (error) {
    log_->warn("{}, on_resolve error : {}", identity, error->message());
    if (role_ == role_t::active)
      return try_next_uri();
    return do_shutdown(error);
  }
  transport::connect_fn_t on_connected = [self = boost::intrusive_ptr<initiator_actor_t>(this)](
                                             const endpoint_t& endpoint) { self->on_connect(endpoint); };
  auto on_error = error_callback(connect_slot);
  get_resources()->acquire(connect_slot);
  transport_->async_connect(message.payload.result->results, on_connected, on_error);
}

void initiator_actor_t::on_connect(const endpoint_t&) noexcept {
  log_->trace("{}, on_connect, device_id = {}, transport = {}", identity, peer_device_id_.get_short(),
              fmt::ptr(transport_.get()));
  get_resources()->release(connect_slot);
  if (shutting_down())
    return;
  // Separates TLS legs from plain ones. A "tcp" address, or a "relay" address with relay_mode_
  // set, has just reached a TLS server and shakes hands. With relay_mode_ cleared, or in the
  // relay-passive role, the connection leads to a relay session, which must be joined first.
  bool direct = role_ == role_t::active && active_uri_ &&
                (active_uri_->proto == "tcp" || (active_uri_->proto == "relay" && relay_mode_));
  if (direct)
    initiate_handshake();
  else
    join_session();
}

void initiator_actor_t::initiate_handshake() noexcept {
  log_->trace("{}, initializing handshake", identity);
  // Also set by the handshake with a relay server, so from then on an I/O error ends the attempt
  // even if addresses remain.
  handshake_started_ = true;
  transport::handshake_fn_t on_shaken = [self = boost::intrusive_ptr<initiator_actor_t>(this)](
                                            bool valid, utils::x509_t& cert, const endpoint_t& endpoint,
                                            const model::device_id_t* peer) {
    self->on_handshake(valid, cert, endpoint, peer);
  };
  auto on_error = error_callback(handshake_slot);
  get_resources()->acquire(handshake_slot);
  transport_->async_handshake(on_shaken, on_error);
}

// Runs twice on a relayed active attempt: first for the relay server with relay_mode_ set, then
// for the device with it cleared.
void initiator_actor_t::on_handshake(bool valid, utils::x509_t& cert, const endpoint_t& peer_endpoint,
                                     const model::device_id_t* peer_device) noexcept {
  get_resources()->release(handshake_slot);
  if (!peer_device || !*peer_device) {
    log_->warn("{}, on_handshake,  missing peer device id", identity);
    return do_shutdown(make_error(own_code(utils::error_code_t::missing_peer_device_id)));
  }
  // The name is used just for the log line, yet a certificate it cannot be read from ends the
  // attempt.
  auto name = utils::get_common_name(cert.get());
  if (!name) {
    log_->warn("{}, on_handshake, can't get certificate name: {}", identity, name.error().message());
    return do_shutdown(make_error(own_code(utils::error_code_t::cannot_get_certificate_name)));
  }
  log_->trace("{}, on_handshake, valid = {}, issued by {}", identity, valid, name.value());
  if (relay_mode_) {
    // The relay server proved its id; now ask it for the device.
    if (!shutting_down())
      request_relay_connection();
    return;
  }
  // A passive attempt learns here who its peer is. Both values must be stored before the slot is
  // released, because on_start puts them in the report.
  peer_device_id_ = *peer_device;
  remote_endpoint_ = peer_endpoint;
  if (!shutting_down())
    get_resources()->release(unverified_slot);
}

void initiator_actor_t::on_io_error(const boost::system::error_code& ec, std::uint32_t slot) noexcept {
  log_->trace("{}, on_io_error: {}", identity, ec.message());
  get_resources()->release(slot);
  if (!aborted(ec))
    log_->warn("{}, on_io_error: {}", identity, ec.message());
  if (shutting_down())
    return;
  // Only an active attempt that has not begun a handshake moves on. A refused connection to the
  // first of two addresses leads to the second, while a reset during the handshake ends the
  // attempt.
  if (handshake_started_ || role_ != role_t::active) {
    handshake_started_ = false;
    log_->debug("{}, on_io_error, initiating shutdown...", identity);
    return do_shutdown(make_error(std::error_code(ec)));
  }
  try_next_uri();
}

} // namespace tallowmere::net
