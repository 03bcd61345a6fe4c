/*
 * Builds one or more complete network sides in a test process, each with its identity, cluster,
 * supervisor and actors that take the place of the coordinator and the peer supervisor. Contact
 * updates reach the coordinator, which applies them to the cluster and then passes them to the
 * peer supervisor as a visitor; that one creates initiators to dial, accept or join a relay
 * session. The initiators report back to one of two addresses, depending on who asked for the
 * connection. Everything runs on the test's io_context, so nothing moves on unless the test runs
 * it, usually through run_until().
 */
#include "net/support/connection_stand_ins.h"

#include "model/diff/modify/update_contact.h"
#include "model/diff/peer/peer_state.h"
#include "utils/constants.h"
#include "utils/error_code.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace tallowmere::test::conn {

// -- log capture ---------------------------------------------------------------

class log_capture_t::sink_t : public spdlog::sinks::base_sink<std::mutex> {
public:
  // Copies under the sink's mutex, because another thread may be adding lines.
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    std::string line(out.data(), out.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

private:
  std::vector<std::string> lines_;
};

// Takes hold of the present default logger before installing its own, so that the destructor can
// put it back. Loggers obtained earlier are not redirected.
log_capture_t::log_capture_t() : sink_{std::make_shared<sink_t>()}, previous_{spdlog::default_logger()} {
  auto logger = std::make_shared<spdlog::logger>("", sink_);
  logger->set_level(spdlog::level::trace);
  logger->set_pattern("%l %v");
  spdlog::set_default_logger(logger);
}

log_capture_t::~log_capture_t() { spdlog::set_default_logger(previous_); }

std::vector<std::string> log_capture_t::lines() const { return sink_->copy(); }

bool log_capture_t::contains(const std::string& text) const { return count(text) > 0; }

std::size_t log_capture_t::count(const std::string& text) const {
  auto all = lines();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](auto& line) { return line.find(text) != std::string::npos; }));
}

// -- model and identities --------------------------------------------------------

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iteration itself holds a descriptor open on the directory and counts it too. That adds the
  // same amount to each call, so differences between two calls are still right.
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

identity_t::identity_t(const char* name) {
  auto made = utils::generate_pair(name);
  if (!made)
    throw std::runtime_error("cannot make a key pair: " + made.error().message());
  pair = std::move(made.value());
  // The id is derived from the certificate, so the two fields of an identity belong together and a
  // peer that sees the certificate can work out the same id.
  auto made_id = model::device_id_t::from_cert(pair.cert_data);
  if (!made_id)
    throw std::runtime_error("no device id for a fresh certificate");
  id = *made_id;
}

model::cluster_ptr_t make_cluster(const identity_t& self) {
  model::device_ptr_t local(new model::local_device_t(self.id, "local", "local"));
  model::cluster_ptr_t cluster(new model::cluster_t(local, 1, 8));
  cluster->get_devices().put(local);
  return cluster;
}

model::device_ptr_t add_peer(model::cluster_t& cluster, const model::device_id_t& id,
                             const std::vector<std::string>& static_addresses) {
  auto device = model::device_t::create(id, "peer", "").value();
  if (!static_addresses.empty()) {
    db::Device record;
    record.set_name("peer");
    for (auto& text : static_addresses)
      record.add_addresses(text);
    device->update(record);
  }
  cluster.get_devices().put(device);
  return device;
}

// A text that does not parse marks the test as failed but does not stop it; the caller goes on
// with an empty URI.
utils::URI uri(const std::string& text) {
  auto parsed = utils::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : utils::URI{};
}

// -- coordinator -----------------------------------------------------------------

void coordinator_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("coordinator", false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    // The registry name under which other actors of this supervisor can look the coordinator up.
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name("net::coordinator", address);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&coordinator_t::on_model_update);
    starter.subscribe_actor(&coordinator_t::on_contact_update);
    starter.subscribe_actor(&coordinator_t::on_discovery);
  }
}

// The diff is applied before the message is recorded, so a test that waits for an entry in
// model_updates finds the cluster already changed. The message is kept whole, and with it the diff
// that states_of() reads later.
void coordinator_t::on_model_update(model_update_t& message) noexcept {
  if (cluster && message.payload.diff) {
    auto applied = message.payload.diff->apply(*cluster);
    EXPECT_TRUE(applied) << applied.error().message();
  }
  model_updates.emplace_back(&message);
}

