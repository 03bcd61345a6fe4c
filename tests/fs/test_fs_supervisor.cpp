// The fs supervisor on its own thread against a coordinator stand-in on a network thread: its
// replica kept in step while model and block updates interleave, the model request answered
// late or with an error, requests for the model from its own thread, the children and launch
// callbacks it starts, and what ends it.

#include "fs/fs_supervisor.h"

#include "fs/scan_actor.h"
#include "fs/support/file_actor_rig.h"
#include "fs/utils.h"
#include "fs/support/scan_actors.h"
#include "fs/support/scan_model.h"
#include "model/diff/modify/block_diffs.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/modify/update_contact.h"
#include "model/diff/peer/update_folder.h"
#include "model/diff/support/diff.h"
#include "model/device.h"
#include "model/folder.h"
#include "model/folder_info.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tallowmere::test::scan {
namespace {

using namespace std::chrono_literals;
namespace modify = model::diff::modify;
constexpr std::uint32_t seed = 9;

/// Asks the fs supervisor for the model while it initialises, and again once answered.
class asker_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
      static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&asker_t::on_model);
      ask();
    }
  }
  void ask() { request<model::payload::model_request_t>(supervisor->get_address()).send(30s); }
  void on_model(trellis::response_message_t<model::payload::model_request_t>& response) noexcept {
    answers.push_back(response.payload.error ? model::cluster_ptr_t{} : response.payload.result.cluster);
    if (answers.size() == 1)
      ask();
  }
  std::vector<model::cluster_ptr_t> answers; ///< read after the fs thread ended
};

/// What the program entry's callback creates: an actor that asks "fs::scanner" for a scan.
struct governor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  std::string folder;
};
template <typename Actor> class governor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;
  builder_t&& folder(std::string value) && {
    this->config.folder = std::move(value);
    return std::move(this->self());
  }
};
class governor_t : public trellis::actor_base_t {
public:
  using config_t = governor_config_t;
  template <typename Actor> using config_builder_t = governor_config_builder_t<Actor>;
  explicit governor_t(config_t& config) : trellis::actor_base_t(config), folder_{config.folder} {}
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == trellis::plugin::registry_plugin_t::class_identity())
      static_cast<trellis::plugin::registry_plugin_t&>(plugin).discover_name("fs::scanner", scanner_, true);
  }
  void on_start() noexcept override {
    trellis::actor_base_t::on_start();
    send<fs::payload::scan_folder_t>(scanner_, folder_);
  }

private:
  std::string folder_;
  trellis::address_ptr_t scanner_;
};

/// Stops whatever is registered as "fs::actor" the way its supervisor stops a child: normally.
class stopper_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  struct go_t {};
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
      auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
      starter.subscribe_actor(&stopper_t::on_go);
      starter.subscribe_actor(&stopper_t::on_found);
    }
  }
  /// From any thread.
  void go() { supervisor->enqueue(trellis::make_message<go_t>(address)); }

private:
  void on_go(trellis::message_t<go_t>&) noexcept {
    request<trellis::payload::discovery_request_t>(supervisor->get_registry_address(), std::string("fs::actor"))
        .send(5s);
  }
  void on_found(trellis::response_message_t<trellis::payload::discovery_request_t>& response) noexcept {
    if (response.payload.error)
      return;
    auto normal = make_error(trellis::make_error_code(trellis::shutdown_code_t::normal_shutdown));
    send<trellis::payload::shutdown_trigger_t>(supervisor->get_address(), response.payload.result.service_address,
                                               normal);
  }
};

/// What the block transactions counted when they reported: file name and block -> errors.
struct outcomes_t {
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint32_t>, int> errors;

  /// Records the outcome only: the test sends the acknowledgement, from its own replica.
  static modify::dispose_callback_t recorder(std::shared_ptr<outcomes_t> box) {
    return [box](modify::block_transaction_t& t) {
      std::lock_guard lock(box->mutex);
      box->errors[{t.file_name, t.block_index}] = t.errors.load();
    };
  }
  /// -1 while the transaction has not reported.
  int of(const std::string& name, std::uint32_t index) {
    std::lock_guard lock(mutex);
    auto it = errors.find({name, index});
    return it == errors.end() ? -1 : it->second;
  }
};

