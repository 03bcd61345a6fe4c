/*
 * Runs a real coordinator on the test's thread and a model replica on another. The test advances
 * the coordinator by polling a condition in run_until, which runs its handlers in between; the
 * replica's thread runs by itself and follows the coordinator through messages. The coordinator's
 * observer records children as they start and end. Errors on the replica's side are collected as
 * strings, to be read once its thread has ended.
 */
#include "net/support/net_coordinator.h"

#include "model/diff/load/load_cluster.h"
#include "utils/tls.h"
#include "utils/uri.h"

#include "trellis/thread/system_context_thread.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tallowmere::test::coord {

config::main_t quiet_config(const std::filesystem::path& dir) {
  auto cert = (dir / "cert.pem").string();
  auto key = (dir / "key.pem").string();
  // An existing pair is kept, so a second call with the same directory gives the same device. If
  // either file is missing, both are made anew, since a key fits only its own certificate.
  if (!std::filesystem::exists(cert) || !std::filesystem::exists(key)) {
    auto pair = utils::generate_pair("tallowmere");
    EXPECT_TRUE(pair && pair.value().save(cert.c_str(), key.c_str()));
  }
  config::main_t cfg;
  cfg.config_path = dir.string();
  cfg.default_location = (dir / "shared").string();
  cfg.timeout = 5000;
  cfg.device_name = "coordinator-test";
  cfg.hasher_threads = 0;
  cfg.local_discovery_config = {false, 21027, 30000};
  cfg.upnp_config = {false, 1, 22001, 65536, false};
  // Pointed at loopback ports nobody listens on, should a test turn them on as they are.
  cfg.global_discovery_config = {false, *utils::parse("https://127.0.0.1:9/"), "", cert, key, 32768, 3000};
  cfg.relay_config = {false, "https://127.0.0.1:9/endpoint", 1048576};
  cfg.bep_config = {16777216, 8388608, 5000, 60000, 90000, 300000, 16, 32};
  cfg.dialer_config = {false, 300000};
  cfg.fs_config = {86400000, 128};
  cfg.db_config = {std::int64_t{1} << 24, 150};
  return cfg;
}

std::string name_of(const trellis::actor_base_t& actor) {
  // An identity without a space comes back whole: find gives npos, and substr then takes
  // everything.
  auto& identity = actor.get_identity();
  return identity.substr(0, identity.find(' '));
}

// -- the observed coordinator ------------------------------------------------------

void observed_coordinator_t::on_child_init(trellis::actor_base_t* child,
                                           const trellis::extended_error_ptr_t& error) noexcept {
  if (child)
    started.push_back({name_of(*child), child->get_init_timeout(), child->get_shutdown_timeout(),
                       std::chrono::steady_clock::now(), child, static_cast<bool>(error)});
  // Skips the coordinator's own reaction and goes straight to the base supervisor's. The child is
  // remembered so that release_load can deliver the skipped call later. A store that failed to
  // start is not held.
  if (hold_load && child && !error && name_of(*child) == "net::db") {
    held_ = child;
    return trellis::asio::supervisor_asio_t::on_child_init(child, error);
  }
  net::net_supervisor_t::on_child_init(child, error);
}

void observed_coordinator_t::on_child_shutdown(trellis::actor_base_t* child) noexcept {
  ended.push_back({name_of(*child), child->get_shutdown_reason(), std::chrono::steady_clock::now(),
                   child->get_init_timeout(), child->get_shutdown_timeout()});
  net::net_supervisor_t::on_child_shutdown(child);
}

void observed_coordinator_t::release_load() {
  boost::asio::post(get_strand(), [self = boost::intrusive_ptr<observed_coordinator_t>(this)] {
    // The exchange makes a second release do nothing. The call names the base class on purpose:
    // going through the override would record the child twice and, with hold_load still set, hold
    // it again.
    if (auto* db = std::exchange(self->held_, nullptr))
      self->net::net_supervisor_t::on_child_init(db, {});
    self->do_process();
  });
}

std::size_t observed_coordinator_t::count(const std::string& name) const {
  return static_cast<std::size_t>(
      std::count_if(started.begin(), started.end(), [&](const child_t& c) { return c.name == name; }));
}

// The pointer is borrowed and good only while that child lives. The supervisor itself is never
// returned.
trellis::actor_base_t* observed_coordinator_t::find(const std::string& name) const {
  for (auto* actor : get_alive_actors())
    if (actor != this && name_of(*actor) == name)
      return actor;
  return nullptr;
}

// -- the network side --------------------------------------------------------------

network_t::network_t(const config::main_t& cfg, std::uint32_t copies, bool hold_load)
    : ctx{new conn::context_t(io)}, strand{std::make_shared<trellis::asio::strand_t>(io.get_executor())} {
  sup = ctx->create_supervisor<observed_coordinator_t>()
            .app_config(cfg)
            .cluster_copies(copies)
            .timeout(std::chrono::milliseconds(cfg.timeout))
            .create_registry()
            .strand(strand)
            .shutdown_flag(shutdown_flag, 50ms)
            .finish();
  // sup stays null when creation failed; the other methods use it unchecked, so a test should look
  // at it first.
  if (!sup)
    return;
  // Set before the start, so that the store's initialisation cannot slip past the hold.
  sup->hold_load = hold_load;
  sup->start();
}