// Applying comes before visiting because the visitors look devices up in the cluster and act on
// their state. A failed step is reported as a test failure, and the remaining visitors are still
// called.
void coordinator_t::on_contact_update(contact_update_t& message) noexcept {
  auto& diff = message.payload.diff;
  if (cluster && diff) {
    auto applied = diff->apply(*cluster);
    EXPECT_TRUE(applied) << applied.error().message();
  }
  contact_updates.emplace_back(&message);
  if (diff)
    for (auto* visitor : contact_visitors) {
      auto visited = diff->visit(*visitor, message.payload.custom);
      EXPECT_TRUE(visited) << visited.error().message();
    }
}

void coordinator_t::on_discovery(net::message::discovery_notification_t& message) noexcept {
  discoveries.push_back(message.payload.device_id);
}

// Gives the states in the order in which the updates arrived, repeats included, so a test can
// compare the whole course of a connection.
std::vector<model::device_state_t> coordinator_t::states_of(const model::device_id_t& id) const {
  std::vector<model::device_state_t> states;
  for (auto& update : model_updates)
    if (auto* diff = dynamic_cast<const model::diff::peer::peer_state_t*>(update->payload.diff.get()))
      if (diff->peer_id == id.get_sha256())
        states.push_back(diff->state);
  return states;
}

// -- peer supervisor -------------------------------------------------------------

void peer_supervisor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    // A second address for the same actor. Both kinds of report have the same message type, so the
    // address is what separates connections made on request, handled by on_relay_connected(), from
    // the supervisor's own, handled by on_connected(). It has to exist before the starter step
    // below subscribes on it.
    relay_sink_ = supervisor->make_address();
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name("net::peer_supervisor", address);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&peer_supervisor_t::on_connected);
    starter.subscribe_actor(&peer_supervisor_t::on_connect_request);
    starter.subscribe_actor(&peer_supervisor_t::on_relay_connected, relay_sink_);
  }
}

peer_supervisor_t::initiator_ptr_t peer_supervisor_t::dial(const model::device_id_t& peer,
                                                           std::vector<utils::URI> uris,
                                                           trellis::message_ptr_t custom) {
  // Counted before `uris` is moved into the builder. The initiator gets one connect_timeout for
  // each address and one to spare: three addresses give four times connect_timeout.
  auto count = static_cast<trellis::duration_t::rep>(uris.size());
  auto actor =
      supervisor->create_actor<net::initiator_actor_t>()
          .init_timeout_value(connect_timeout * (count + 1))
          .shutdown_timeout_value(shutdown_timeout.count() ? shutdown_timeout : connect_timeout)
          .peer_device_id(peer)
          .uris(std::move(uris))
          .key_pair(key_pair)
          .cluster(cluster)
          .sink(address)
          .custom(std::move(custom))
          .transport_supervisor(dynamic_cast<trellis::asio::supervisor_asio_t *>(supervisor->get_locality_leader()))
          .relay_enabled(relay_enabled)
          .finish();
  initiators.push_back(actor);
  return actor;
}

// An incoming connection has no expected device id and no addresses to try, unlike dial(); the
// initiator starts from the socket and is given the protocol name for ALPN.
peer_supervisor_t::initiator_ptr_t peer_supervisor_t::accept(tcp::socket sock) {
  auto actor =
      supervisor->create_actor<net::initiator_actor_t>()
          .timeout(connect_timeout)
          .accepted_socket(std::move(sock))
          .key_pair(key_pair)
          .cluster(cluster)
          .sink(address)
          .transport_supervisor(dynamic_cast<trellis::asio::supervisor_asio_t *>(supervisor->get_locality_leader()))
          .alpn(std::string(constants::protocol_name))
          .finish();
  initiators.push_back(actor);
  return actor;
}

peer_supervisor_t::initiator_ptr_t peer_supervisor_t::join_relay_session(const model::device_id_t& peer,
                                                                         std::string key,
                                                                         const tcp::endpoint& session) {
  // An IPv6 address contains colons itself, so it needs brackets to keep the port apart from it.
  auto text = session.address().is_v6()
                  ? fmt::format("tcp://[{}]:{}", session.address().to_string(), session.port())
                  : fmt::format("tcp://{}:{}", session.address().to_string(), session.port());
  auto actor =
      supervisor->create_actor<net::initiator_actor_t>()
          .timeout(connect_timeout)
          .peer_device_id(peer)
          .uris({conn::uri(text)})
          .relay_session_key(std::move(key))
          .key_pair(key_pair)
          .cluster(cluster)
          .sink(address)
          .transport_supervisor(dynamic_cast<trellis::asio::supervisor_asio_t *>(supervisor->get_locality_leader()))
          .finish();
  initiators.push_back(actor);
  return actor;
}

