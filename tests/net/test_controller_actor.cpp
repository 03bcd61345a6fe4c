// The controller on the deterministic back end, between a coordinator stand-in (applies every
// diff before the controller sees it, as the coordinator does) and a session stand-in (keeps
// every frame it is handed, and by default reports each one written at once): the start, the
// exchange of cluster configs and indexes, the index updates and their byte budget, and the
// controller's end.

#include "net/controller_actor.h"

#include "model/diff/support/diff.h"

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

#include <memory>
#include <string>
#include <vector>

namespace tallowmere::test {
namespace {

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
    if (!(plugin.phase & 2))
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

private:
  void on_model_update(model_update_t& message) noexcept {
    diffs.push_back(message.payload.diff);
    customs.push_back(message.payload.custom);
    if (auto r = message.payload.diff->apply(*cluster); !r)
      errors.push_back(r.error().message());
  }
  void on_block_update(block_update_t& message) noexcept {
    if (auto r = message.payload.diff->apply(*cluster); !r)
      errors.push_back(r.error().message());
  }
};

/// An actor that only registers a name: the file actor and the hasher proxy, which this part of
/// the controller never asks anything.
class named_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if ((plugin.phase & 2) && plugin.identity() == trellis::plugin::registry_plugin_t::class_identity())
      static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name(name, address);
  }
  std::string name;
};

/// Plays the peer's session: keeps what the controller sends, in order, and speaks for the peer.
class session_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if ((plugin.phase & 2) && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
      auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
      starter.subscribe_actor(&session_t::on_start_reading);
      starter.subscribe_actor(&session_t::on_transfer);
      starter.subscribe_actor(&session_t::on_termination);
    }
  }

  // Like a session, it tells its controller when it ends; the controller waits for that.
  void shutdown_start() noexcept override {
    if (controller)
      send<net::payload::termination_t>(controller, shutdown_reason);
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

private:
  void on_start_reading(net::message::start_reading_t& message) noexcept {
    controller = message.payload.controller;
    events.push_back(message.payload.start ? "start" : "stop");
  }
  void on_transfer(net::message::transfer_data_t& message) noexcept {
    auto& data = message.payload.data;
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
};

/// Keeps the marks that the pull loop sets, as it would set them.
class marking_controller_t : public net::controller_actor_t {
public:
  using net::controller_actor_t::controller_actor_t;
  void hold(const model::file_info_ptr_t& file) {
    file->mark_synchronizing();
    synchronizing_files_.insert(file);
  }
  void lock(const model::file_info_ptr_t& file) { locked_files_.insert(file); }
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
    for (auto name : {"fs::actor", "net::hasher_proxy"})
      sup->create_actor<named_t>().timeout(1s).finish()->name = name;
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

  template <typename Actor = net::controller_actor_t> boost::intrusive_ptr<Actor> start(std::uint32_t tx_limit = 8388608) {
    auto made = sup->create_actor<Actor>()
                    .timeout(1s)
                    .request_pool(16777216)
                    .cluster(cluster)
                    .peer(peer)
                    .peer_addr(session->get_address())
                    .request_timeout(60s)
                    .blocks_max_requested(16)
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
  boost::intrusive_ptr<net::controller_actor_t> controller;
};

TEST_F(Controller, StartsReadingBeforeItSendsItsClusterConfig) {
  start();
  ASSERT_TRUE(operational());
  EXPECT_EQ(controller->get_identity(), "controller/" + std::string(peer->device_id().get_short()));
  ASSERT_EQ(session->events, (std::vector<std::string>{"start", "ClusterConfig"}));
  EXPECT_EQ(session->controller, controller->get_address());
  auto sent = session->all<proto::ClusterConfig>();
  auto expected = cluster->generate(*peer);
  EXPECT_EQ(sent[0]->SerializeAsString(), expected.SerializeAsString());
  ASSERT_EQ(sent[0]->folders_size(), 1); // f2 is not shared with the peer
  EXPECT_EQ(sent[0]->folders(0).id(), "f1");
}

TEST_F(Controller, PeerClusterConfigBringsInitialIndexThenMissingFiles) {
  struct case_t {
    const char* name;
    bool same_index;     ///< the peer reports our current index id
    std::int64_t seen;   ///< the highest of our sequences the peer has
    bool index;          ///< an empty Index rebuilds the peer's view first
    std::vector<std::string> files;
  } cases[] = {
      {"another index: rebuilt from the start", false, 2, true, {"f1:a", "f1:b", "f1:c"}},
      {"our index, nothing seen", true, 0, true, {"f1:a", "f1:b", "f1:c"}},
      {"our index up to the first file", true, 1, false, {"f1:b", "f1:c"}},
      {"our index, everything seen", true, 3, false, {}},
  };
  scanned("f1", "a", {1});
  scanned("f1", "b", {2, 3});
  scanned("f1", "c", {4});
  scanned("f2", "unshared", {5});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    session->events.clear();
    session->frames.clear();
    session->forward(peer_config(c.same_index ? local_index() : local_index() + 1, c.seen));
    run();
    auto remote = peer->get_remote_folder_infos().by_folder_id("f1");
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->get_max_sequence(), c.seen);
    std::vector<std::string> expected;
    if (c.index)
      expected.push_back("Index");
    if (!c.files.empty())
      expected.push_back("IndexUpdate");
    EXPECT_EQ(session->events, expected);
    if (c.index) {
      auto indexes = session->all<proto::Index>();
      EXPECT_EQ(indexes[0]->folder(), "f1");
      EXPECT_EQ(indexes[0]->files_size(), 0);
    }
    auto updates = session->all<proto::IndexUpdate>();
    EXPECT_EQ(names_of(updates), c.files);
    for (auto* u : updates) // lowest sequence first, with the blocks
      for (int i = 0; i < u->files_size(); ++i) {
        EXPECT_GT(u->files(i).blocks_size(), 0);
        if (i > 0) {
          EXPECT_LT(u->files(i - 1).sequence(), u->files(i).sequence());
        }
      }
    EXPECT_EQ(coordinator->customs.back(), controller.get());
    controller->do_shutdown();
    session->terminate({});
    run();
    ASSERT_TRUE(ended());
  }
}

