#pragma once
// The controller on the deterministic back end, between stand-ins: a coordinator that applies
// every diff before the controller sees it (as the coordinator does), a session that keeps
// every frame and block request it is handed (and by default reports each frame written at
// once), a hasher proxy that checks blocks at once, and a file actor that can hold block
// writes back or fail them.

#include "net/controller_actor.h"

#include "model/diff/support/diff.h"

#include "hasher/digest.h"
#include "model/diff/aggregate.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/cluster_update.h"
#include "model/diff/peer/update_folder.h"
#include "model/error.h"
#include "model/folder.h"
#include "model/folder_info.h"
#include "proto/bep_support.h"

#include "trellis/test/test_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tallowmere::test::ctl {

using namespace std::chrono_literals;
using namespace model::diff;
using model_update_t = trellis::message_t<model::payload::model_update_t>;
using block_update_t = trellis::message_t<model::payload::block_update_t>;

/// Registers "net::coordinator" and applies every update before anyone else sees it.
class coordinator_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (!plugin.activated())
      return;
    if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity())
      static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name("net::coordinator", address);
    else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
      auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
      starter.subscribe_actor(&coordinator_t::on_model_update);
      starter.subscribe_actor(&coordinator_t::on_block_update);
    }
  }

  model::cluster_ptr_t cluster;
  std::vector<model::diff::cluster_diff_ptr_t> diffs; ///< every model update, in order
  std::vector<void*> customs;
  std::vector<std::string> errors;
  /// Model updates with these positions in `diffs` are refused as a failed apply is: not
  /// applied, the cluster tainted, and still shown to every subscriber.
  std::vector<std::size_t> refuse;

private:
  void on_model_update(model_update_t& message) noexcept {
    diffs.push_back(message.payload.diff);
    customs.push_back(message.payload.custom);
    if (std::find(refuse.begin(), refuse.end(), diffs.size() - 1) != refuse.end()) {
      cluster->mark_tainted();
      return;
    }
    if (auto r = message.payload.diff->apply(*cluster); !r)
      errors.push_back(r.error().message());
  }
  void on_block_update(block_update_t& message) noexcept {
    if (auto r = message.payload.diff->apply(*cluster); !r)
      errors.push_back(r.error().message());
  }
};

/// Plays the peer's session: keeps what the controller sends, in order, and speaks for the peer.
class session_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
      auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
      starter.subscribe_actor(&session_t::on_start_reading);
      starter.subscribe_actor(&session_t::on_transfer);
      starter.subscribe_actor(&session_t::on_termination);
      starter.subscribe_actor(&session_t::on_block_request);
    }
  }

  /// Answers the oldest block request not yet answered: with the bytes, or with an error.
  void answer(const std::string& data) {
    auto request = take();
    reply_to(*request, data);
  }
  template <typename Code> void refuse(const Code& ec) {
    auto request = take();
    reply_with_error(*request, make_error(ec));
  }
  /// Block requests not answered yet, oldest first.
  std::vector<boost::intrusive_ptr<net::message::block_request_t>> block_requests;

  // Like a session, it tells its controller when it ends; the controller waits for that.
  void shutdown_start() noexcept override {
    if (controller)
      send<net::payload::termination_t>(controller, get_shutdown_reason());
    trellis::actor_base_t::shutdown_start();
  }

  template <typename T> void forward(const T& message) {
    send<net::payload::forwarded_message_t>(controller, std::make_unique<T>(message));
  }
  void pop(std::uint32_t size) { send<net::payload::transfer_pop_t>(controller, size); }
  void push(std::uint32_t size) { send<net::payload::transfer_push_t>(controller, size); }
  void terminate(const trellis::extended_error_ptr_t& reason) { send<net::payload::termination_t>(controller, reason); }

  /// The frames of one kind, in order.
  template <typename T> std::vector<const T*> all() const {
    std::vector<const T*> out;
    for (auto& frame : frames)
      if (auto* held = std::get_if<std::unique_ptr<T>>(&frame))
        out.push_back(held->get());
    return out;
  }

  /// What arrived, in order: "start", "stop", "term" and the names of the frames' messages.
  std::vector<std::string> events;
  std::vector<proto::bep_message_t> frames;
  std::vector<std::uint32_t> sizes;
  std::vector<trellis::extended_error_ptr_t> terminations;
  trellis::address_ptr_t controller;
  /// Each frame handed over is reported written at once, as an idle connection would.
  bool auto_pop = true;
  /// Whether the controller asked to be paced, and how often it has told the session to read
  /// on since (not among `events`).
  bool paced = false;
  std::size_t read_on = 0;