// Dials a device only if it is known, is not this side itself and is offline now, so a contact
// update for a device in another state starts no second initiator. Success is returned in either
// case; how the dial went shows in the initiator and its report.
utils::outcome::result<void> peer_supervisor_t::operator()(const model::diff::modify::update_contact_t& diff, void*) {
  if (!diff.known || diff.self || !cluster)
    return utils::outcome::success();
  auto device = cluster->get_devices().by_sha256(diff.device.get_sha256());
  if (device && device->get_state() == model::device_state_t::offline)
    dial(diff.device, diff.uris);
  return utils::outcome::success();
}

utils::outcome::result<void> peer_supervisor_t::operator()(const model::diff::modify::connect_request_t& diff, void*) {
  std::unique_ptr<tcp::socket> sock;
  {
    // The socket can be taken once: the diff is shared, so it is moved out under the diff's mutex
    // and a later visitor finds null and does nothing. The lock is released before accept() runs.
    std::lock_guard lock(diff.mutex);
    sock = std::move(diff.sock);
  }
  if (sock)
    accept(std::move(*sock));
  return utils::outcome::success();
}

utils::outcome::result<void> peer_supervisor_t::operator()(const model::diff::modify::relay_connect_request_t& diff,
                                                            void*) {
  // Recorded even for a device that is not in the cluster, so a test can see an invitation that
  // was not followed.
  invitations.push_back(diff.peer);
  if (cluster && cluster->get_devices().by_sha256(diff.peer.get_sha256()))
    join_relay_session(diff.peer, diff.key, diff.relay);
  return utils::outcome::success();
}

// Makes an outgoing connection for another actor and answers it later, from on_relay_connected()
// on success or from on_poll() on failure. The request travels along as `custom`, which is how the
// report is matched to it. The init timeout follows the rule in dial(): one address plus one to
// spare makes two.
void peer_supervisor_t::on_connect_request(net::message::connect_request_t& request) noexcept {
  auto& wanted = request.payload.request_payload;
  relay_requests.push_back(wanted);
  auto actor =
      supervisor->create_actor<net::initiator_actor_t>()
          .init_timeout_value(connect_timeout * 2)
          .shutdown_timeout_value(connect_timeout)
          .peer_device_id(wanted.device_id)
          .uris({wanted.uri})
          .key_pair(key_pair)
          .sink(relay_sink_)
          .custom(trellis::message_ptr_t(&request))
          .transport_supervisor(dynamic_cast<trellis::asio::supervisor_asio_t *>(supervisor->get_locality_leader()))
          .alpn(wanted.alpn)
          .finish();
  initiators.push_back(actor);
  pending_.push_back({actor, connect_request_ptr_t(&request)});
  // One timer serves all pending requests, so it is started only if none is running.
  if (!polling_) {
    polling_ = true;
    start_timer(supervisor->next_request_id(), 10ms, *this, &peer_supervisor_t::on_poll);
  }
}

void peer_supervisor_t::on_relay_connected(net::message::peer_connected_t& message) noexcept {
  auto& p = message.payload;
  // The cast relies on on_connect_request() being the one place that hands out relay_sink_, always
  // with the request as `custom`.
  auto* request = static_cast<net::message::connect_request_t*>(p.custom.get());
  // Compared by address, as it is the same message object. If the request is no longer pending,
  // the report is dropped and no second reply is sent.
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (it->request.get() == request) {
      reply_to(*request, std::move(p.transport), p.remote_endpoint);
      pending_.erase(it);
      return;
    }
}