/// Holds the network thread in the coordinator's apply until released: what is posted behind it
/// waits there, and reaches the fs side only after that.
struct hold_t final : model::diff::cluster_diff_t {
  hold_t(const model::cluster_t* at_, std::shared_future<void> until_) : at{at_}, until{std::move(until_)} {}
  utils::outcome::result<void> apply_impl(model::cluster_t& cluster) const override {
    if (&cluster == at)
      until.wait_for(60s);
    return utils::outcome::success();
  }
  const model::cluster_t* at;
  std::shared_future<void> until;
};

struct rig_t {
  std::shared_ptr<hasher_test::journal_sink_t> journal = install_journal();
  temp_dir_t dir;
  model::cluster_ptr_t builder = make_cluster(seed); ///< the test's own replica, to make diffs
  network_t network{0, make_cluster(seed), [] { return make_cluster(seed); }};
  hasher_test::thread_loop_t fs_loop;
  boost::intrusive_ptr<fs::fs_supervisor_t> fs_sup;
  model::cluster_ptr_t replica;   ///< from the launch callback; read once the fs thread ended
  std::vector<int> callbacks;     ///< their order of calls; likewise
  std::atomic<bool> launched{false};

  explicit rig_t(trellis::duration_t timeout = 5s, std::uint32_t hasher_threads = 3) {
    fs_loop.ctx.reset(new plain_permissions_context_t()); // root obeys permissions there
    fs_sup = fs_loop.ctx->create_supervisor<fs::fs_supervisor_t>()
                 .timeout(timeout)
                 .registry_address(network.registry())
                 .fs_config(config::fs_config_t{86400000, 128})
                 .hasher_threads(hasher_threads)
                 .finish();
    fs_sup->add_launcher([this](model::cluster_ptr_t& cluster) {
      replica = cluster;
      callbacks.push_back(1);
    });
    fs_sup->add_launcher([this](model::cluster_ptr_t&) {
      callbacks.push_back(2);
      launched = true;
    });
  }
  ~rig_t() { stop(); }
  void start() {
    network.start();
    fs_loop.start();
  }
  void stop() {
    network.stop();
    fs_loop.join();
  }
  coordinator_t& coordinator() { return *network.coordinator; }
  /// Applies to the test's replica, then hands the diff to the coordinator.
  template <typename Diff> void post(Diff* raw) { post(boost::intrusive_ptr<Diff>(raw)); }
  template <typename Diff> void post(boost::intrusive_ptr<Diff> diff) {
    auto r = diff->apply(*builder);
    ASSERT_TRUE(r) << r.error().message();
    coordinator().post(std::move(diff));
  }
  model::file_info_ptr_t file(const std::string& device, std::string_view name) const {
    return builder->get_folders().by_id("f")->get_folder_infos().by_device_id(device)->get_file_infos().by_name(name);
  }
  bool ended() { return fs_loop.done.wait_for(30s) == std::future_status::ready; }
};