private:
  void on_start_reading(net::message::start_reading_t& message) noexcept {
    if (message.payload.start && message.payload.paced && paced && controller == message.payload.controller) {
      ++read_on;
      return;
    }
    controller = message.payload.controller;
    paced = message.payload.paced;
    events.push_back(message.payload.start ? "start" : "stop");
  }
  void on_transfer(net::message::transfer_data_t& message) noexcept {
    auto& data = message.payload.data;
    data.append(message.payload.tail); // one frame, as the connection gets it
    auto parsed = proto::read_bep_frame(std::string_view(data.data(), data.size()));
    if (!parsed || parsed.value().consumed != data.size()) {
      events.push_back("garbled");
      return;
    }
    static constexpr const char* names[] = {"Hello",    "ClusterConfig",    "Index", "IndexUpdate", "Request",
                                            "Response", "DownloadProgress", "Ping",  "Close"};
    events.push_back(names[parsed.value().message.index()]);
    frames.push_back(std::move(parsed.value().message));
    sizes.push_back(static_cast<std::uint32_t>(data.size()));
    if (auto_pop && controller)
      pop(static_cast<std::uint32_t>(data.size()));
  }
  void on_termination(net::message::termination_t& message) noexcept {
    events.push_back("term");
    terminations.push_back(message.payload.ee);
  }
  void on_block_request(net::message::block_request_t& message) noexcept { block_requests.emplace_back(&message); }
  boost::intrusive_ptr<net::message::block_request_t> take() {
    auto request = block_requests.front();
    block_requests.erase(block_requests.begin());
    return request;
  }
};

/// Plays the hasher proxy: checks each block at once, or keeps the checks while `hold` is set.
class validator_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (!plugin.activated())
      return;
    if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity())
      static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name("net::hasher_proxy", address);
    else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
      static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&validator_t::on_validation);
  }

  /// Answers the checks kept back.
  void release() {
    auto kept = std::move(held);
    for (auto& request : kept)
      answer(*request);
  }

  bool hold = false;
  std::vector<boost::intrusive_ptr<hasher::message::validation_request_t>> held;

private:
  void on_validation(hasher::message::validation_request_t& message) noexcept {
    if (hold)
      held.emplace_back(&message);
    else
      answer(message);
  }
  void answer(hasher::message::validation_request_t& message) {
    auto& p = *message.payload.request_payload;
    reply_to(message, hasher::is_valid_block(p.data, p.hash));
  }
};

/// Plays the file actor for block writes: keeps each one (so it is not yet reported) while
/// `hold` is set, and counts a failure on those it is told to fail.
class writer_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (!plugin.activated())
      return;
    if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
      auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
      registry.register_name("fs::actor", address);
      registry.discover_name("net::coordinator", coordinator_, true);
    } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
      static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&writer_t::on_block_update,
                                                                              coordinator_);
    }
  }
  /// Lets go of the writes kept back: each reports its outcome.
  void release() { held.clear(); }

  bool hold = false;
  bool fail = false;
  std::vector<model::diff::block_diff_ptr_t> held;
  std::size_t writes = 0;

private:
  void on_block_update(block_update_t& message) noexcept {
    auto* write = dynamic_cast<const model::diff::modify::block_transaction_t*>(message.payload.diff.get());
    if (!write)
      return;
    ++writes;
    if (fail)
      write->errors.fetch_add(1);
    if (hold)
      held.push_back(message.payload.diff);
  }
  trellis::address_ptr_t coordinator_;
};

proto::Device entry(const std::string& id, std::uint64_t index, std::int64_t max_sequence) {
  proto::Device d;
  d.set_id(id);
  d.set_index_id(index);
  d.set_max_sequence(max_sequence);
  return d;
}

std::string code_of(const trellis::extended_error_ptr_t& error) {
  if (!error)
    return "(none)";
  auto root = error->root();
  return std::string(root->ec.category().name()) + "/" + std::to_string(root->ec.value());
}