// An initiator that ended without a report failed: its requester hears it now.
void peer_supervisor_t::on_poll(trellis::request_id_t, bool cancelled) noexcept {
  polling_ = false;
  if (cancelled)
    return;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A connection that succeeded has already left pending_, so an entry whose initiator is shut
    // down has had no answer. Its shutdown reason is passed on as the cause of the error.
    if (it->initiator->get_state() != trellis::state_t::shut_down) {
      ++it;
      continue;
    }
    auto& reason = it->initiator->get_shutdown_reason();
    reply_with_error(*it->request, make_error(std::error_code(utils::make_error_code(
                                                  utils::error_code_t::cannot_connect_to_peer)),
                                              reason));
    it = pending_.erase(it);
  }
  // The timer is started again only while requests are left and the actor is operational, so
  // polling does not go on into shutdown.
  if (!pending_.empty() && get_state() == trellis::state_t::operational) {
    polling_ = true;
    start_timer(supervisor->next_request_id(), 10ms, *this, &peer_supervisor_t::on_poll);
  }
}

void peer_supervisor_t::on_connected(net::message::peer_connected_t& message) noexcept {
  auto& p = message.payload;
  // Without keep_transports the entry records who connected and from where, with an empty
  // transport.
  connected.push_back({keep_transports ? std::move(p.transport) : transport::stream_sp_t{}, p.peer_device_id,
                       p.remote_endpoint, p.proto, p.custom});
  // Drops the message's own reference, so a transport that is not kept does not live on for as
  // long as the message does. After the move above it is already empty.
  p.transport.reset();
}

// -- sides -------------------------------------------------------------------------

void context_t::on_error(trellis::actor_base_t* actor, const trellis::extended_error_ptr_t& error) noexcept {
  // The actor may be null, and then "(none)" stands in for its identity. Errors are collected for
  // the test to check.
  errors.push_back((actor ? actor->get_identity() : std::string("(none)")) + ": " + error->message());
}

// Wires the actors together by hand before the supervisor starts, so the first message already
// finds the cluster and key pair in place. The peer supervisor points at this object's key pair
// and the coordinator at the peer supervisor, so the side must stay where it is for as long as its
// actors run. The real resolver is created only on request.
side_t::side_t(boost::asio::io_context& io, const char* name, bool real_resolver)
    : me{name}, cluster{make_cluster(me)}, ctx{new context_t(io)},
      strand{std::make_shared<trellis::asio::strand_t>(io.get_executor())} {
  sup = ctx->create_supervisor<trellis::asio::supervisor_asio_t>()
            .timeout(20s)
            .strand(strand)
            .create_registry()
            .finish();
  if (real_resolver)
    resolver = sup->create_actor<net::resolver_actor_t>().timeout(15s).resolve_timeout(10s).finish();
  coordinator = sup->create_actor<coordinator_t>().timeout(15s).finish();
  coordinator->cluster = cluster;
  peers = sup->create_actor<peer_supervisor_t>().timeout(15s).finish();
  peers->cluster = cluster;
  peers->key_pair = &me.pair;
  coordinator->contact_visitors.push_back(peers.get());
  sup->start();
}

bool side_t::up() const noexcept {
  // A missing resolver counts as up, because not every side has one.
  return sup->get_state() == trellis::state_t::operational &&
         (!resolver || resolver->get_state() == trellis::state_t::operational) &&
         coordinator->get_state() == trellis::state_t::operational &&
         peers->get_state() == trellis::state_t::operational;
}

bool side_t::down() const noexcept { return sup->get_state() == trellis::state_t::shut_down; }

void side_t::deliver() {
  // Processing is posted to the strand, so it cannot overlap with the supervisor's other handlers
  // there. The lambda holds its own reference to the supervisor, which keeps it alive until the
  // call has run.
  boost::asio::post(*strand, [s = sup] { s->do_process(); });
}

// Runs the io_context in slices of up to 5 ms and checks `done` between them. The condition is
// tested before the deadline, so one that already holds gives true even with a deadline of zero.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    // An io_context that ran out of work is stopped, and run_for() would return at once without
    // this.
    io.restart();
    io.run_for(5ms);
  }
  return true;
}

bool shut_down(boost::asio::io_context& io, const std::vector<side_t*>& sides) {
  // Asks every side to stop before running the context, so that they shut down together, and skips
  // those already down. False means that at least one side was not down in time; an empty list
  // gives true at once.
  for (auto* side : sides)
    if (side->sup->get_state() != trellis::state_t::shut_down)
      side->sup->shutdown();
  return run_until(io, [&] { return std::all_of(sides.begin(), sides.end(), [](auto* s) { return s->down(); }); });
}

} // namespace tallowmere::test::conn