TEST_F(Controller, PeerIndexesBecomeItsFilesInTheModel) {
  start();
  peer_has({"x", "y"});
  auto files = info("f1", 'P');
  EXPECT_EQ(files->get_file_infos().size(), 2u);
  ASSERT_TRUE(files->get_file_infos().by_name("y"));
  EXPECT_EQ(files->get_file_infos().by_name("y")->get_blocks_count(), 1u);

  proto::IndexUpdate update;
  update.set_folder("f1");
  *update.add_files() = peer_file("z", 3, {14});
  session->forward(update);
  run();
  EXPECT_EQ(files->get_file_infos().size(), 3u);
  EXPECT_TRUE(operational());
  // Every diff of the peer's messages was sent by this controller.
  for (auto* custom : coordinator->customs)
    EXPECT_EQ(custom, controller.get());
}

TEST_F(Controller, RejectedIndexEndsControllerAndSessionBeforeAnyDiff) {
  struct case_t {
    const char* name;
    std::string folder;
    proto::FileInfo file;
    model::error_code_t code;
  };
  auto escaping = peer_file("../outside", 1, {21});
  auto short_hash = peer_file("short", 1, {22});
  short_hash.mutable_blocks(0)->set_hash("abc");
  auto wrong_size = peer_file("size", 1, {23});
  wrong_size.set_size(wrong_size.size() + 1);
  const case_t cases[] = {
      {"a name outside the folder", "f1", escaping, model::error_code_t::file_info_deserialization_failure},
      {"a block hash of 3 bytes", "f1", short_hash, model::error_code_t::invalid_block_key_length},
      {"a size the blocks do not add up to", "f1", wrong_size, model::error_code_t::invalid_block_size},
      {"a folder not shared with the peer", "f2", peer_file("fine", 1, {24}), model::error_code_t::folder_is_not_shared},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    session->terminations.clear();
    auto diffs = coordinator->diffs.size();
    proto::IndexUpdate update;
    update.set_folder(c.folder);
    *update.add_files() = c.file;
    session->forward(update);
    run();
    EXPECT_EQ(coordinator->diffs.size(), diffs); // nothing reached the model
    EXPECT_FALSE(cluster->is_tainted());
    ASSERT_EQ(session->terminations.size(), 1u); // the session is told to end
    EXPECT_EQ(code_of(session->terminations[0]), std::string("model error/") + std::to_string(int(c.code)));
    EXPECT_FALSE(ended()); // until the session has ended too
    session->terminate(session->terminations[0]);
    run();
    ASSERT_TRUE(ended());
    EXPECT_EQ(code_of(controller->get_shutdown_reason()), code_of(session->terminations[0]));
  }
  EXPECT_EQ(info("f1", 'P')->get_file_infos().size(), 0u);
  EXPECT_EQ(sup->get_state(), trellis::state_t::operational);
}