network_t::~network_t() {
  if (sup && !down()) {
    EXPECT_TRUE(stop()) << "the coordinator did not shut down";
  }
}

bool network_t::run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the clock, so one that already holds succeeds even with a
  // deadline of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    // An io_context that ran out of work counts as stopped and would run nothing more without
    // this. The 5ms cap lets the condition be tested again when no handler is due, as when the
    // other thread changes it.
    io.restart();
    io.run_one_for(5ms);
  }
  return true;
}

bool network_t::run_until_launched(std::chrono::milliseconds deadline) {
  return run_until([&] { return sup->count("peer_supervisor") > 0; }, deadline);
}

bool network_t::stop() {
  if (!down())
    sup->shutdown();
  return run_until([&] { return down(); });
}

bool network_t::down() const noexcept { return sup->get_state() == trellis::state_t::shut_down; }

void network_t::update(model::diff::cluster_diff_ptr_t diff, void* custom) {
  // Sent to the coordinator's own address, where the replica subscribes too, so both sides get to
  // see the diff.
  sup->enqueue(trellis::make_message<model::payload::model_update_t>(sup->get_address(), std::move(diff), custom));
}

// -- the fs side's replica ---------------------------------------------------------

void replica_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::thread::supervisor_thread_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("fs::replica", false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    // Linked: the coordinator's end unlinks us, and we follow.
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.discover_name("net::coordinator", coordinator_, true).link();
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    // Updates are published at the coordinator's address, so coordinator_ must have been filled by
    // the discovery above. The model response comes to the replica's own address.
    starter.subscribe_actor(&replica_t::on_model_update, coordinator_);
    starter.subscribe_actor(&replica_t::on_block_update, coordinator_);
    starter.subscribe_actor(&replica_t::on_model_response);
  }
}

void replica_t::on_start() noexcept {
  trellis::thread::supervisor_thread_t::on_start();
  request<model::payload::model_request_t>(coordinator_).send(std::chrono::seconds(30));
}

void replica_t::on_model_response(model_response_t& message) noexcept {
  auto& p = message.payload;
  if (p.error) {
    errors.push_back("model request: " + p.error->message());
    return;
  }
  // The reply is ours alone; its cluster is counted without atomics.
  cluster = std::move(p.result.cluster);
  // Set last, so a thread that sees true knows the cluster is in place.
  holds_cluster = true;
}

void replica_t::on_model_update(model_update_t& message) noexcept {
  ++updates;
  auto& p = message.payload;
  // Noted before the cluster check, so customs also lists updates that came too early to apply.
  customs.push_back(p.custom);
  if (!cluster) {
    errors.push_back("a model update before the replica");
    return;
  }
  if (auto r = p.diff->apply(*cluster); !r)
    errors.push_back("apply: " + r.error().message());
  // The visit is what leads to the load counter below. It runs even when apply failed, so one bad
  // diff can leave two errors.
  if (auto r = p.diff->visit(*this, p.custom); !r)
    errors.push_back("visit: " + r.error().message());
}

void replica_t::on_block_update(block_update_t& message) noexcept {
  ++updates;
  if (!cluster) {
    errors.push_back("a block update before the replica");
    return;
  }
  if (auto r = message.payload.diff->apply(*cluster); !r)
    errors.push_back("apply: " + r.error().message());
}

utils::outcome::result<void> replica_t::operator()(const model::diff::load::load_cluster_t&, void*) {
  ++loads;
  return utils::outcome::success();
}

fs_side_t::fs_side_t(network_t& net) : ctx{new trellis::thread::system_context_thread_t()} {
  replica = ctx->create_supervisor<replica_t>()
                .timeout(std::chrono::seconds(5))
                .registry_address(net.sup->get_registry_address())
                .finish();
  std::promise<void> p;
  done = p.get_future();
  // The promise is fulfilled only after run() returns, which lets the others wait for the thread's
  // end with a deadline; std::thread::join has none.
  thread = std::thread([c = ctx, p = std::move(p)]() mutable {
    c->run();
    p.set_value();
  });
}

fs_side_t::~fs_side_t() {
  if (!thread.joinable())
    return;
  replica->shutdown();
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "the fs thread did not end before the deadline\n");
    std::abort(); // a hang must fail, not stall the run
  }
  thread.join();
}

bool fs_side_t::join(network_t& net) {
  // The network loop has to keep turning here, because the replica ends in answer to the
  // coordinator's messages. On false the thread is still joinable and is left to the destructor.
  auto ended = net.run_until([&] { return done.wait_for(0s) == std::future_status::ready; });
  if (ended)
    thread.join();
  return ended;
}

} // namespace tallowmere::test::coord