TEST(FsSupervisor, TheReplicaFollowsInterleavedModelAndBlockUpdates) {
  rig_t rig;
  rig.start();
  ASSERT_TRUE(hasher_test::wait_for([&] { return rig.launched.load(); }));

  auto folder = folder_record("f");
  folder.set_path((rig.dir.path / "f").string());
  rig.post(new modify::update_peer_t(device_record("p"), digest('P')));
  rig.post(new modify::create_folder_t(folder));
  rig.post(new modify::share_folder_t(digest('P'), "f"));
  auto peer = rig.builder->get_devices().by_sha256(digest('P'));
  proto::IndexUpdate index;
  index.set_folder("f");
  *index.add_files() = peer_file("a.bin", 1, {1, 2, 3}, 1000);
  *index.add_files() = peer_file("b.bin", 2, {4, 5});
  rig.post(model::diff::peer::update_folder_t::create(*rig.builder, *peer, index).value());
  rig.post(new modify::clone_file_t(*rig.file(digest('P'), "a.bin")));
  auto a = rig.file(digest('L'), "a.bin");
  rig.post(new modify::block_ack_t(modify::blocks_availability_t(*a, 0))); // a block update between two model updates
  rig.post(new modify::lock_file_t(*a, true));
  rig.post(new modify::block_ack_t(modify::blocks_availability_t(*a, 1)));
  rig.post(new modify::clone_file_t(*rig.file(digest('P'), "b.bin")));
  rig.post(new modify::block_ack_t(modify::blocks_availability_t(*a, 2)));
  rig.post(new modify::local_update_t(*rig.builder, "f", file_record("c.txt", "content", 1'650'000'000)));
  // applied by the coordinator alone
  rig.coordinator().post(model::diff::contact_diff_ptr_t(
      new modify::update_contact_t(*rig.builder, peer->device_id(), {*utils::parse("tcp://192.0.2.1:22000")})));
  ASSERT_TRUE(hasher_test::wait_for([&] { return rig.coordinator().updates().size() == 12; }));
  rig.stop(); // what the coordinator relayed reaches the fs side before its unlink request

  ASSERT_TRUE(rig.replica);
  EXPECT_EQ(snapshot(*rig.replica), snapshot(*rig.builder));
  auto local_a = rig.replica->get_folders().by_id("f")->get_folder_infos().by_device_id(digest('L'))->get_file_infos().by_name("a.bin");
  ASSERT_TRUE(local_a);
  EXPECT_TRUE(local_a->is_locally_complete());
  EXPECT_TRUE(local_a->is_locked());
  EXPECT_EQ(rig.coordinator().apply_failures(), 0u);
  // the coordinator holds the contact, the replica does not
  auto& coordinator = *rig.coordinator().get_cluster();
  EXPECT_EQ(coordinator.get_devices().by_sha256(digest('P'))->get_uris().size(), 1u);
  EXPECT_TRUE(rig.replica->get_devices().by_sha256(digest('P'))->get_uris().empty());
  EXPECT_EQ(rig.journal->count("fs::supervisor, on_block_update for a.bin"), 3u);
  EXPECT_EQ(rig.journal->count("fs::supervisor, on_model_update"), 8u);
}

TEST(FsSupervisor, ADelayedModelRequestIsAnsweredWithTheReplica) {
  rig_t rig;
  rig.coordinator().set_answer(coordinator_t::answer_t::hold);
  auto asker = rig.fs_sup->create_actor<asker_t>().timeout(5s).finish();
  rig.start();
  ASSERT_TRUE(hasher_test::wait_for([&] { return rig.journal->contains("fs::supervisor, no cluster, delaying response"); }));
  ASSERT_TRUE(hasher_test::wait_for([&] { return rig.coordinator().model_requests() == 1; }));
  EXPECT_FALSE(rig.launched.load());
  rig.coordinator().release();
  ASSERT_TRUE(hasher_test::wait_for([&] { return rig.journal->contains("fs::supervisor, already have cluster, share it"); }));
  rig.stop();
  ASSERT_EQ(asker->answers.size(), 2u);
  ASSERT_TRUE(rig.replica);
  EXPECT_EQ(asker->answers[0], rig.replica);
  EXPECT_EQ(asker->answers[1], rig.replica);
  EXPECT_EQ(rig.coordinator().model_requests(), 1u);
}

TEST(FsSupervisor, LaunchesTheScanActorAndTheCallbacksInOrder) {
  rig_t rig;
  bfs::create_directories(rig.dir.path / "f");
  write_file(rig.dir.path / "f" / "empty", "");
  auto folder = folder_record("f");
  folder.set_path((rig.dir.path / "f").string());
  // the load, relayed after the answer: posted before the governor asks for the scanner, so
  // the replica holds the folder before the scan starts
  rig.fs_sup->add_launcher([&](model::cluster_ptr_t&) {
    rig.post(new modify::create_folder_t(folder));
    rig.fs_sup->create_actor<governor_t>().timeout(5s).folder("f").finish();
  });
  rig.start();
  ASSERT_TRUE(hasher_test::wait_for([&] { return !rig.coordinator().completed().empty(); }));
  rig.stop();

  EXPECT_EQ(rig.callbacks, (std::vector<int>{1, 2}));
  auto& scanner = rig.fs_sup->get_scan_actor();
  ASSERT_TRUE(scanner);
  EXPECT_EQ(scanner->get_init_timeout(), 4500ms);
  EXPECT_EQ(scanner->get_shutdown_timeout(), 4500ms);
  EXPECT_EQ(scanner->get_requested_hashes_limit(), 6u);
  EXPECT_EQ(rig.coordinator().completed(), (std::vector<std::string>{"f"}));
  auto updates = rig.coordinator().updates();
  ASSERT_EQ(updates.size(), 2u); // the folder, and the scan's new empty file
  EXPECT_EQ(updates[1].kind, "local_update");
  EXPECT_EQ(updates[1].name, "empty");
  EXPECT_TRUE(rig.journal->contains("fs::supervisor, on_start"));
}

TEST(FsSupervisor, WithoutAModelNothingIsLaunched) {
  struct failure_case_t {
    const char* name;
    coordinator_t::answer_t answer;
    const char* reason;
  };
  const failure_case_t cases[] = {
      {"an error answer", coordinator_t::answer_t::with_error, "onnection refused"},
      {"no answer within the time-out", coordinator_t::answer_t::hold, "request timeout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t rig(500ms);
    rig.coordinator().set_answer(c.answer);
    rig.start();
    ASSERT_TRUE(rig.ended()); // the fs side ends on its own
    EXPECT_TRUE(rig.journal->contains("fs::supervisor, cannot get model: "));
    EXPECT_TRUE(rig.journal->contains(c.reason));
    rig.stop();
    EXPECT_FALSE(rig.fs_sup->get_scan_actor());
    EXPECT_TRUE(rig.callbacks.empty());
    EXPECT_FALSE(rig.replica);
  }
}

TEST(FsSupervisor, AnUpdateBeforeTheModelEndsItWithAnError) {
  rig_t rig;
  rig.coordinator().set_answer(coordinator_t::answer_t::hold);
  rig.start();
  // the request follows the subscriptions: once it is in, updates reach the fs side
  ASSERT_TRUE(hasher_test::wait_for([&] { return rig.coordinator().model_requests() == 1; }));
  rig.post(new modify::create_folder_t(folder_record("f")));
  ASSERT_TRUE(hasher_test::wait_for([&] { return rig.journal->contains("an update arrived before the model"); }));
  rig.coordinator().release(); // the answer comes while it ends: nothing is launched
  ASSERT_TRUE(rig.ended());
  rig.stop();
  EXPECT_FALSE(rig.fs_sup->get_scan_actor());
  EXPECT_TRUE(rig.callbacks.empty());
}

TEST(FsSupervisor, AnUpdateThatFailsOnTheReplicaEndsIt) {
  rig_t rig;
  rig.start();
  // at once: the scan actor may still be initialising when the fs side ends
  ASSERT_TRUE(hasher_test::wait_for([&] { return rig.launched.load(); }));
  auto folder = folder_record("f");
  folder.set_path((rig.dir.path / "f").string());
  rig.post(new modify::create_folder_t(folder));
  proto::FileInfo bad;
  bad.set_name("../outside"); // refused by the model when applied
  rig.coordinator().post(model::diff::cluster_diff_ptr_t(new modify::local_update_t(*rig.builder, "f", bad)));
  ASSERT_TRUE(rig.ended());
  EXPECT_TRUE(rig.journal->contains("fs::supervisor, cannot apply the update to the replica"));
  rig.stop();
  ASSERT_TRUE(rig.replica);
  EXPECT_TRUE(rig.replica->is_tainted());
}

TEST(FsSupervisor, TheFileActorIsMadeAgainAfterAWriteErrorNotAfterANormalStop) {
  rig_t rig;
  boost::intrusive_ptr<stopper_t> stopper;
  rig.fs_sup->add_launcher([&](model::cluster_ptr_t&) { stopper = rig.fs_sup->create_actor<stopper_t>().timeout(5s).finish(); });
  auto starts = [&] { return rig.journal->count("fs::file_actor, on_start"); };
  rig.start();
  ASSERT_TRUE(hasher_test::wait_for([&] { return starts() == 1; }));

  // a download into a folder that cannot be written: making its temporary fails
  auto folder = folder_record("f");
  folder.set_path((rig.dir.path / "f").string());
  bfs::create_directories(rig.dir.path / "f");
  bfs::permissions(rig.dir.path / "f", bfs::perms(0555));
  rig.post(new modify::update_peer_t(device_record("p"), digest('P')));
  rig.post(new modify::create_folder_t(folder));
  rig.post(new modify::share_folder_t(digest('P'), "f"));
  proto::IndexUpdate index;
  index.set_folder("f");
  *index.add_files() = peer_file("a.bin", 1, {1, 2});
  auto peer = rig.builder->get_devices().by_sha256(digest('P'));
  rig.post(model::diff::peer::update_folder_t::create(*rig.builder, *peer, index).value());
  auto failed_at = std::chrono::steady_clock::now();
  rig.post(new modify::clone_file_t(*rig.file(digest('P'), "a.bin")));
  ASSERT_TRUE(hasher_test::wait_for([&] { return starts() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 1s); // a second later
  EXPECT_TRUE(rig.journal->contains("fs::file_actor, cannot open file"));

  // stopped normally: not made again
  stopper->go();
  ASSERT_TRUE(hasher_test::wait_for([&] { return rig.journal->count("fs::file_actor, shutdown_start") == 2; }));
  std::this_thread::sleep_for(1500ms); // past the restart period: a respawn would have come
  EXPECT_EQ(starts(), 2u);
  // with no file actor to come, a block is still never acknowledged as written
  auto outcomes = std::make_shared<outcomes_t>();
  rig.post(new modify::append_block_t(*rig.file(digest('P'), "a.bin"), 0, std::string(128 << 10, 'a'),
                                      outcomes_t::recorder(outcomes)));
  ASSERT_TRUE(hasher_test::wait_for([&] { return outcomes->of("a.bin", 0) >= 0; }));
  EXPECT_EQ(outcomes->of("a.bin", 0), 1);
  rig.stop();
  EXPECT_EQ(starts(), 2u);
}

// A peer's "x" then "x/y" stops the file actor. What reaches the fs side in the second until the
// next one runs is never reported done without being on disk: block transactions are rejected,
// and the next file actor makes the directory, link and empty file and removes the deleted
// file, finishes the download whose blocks were all written, and does not finish one whose file
// changed meanwhile.
TEST(FsSupervisor, NothingIsReportedDoneThatNoFileActorDid) {
  namespace fa = file_actor;
  rig_t rig;
  auto outcomes = std::make_shared<outcomes_t>();
  auto starts = [&] { return rig.journal->count("fs::file_actor, on_start"); };
  rig.start();
  ASSERT_TRUE(hasher_test::wait_for([&] { return starts() == 1; }));
  auto root = rig.dir.path / "f";
  bfs::create_directories(root);
  auto folder = folder_record("f");
  folder.set_path(root.string());
  rig.post(new modify::update_peer_t(device_record("p"), digest('P')));
  rig.post(new modify::create_folder_t(folder));
  rig.post(new modify::share_folder_t(digest('P'), "f"));
  auto peer = rig.builder->get_devices().by_sha256(digest('P'));
  auto index = [&](std::vector<proto::FileInfo> files) {
    proto::IndexUpdate update;
    update.set_folder("f");
    for (auto& f : files)
      *update.add_files() = std::move(f);
    rig.post(model::diff::peer::update_folder_t::create(*rig.builder, *peer, update).value());
  };
  auto clone = [&](std::string_view name) { rig.post(new modify::clone_file_t(*rig.file(digest('P'), name))); };
  auto append = [&](std::string_view name, std::uint32_t i) {
    rig.post(new modify::append_block_t(*rig.file(digest('P'), name), i, fa::block_data(name[0], i),
                                        outcomes_t::recorder(outcomes)));
  };
  auto gone_v2 = fa::peer_entry("gone", proto::FILE, {}, true);
  gone_v2.set_sequence(2);
  gone_v2.mutable_version()->mutable_counters(0)->set_value(2);

  index({fa::peer_file("done.bin", 2), fa::peer_file("moved.bin", 2), fa::peer_file("late.bin", 1),
         fa::peer_file("copy.bin", 1, 0, 'd'), fa::peer_entry("gone", proto::FILE), fa::peer_entry("x", proto::FILE),
         fa::peer_entry("x/y", proto::FILE), fa::peer_entry("dir", proto::DIRECTORY),
         fa::peer_entry("link", proto::SYMLINK, "dir"), fa::peer_entry("empty", proto::FILE)});
  for (auto name : {"done.bin", "moved.bin", "late.bin", "copy.bin", "gone"})
    clone(name);
  // two downloads with every block written and acknowledged, as a controller would
  for (auto name : {"done.bin", "moved.bin"})
    for (std::uint32_t i = 0; i < 2; ++i) {
      append(name, i);
      ASSERT_TRUE(hasher_test::wait_for([&] { return outcomes->of(name, i) == 0; }));
      rig.post(new modify::block_ack_t(modify::blocks_availability_t(*rig.file(digest('L'), name), i)));
    }
  ASSERT_TRUE(hasher_test::wait_for([&] { return bfs::exists(root / "gone"); }));

  // the stop, with the network held behind it: what follows reaches the fs side only after the
  // file actor stopped, and before the next one can subscribe
  std::promise<void> release;
  clone("x");
  clone("x/y");
  rig.coordinator().post(model::diff::cluster_diff_ptr_t(
      new hold_t(rig.coordinator().get_cluster().get(), release.get_future().share())));
  append("late.bin", 0);
  rig.post(new modify::clone_block_t(
      model::file_block_t{rig.file(digest('P'), "copy.bin")->get_block(0).get(), rig.file(digest('P'), "copy.bin").get(), 0,
                          false},
      outcomes_t::recorder(outcomes)));
  rig.post(new modify::finish_file_t(*rig.file(digest('L'), "done.bin")));
  rig.post(new modify::finish_file_t(*rig.file(digest('L'), "moved.bin")));
  index({fa::peer_file("moved.bin", 2, 0, 'n', 2), gone_v2});
  clone("moved.bin"); // its new version, of other blocks
  for (auto name : {"dir", "link", "empty", "gone"})
    clone(name);
  ASSERT_TRUE(hasher_test::wait_for([&] { return rig.journal->count("fs::file_actor, shutdown_start") == 1; }));
  release.set_value();

  ASSERT_TRUE(hasher_test::wait_for([&] { return outcomes->of("late.bin", 0) >= 0 && outcomes->of("copy.bin", 0) >= 0; }));
  EXPECT_GE(outcomes->of("late.bin", 0), 1);
  EXPECT_GE(outcomes->of("copy.bin", 0), 1);
  ASSERT_TRUE(hasher_test::wait_for([&] { return starts() == 2; }));
  ASSERT_TRUE(hasher_test::wait_for([&] { return !bfs::exists(root / "gone"); }));
  EXPECT_TRUE(bfs::is_directory(bfs::symlink_status(root / "dir")));
  EXPECT_EQ(bfs::read_symlink(root / "link"), bfs::path("dir"));
  EXPECT_TRUE(bfs::is_regular_file(bfs::symlink_status(root / "empty")));
  EXPECT_TRUE(fa::slurp(root / "done.bin") == fa::block_data('d', 0) + fa::block_data('d', 1));
  auto available = [&](const char* name) {
    return rig.journal->contains("file " + (root / name).string() + " (262144 bytes) is now locally available");
  };
  EXPECT_TRUE(available("done.bin"));
  EXPECT_TRUE(rig.journal->contains("not finishing moved.bin"));
  EXPECT_FALSE(available("moved.bin"));

  // the new file actor writes, and what it writes is acknowledged
  {
    std::lock_guard lock(outcomes->mutex);
    outcomes->errors.clear();
  }
  append("late.bin", 0);
  ASSERT_TRUE(hasher_test::wait_for([&] { return outcomes->of("late.bin", 0) >= 0; }));
  EXPECT_EQ(outcomes->of("late.bin", 0), 0);
  EXPECT_TRUE(fa::slurp(fs::make_temporal(root / "late.bin")) == fa::block_data('l', 0));
  rig.stop();
  auto acks = 0;
  for (auto& u : rig.coordinator().updates())
    acks += u.own && u.kind == typeid(modify::finish_file_ack_t).name();
  EXPECT_EQ(acks, 1); // done.bin's
  EXPECT_EQ(rig.coordinator().apply_failures(), 0u);
}

} // namespace
} // namespace tallowmere::test::scan