TEST_F(Controller, ReactsOnlyToItsOwnPeersConfigAndShares) {
  start();
  session->events.clear();
  // The same kind of diff from another controller's peer sends no Index from this one.
  apply_ok(modify::share_folder_t(digest('T'), "f1"), *cluster);
  auto other = cluster->get_devices().by_sha256(digest('T'));
  proto::ClusterConfig theirs;
  auto* folder = theirs.add_folders();
  folder->set_id("f1");
  *folder->add_devices() = entry(digest('L'), 0, 0);
  coordinator->send<model::payload::model_update_t>(coordinator->get_address(),
                                                    cluster->process(theirs, *other).value(), &theirs);
  run();
  EXPECT_TRUE(session->events.empty());

  // Sharing with another device changes nothing here; sharing with the peer sends a whole new
  // cluster config.
  update(new modify::share_folder_t(digest('T'), "f2"));
  EXPECT_TRUE(session->events.empty());
  update(new modify::share_folder_t(digest('P'), "f2"));
  ASSERT_EQ(session->events, (std::vector<std::string>{"ClusterConfig"}));
  auto config = session->all<proto::ClusterConfig>().back();
  ASSERT_EQ(config->folders_size(), 2);
  EXPECT_EQ(config->SerializeAsString(), cluster->generate(*peer).SerializeAsString());
}

TEST_F(Controller, ChangedAndFinishedLocalFilesGoOutAsUpdates) {
  start();
  session->forward(peer_config(local_index(), 0));
  run();
  session->events.clear();
  scanned("f1", "new", {31});
  scanned("f2", "unshared", {32});
  ASSERT_EQ(session->events, (std::vector<std::string>{"IndexUpdate"}));
  EXPECT_EQ(names_of(session->all<proto::IndexUpdate>()), (std::vector<std::string>{"f1:new"}));

  // A finished download is announced like a scanned change.
  session->events.clear();
  session->frames.clear();
  auto file = info("f1", 'L')->get_file_infos().by_name("new");
  update(new modify::finish_file_ack_t(*file));
  EXPECT_EQ(names_of(session->all<proto::IndexUpdate>()), (std::vector<std::string>{"f1:new"}));
}

TEST_F(Controller, IndexUpdatesKeepWithinTheBytesQueuedInTheSession) {
  scanned("f1", "a", {1});
  scanned("f1", "b", {2});
  scanned("f1", "c", {3});
  // One byte of room: exactly one file per batch, and the next batch only after a write.
  session->auto_pop = false;
  start(1);
  ASSERT_EQ(session->sizes.size(), 1u); // the cluster config, still queued
  session->forward(peer_config(local_index(), 0));
  run();
  EXPECT_EQ(session->all<proto::Index>().size(), 1u); // initial indexes have no budget
  EXPECT_TRUE(session->all<proto::IndexUpdate>().empty());

  std::uint32_t queued = 0;
  for (auto s : session->sizes)
    queued += s;
  EXPECT_EQ(controller->get_tx_size(), queued);
  // A write brings the count below the limit only once everything is written.
  session->pop(session->sizes[0]);
  run();
  EXPECT_TRUE(session->all<proto::IndexUpdate>().empty());
  session->pop(session->sizes[1]);
  run();
  EXPECT_EQ(names_of(session->all<proto::IndexUpdate>()), (std::vector<std::string>{"f1:a"}));
  // The session's own frames count as well.
  session->push(100);
  session->pop(session->sizes.back());
  run();
  EXPECT_EQ(session->all<proto::IndexUpdate>().size(), 1u);
  session->pop(100);
  run();
  EXPECT_EQ(names_of(session->all<proto::IndexUpdate>()), (std::vector<std::string>{"f1:a", "f1:b"}));
  // A write the controller did not count (the Hello, queued before it existed) stops nothing.
  session->pop(100000);
  run();
  EXPECT_EQ(controller->get_tx_size(), session->sizes.back());
  EXPECT_EQ(names_of(session->all<proto::IndexUpdate>()), (std::vector<std::string>{"f1:a", "f1:b", "f1:c"}));
}