struct Controller : ::testing::Test {
  static constexpr std::int32_t block = 128 << 10;
  Controller() {
    apply_ok(modify::update_peer_t(device_record("peer"), digest('P')), *cluster);
    apply_ok(modify::update_peer_t(device_record("other"), digest('T')), *cluster);
    apply_ok(modify::create_folder_t(folder_record("f1", "docs")), *cluster);
    apply_ok(modify::create_folder_t(folder_record("f2", "photos")), *cluster);
    apply_ok(modify::share_folder_t(digest('P'), "f1"), *cluster);
    peer = cluster->get_devices().by_sha256(digest('P'));

    sup = ctx->create_supervisor<trellis::test::supervisor_test_t>().timeout(1s).create_registry().finish();
    coordinator = sup->create_actor<coordinator_t>().timeout(1s).finish();
    coordinator->cluster = cluster;
    writer = sup->create_actor<writer_t>().timeout(1s).finish();
    validator = sup->create_actor<validator_t>().timeout(1s).finish();
    session = sup->create_actor<session_t>().timeout(1s).finish();
    run();
  }
  ~Controller() override {
    if (sup->get_state() != trellis::state_t::shut_down) {
      sup->do_shutdown();
      run();
    }
    EXPECT_EQ(sup->get_state(), trellis::state_t::shut_down);
    EXPECT_TRUE(ctx->errors.empty()) << ctx->errors.front().text;
    EXPECT_TRUE(coordinator->errors.empty()) << coordinator->errors.front();
  }

  void run() { ASSERT_TRUE(trellis::test::run({sup.get()})); }

  template <typename Actor = net::controller_actor_t>
  boost::intrusive_ptr<Actor> start(std::uint32_t tx_limit = 8388608, std::uint32_t max_requested = 16) {
    auto made = sup->create_actor<Actor>()
                    .timeout(1s)
                    .request_pool(16777216)
                    .cluster(cluster)
                    .peer(peer)
                    .peer_addr(session->get_address())
                    .request_timeout(60s)
                    .blocks_max_requested(max_requested)
                    .outgoing_buffer_max(tx_limit)
                    .finish();
    controller = made;
    run();
    return made;
  }
  bool operational() const { return controller && controller->get_state() == trellis::state_t::operational; }
  bool ended() const { return controller && controller->get_state() == trellis::state_t::shut_down; }

  /// A model update from someone else (a scan, a daemon command).
  void update(cluster_diff_ptr_t diff) {
    coordinator->send<model::payload::model_update_t>(coordinator->get_address(), std::move(diff), nullptr);
    run();
  }
  /// A local file as a scan reports it.
  void scanned(const std::string& folder, const std::string& name, std::vector<int> hashes) {
    update(new modify::local_update_t(*cluster, folder, peer_file(name, 0, std::move(hashes))));
  }
  model::folder_info_ptr_t info(const std::string& folder, char device) const {
    return cluster->get_folders().by_id(folder)->get_folder_infos().by_device_id(digest(device));
  }
  std::uint64_t local_index(const std::string& folder = "f1") const { return info(folder, 'L')->get_index(); }
  /// The peer's cluster config for f1: its own index and what it has of ours.
  proto::ClusterConfig peer_config(std::uint64_t our_index, std::int64_t our_max, std::uint64_t its_index = 77,
                                   std::int64_t its_max = 0) const {
    proto::ClusterConfig config;
    auto* folder = config.add_folders();
    folder->set_id("f1");
    folder->set_label("docs");
    *folder->add_devices() = entry(digest('P'), its_index, its_max);
    *folder->add_devices() = entry(digest('L'), our_index, our_max);
    return config;
  }
  /// The peer's cluster config, then its index of f1 with files of those names; files the pull
  /// loop leaves alone (invalid ones) unless `pullable`.
  void peer_has(const std::vector<std::string>& names, bool pullable = true) {
    session->forward(peer_config(local_index(), 0));
    proto::Index index;
    index.set_folder("f1");
    int n = 50;
    for (auto& name : names) {
      auto* file = index.add_files();
      *file = peer_file(name, n - 49, {n});
      ++n;
      file->set_invalid(!pullable);
    }
    session->forward(index);
    run();
  }
  std::vector<std::string> names_of(const std::vector<const proto::IndexUpdate*>& updates) const {
    std::vector<std::string> names;
    for (auto* u : updates)
      for (auto& f : u->files())
        names.push_back(u->folder() + ":" + f.name());
    return names;
  }

  boost::intrusive_ptr<trellis::test::system_context_test_t> ctx{new trellis::test::system_context_test_t()};
  model::cluster_ptr_t cluster = make_cluster();
  model::device_ptr_t peer;
  boost::intrusive_ptr<trellis::test::supervisor_test_t> sup;
  boost::intrusive_ptr<coordinator_t> coordinator;
  boost::intrusive_ptr<session_t> session;
  boost::intrusive_ptr<writer_t> writer;
  boost::intrusive_ptr<validator_t> validator;
  boost::intrusive_ptr<net::controller_actor_t> controller;
};

} // namespace tallowmere::test::ctl