TEST_F(Controller, OneIndexUpdatePerFolderInTheOrderFoldersComeUp) {
  apply_ok(modify::share_folder_t(digest('P'), "f2"), *cluster);
  start();
  auto config = peer_config(local_index(), 0);
  auto* second = config.add_folders();
  second->set_id("f2");
  *second->add_devices() = entry(digest('P'), 5, 0);
  *second->add_devices() = entry(digest('L'), local_index("f2"), 0);
  session->forward(config);
  run();
  session->events.clear();
  session->frames.clear();
  // Held back until everything is scanned, then sent in one run.
  session->auto_pop = false;
  session->push(8388608);
  run();
  scanned("f2", "p1", {41});
  scanned("f1", "d1", {42});
  scanned("f2", "p2", {43});
  EXPECT_TRUE(session->events.empty());
  session->pop(8388608);
  run();
  // Lowest sequence first; sequences count per folder, so f1's first file ties with f2's and
  // f1 comes up first.
  auto updates = session->all<proto::IndexUpdate>();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(names_of(updates), (std::vector<std::string>{"f1:d1", "f2:p1", "f2:p2"}));
}

TEST_F(Controller, OtherMessagesEndNothing) {
  start();
  proto::Request request;
  request.set_folder("f1");
  request.set_name("a");
  session->forward(request);
  proto::DownloadProgress progress;
  progress.set_folder("f1");
  session->forward(progress);
  run();
  EXPECT_TRUE(operational());
  EXPECT_TRUE(session->terminations.empty());
}

TEST_F(Controller, SessionEndingFirstGetsNothingBack) {
  auto marking = start<marking_controller_t>();
  peer_has({"x", "y"}, false);
  auto x = info("f1", 'P')->get_file_infos().by_name("x");
  auto y = info("f1", 'P')->get_file_infos().by_name("y");
  apply_ok(modify::lock_file_t(*x, true), *cluster);
  marking->lock(x);
  marking->hold(y);
  session->events.clear();
  auto diffs = coordinator->diffs.size();

  session->terminate(trellis::make_error("peer closed", trellis::make_error_code(trellis::shutdown_code_t::normal_shutdown)));
  run();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(session->events.empty()); // no termination back, and no frame after it
  EXPECT_EQ(code_of(controller->get_shutdown_reason()), "trellis_shutdown/0");
  // The locked file is unlocked through the model; the synchronizing mark is cleared.
  ASSERT_EQ(coordinator->diffs.size(), diffs + 1);
  auto* unlocks = dynamic_cast<const aggregate_t*>(coordinator->diffs.back().get());
  ASSERT_TRUE(unlocks);
  ASSERT_EQ(unlocks->diffs.size(), 1u);
  EXPECT_FALSE(x->is_locked());
  EXPECT_FALSE(y->is_synchronizing());
}

TEST_F(Controller, SynchronizingMarksAreClearedWithoutLockedFiles) {
  auto marking = start<marking_controller_t>();
  peer_has({"x"}, false);
  auto x = info("f1", 'P')->get_file_infos().by_name("x");
  marking->hold(x);
  auto diffs = coordinator->diffs.size();
  controller->do_shutdown();
  run();
  // Still waiting for its session.
  EXPECT_EQ(controller->get_state(), trellis::state_t::shutting_down);
  ASSERT_EQ(session->terminations.size(), 1u);
  // A message arriving meanwhile is dropped.
  proto::IndexUpdate late;
  late.set_folder("f1");
  *late.add_files() = peer_file("late", 2, {62});
  session->forward(late);
  run();
  EXPECT_EQ(coordinator->diffs.size(), diffs);

  session->terminate(session->terminations[0]);
  run();
  ASSERT_TRUE(ended());
  EXPECT_FALSE(x->is_synchronizing());
  EXPECT_EQ(coordinator->diffs.size(), diffs); // nothing to unlock, nothing sent
  EXPECT_FALSE(info("f1", 'P')->get_file_infos().by_name("late"));
}

} // namespace
} // namespace tallowmere::test
