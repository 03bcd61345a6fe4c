// The controller on the deterministic back end, between a coordinator stand-in (applies every
// diff before the controller sees it, as the coordinator does) and a session stand-in (keeps
// every frame it is handed, and by default reports each one written at once): the start, the
// exchange of cluster configs and indexes, the index updates and their byte budget, and the
// controller's end.

#include "net/support/controller_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tallowmere::test {
namespace {

using namespace ctl;
using namespace model::diff;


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

// A session ends after the peer's ClusterConfig announced a newer index but before the records
// came: the next session's ClusterConfig names what is held, so the peer sends them again, and
// the file is pulled.
TEST_F(Controller, RecordsAnnouncedByASessionThatEndedAreAskedForAgain) {
  auto told = [&] {
    auto configs = session->all<proto::ClusterConfig>();
    if (configs.empty() || configs.back()->folders_size() == 0)
      return std::int64_t{-1};
    for (auto& d : configs.back()->folders(0).devices())
      if (d.id() == digest('P'))
        return d.max_sequence();
    return std::int64_t{-1};
  };
  auto end_session = [&] {
    controller->do_shutdown();
    session->terminate({});
    run();
    ASSERT_TRUE(ended());
    session->events.clear();
    session->frames.clear();
  };
  start();
  peer_has({"x"}); // its record has sequence 1
  ASSERT_EQ(info("f1", 'P')->get_max_sequence(), 1);
  end_session();

  start();
  session->forward(peer_config(local_index(), 0, 77, 2));
  run();
  EXPECT_FALSE(info("f1", 'P')->is_actual());
  end_session(); // before the peer's IndexUpdate

  start();
  EXPECT_EQ(told(), 1);
  session->forward(peer_config(local_index(), 0, 77, 2));
  proto::IndexUpdate update;
  update.set_folder("f1");
  *update.add_files() = peer_file("y", 2, {60});
  session->forward(update);
  run();
  EXPECT_TRUE(info("f1", 'P')->is_actual());
  EXPECT_EQ(info("f1", 'P')->get_max_sequence(), 2);
  EXPECT_TRUE(operational());
}

// The peer offers a folder this device does not have; the user adds it and shares it back. The
// cluster config sent on the share names the offer's index and nothing of it held, so the peer
// sends all of it, and the folder is pulled once it has come.
TEST_F(Controller, AFolderAcceptedFromThePeersOfferAsksForItsWholeIndex) {
  start();
  auto config = peer_config(local_index(), 0);
  auto* offered = config.add_folders();
  offered->set_id("f9");
  offered->set_label("music");
  *offered->add_devices() = entry(digest('P'), 0x55, 9);
  session->forward(config);
  run();
  ASSERT_FALSE(cluster->get_unknown_folders().empty());

  session->events.clear();
  update(new modify::create_folder_t(folder_record("f9", "music")));
  update(new modify::share_folder_t(digest('P'), "f9"));
  ASSERT_EQ(session->events, (std::vector<std::string>{"ClusterConfig"}));
  auto sent = session->all<proto::ClusterConfig>().back();
  const proto::Device* told = nullptr;
  for (auto& folder : sent->folders())
    if (folder.id() == "f9")
      for (auto& d : folder.devices())
        if (d.id() == digest('P'))
          told = &d;
  ASSERT_TRUE(told);
  EXPECT_EQ(told->index_id(), 0x55u);
  EXPECT_EQ(told->max_sequence(), 0);
  EXPECT_FALSE(info("f9", 'P')->is_actual());

  proto::Index index;
  index.set_folder("f9");
  *index.add_files() = peer_file("song", 9, {70});
  session->forward(index);
  run();
  EXPECT_TRUE(info("f9", 'P')->is_actual());
  EXPECT_EQ(info("f9", 'P')->get_max_sequence(), 9);
  EXPECT_TRUE(operational());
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
                                                    cluster->process(std::move(theirs), *other).value(), &theirs);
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

/// A controller whose session writes only when told, up to date with a peer that has our
/// files up to `seen`, with every frame so far written and forgotten.
void start_written(Controller& t, std::uint32_t budget, std::int64_t seen) {
  t.session->auto_pop = false;
  t.start(budget);
  t.session->forward(t.peer_config(t.local_index(), seen));
  t.run();
  for (auto s : t.session->sizes)
    t.session->pop(s);
  t.run();
  t.session->events.clear();
  t.session->frames.clear();
  t.session->sizes.clear();
}

TEST_F(Controller, ChangesWhileAnIndexUpdateIsQueuedGoOutTogetherOnceItIsWritten) {
  start_written(*this, 8388608, 0);
  scanned("f1", "a", {1});
  ASSERT_EQ(session->sizes.size(), 1u);
  scanned("f1", "b", {2});
  scanned("f1", "c", {3});
  EXPECT_EQ(names_of(session->all<proto::IndexUpdate>()), (std::vector<std::string>{"f1:a"}));
  // The session's own frame queued behind it changes nothing.
  session->push(100);
  session->pop(session->sizes[0]);
  run();
  auto updates = session->all<proto::IndexUpdate>();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(names_of(updates), (std::vector<std::string>{"f1:a", "f1:b", "f1:c"}));
}

TEST_F(Controller, ManyChangesBehindAQueuedIndexUpdateGoOutInFewBatchesWithinTheBudget) {
  struct case_t {
    const char* name;
    std::uint32_t budget;
    std::vector<std::string> changes; ///< in the order they are scanned; a name repeated is changed again
    std::size_t max_updates;
  } cases[] = {
      {"room for all: one update behind the first", 8388608, {"a", "b", "c", "d", "e", "f", "g", "h"}, 2},
      {"a small budget: several, each within it", 400, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, 9},
      {"one file changed again and again", 8388608, {"a", "b", "a", "c", "a", "b", "a"}, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_written(*this, c.budget, info("f1", 'L')->get_max_sequence()); // what earlier cases changed
    int hash = 1;
    for (auto& name : c.changes)
      scanned("f1", name, {hash++});
    ASSERT_EQ(session->sizes.size(), 1u); // the first change, still queued: the rest waits
    // The session writes one frame after the other.
    for (std::size_t written = 0; written < session->sizes.size(); ++written) {
      session->pop(session->sizes[written]);
      run();
      EXPECT_LE(session->sizes.size(), written + 2) << "one update queued at a time";
    }
    auto updates = session->all<proto::IndexUpdate>();
    EXPECT_GE(updates.size(), 2u);
    EXPECT_LE(updates.size(), c.max_updates);
    // Within the budget: a batch stops once its estimate fills the room, so it may hold at
    // most one file record more.
    std::size_t one_file = 0;
    for (auto* u : updates)
      for (auto& f : u->files())
        one_file = std::max(one_file, f.ByteSizeLong() + 16);
    for (auto* u : updates)
      EXPECT_LE(u->ByteSizeLong(), c.budget + one_file);
    // Nothing lost, in order per file, and each file's last record is its current version.
    std::map<std::string, std::int64_t> last;
    for (auto* u : updates)
      for (auto& f : u->files()) {
        auto [it, fresh] = last.emplace(f.name(), f.sequence());
        if (!fresh) {
          EXPECT_LT(it->second, f.sequence()) << f.name();
          it->second = f.sequence();
        }
      }
    auto local = info("f1", 'L');
    std::set<std::string> names(c.changes.begin(), c.changes.end());
    EXPECT_EQ(last.size(), names.size());
    for (auto& name : names) {
      auto file = local->get_file_infos().by_name(name);
      ASSERT_TRUE(file);
      EXPECT_EQ(last[name], file->get_sequence()) << name;
    }
    controller->do_shutdown();
    session->terminate({});
    run();
    ASSERT_TRUE(ended());
  }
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

// The peer's messages are judged one at a time, each against a model that holds the diffs of
// the ones before: what a message replaces is what the previous one left.
TEST_F(Controller, ConsecutiveMessagesAreJudgedAfterThePreviousDiffIsBack) {
  struct step_t {
    std::vector<proto::FileInfo> files; ///< an Index first, then IndexUpdates
    bool config = false;                ///< the peer's ClusterConfig instead
  };
  struct case_t {
    const char* name;
    std::vector<step_t> steps;
    std::vector<std::size_t> refused;      ///< the coordinator refuses these steps' diffs
    std::vector<std::vector<int>> removed; ///< per step, the blocks its diff drops (not for a config)
    std::vector<int> kept;                 ///< blocks in the cluster after all
    std::vector<int> gone;
    std::string file;                      ///< the peer file, as "name:sequence:hashes"
    model::error_code_t ends = model::error_code_t::success;
  };
  auto config = [](step_t s) {
    s.config = true;
    return s;
  };
  const case_t cases[] = {
      {"a file replaced twice leaves no block behind",
       {{{peer_file("a", 1, {101, 102})}}, {{peer_file("a", 2, {103, 102})}}, {{peer_file("a", 3, {104, 102})}}},
       {},
       {{}, {101}, {103}},
       {102, 104},
       {101, 103},
       "a:3:104,102"},
      {"a hash given a second size by the next message is refused",
       {{{peer_file("b1", 1, {201}, 100)}}, {{peer_file("b2", 2, {201})}}},
       {},
       {{}},
       {201},
       {},
       "b1:1:201",
       model::error_code_t::invalid_block_size},
      {"a ClusterConfig between keeps its place",
       {{{peer_file("d", 1, {401})}}, config({}), {{peer_file("d", 2, {402})}}},
       {},
       {{}, {}, {401}},
       {402},
       {401},
       "d:2:402"},
      {"a refused diff holds nothing up",
       {{{peer_file("c", 1, {301})}}, {{peer_file("c", 2, {302, 303})}}, {{peer_file("c", 3, {304, 303})}}},
       {0},
       {{}, {}, {302}},
       {303, 304},
       {301, 302},
       "c:3:304,303"},
  };
  auto described = [&](const std::string& name) {
    auto file = info("f1", 'P')->get_file_infos().by_name(name);
    if (!file)
      return std::string("(none)");
    auto out = name + ":" + std::to_string(file->get_sequence()) + ":";
    for (std::size_t i = 0; i < file->get_blocks_count(); ++i) {
      auto& block = file->get_block(i);
      for (int n = 0; n < 1000 && block; ++n)
        if (block->get_hash() == hash_of(n))
          out += (i ? "," : "") + std::to_string(n);
    }
    return out;
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    session->terminations.clear();
    auto first = coordinator->diffs.size();
    auto read_on = session->read_on;
    for (auto r : c.refused)
      coordinator->refuse.push_back(first + r);
    bool index = true;
    for (auto& step : c.steps) {
      if (step.config) {
        session->forward(peer_config(local_index(), 0, info("f1", 'P')->get_index(), 0));
        continue;
      }
      proto::IndexUpdate update;
      proto::Index full;
      update.set_folder("f1");
      full.set_folder("f1");
      for (auto f : step.files) {
        f.set_invalid(true); // left alone by the pull loop: the peer's diffs are all there is
        *update.add_files() = f;
        *full.add_files() = f;
      }
      if (std::exchange(index, false))
        session->forward(full);
      else
        session->forward(update);
    }
    run();
    // In order, each diff dropping exactly what its message replaced of the previous one's.
    ASSERT_EQ(coordinator->diffs.size() - first, c.removed.size());
    for (std::size_t k = 0; k < c.removed.size(); ++k) {
      auto* diff = coordinator->diffs[first + k].get();
      auto* folder = dynamic_cast<const peer::update_folder_t*>(diff);
      ASSERT_EQ(folder == nullptr, c.steps[k].config) << k;
      EXPECT_EQ(coordinator->customs[first + k], controller.get());
      if (!folder)
        continue;
      std::vector<std::string> expected;
      for (auto n : c.removed[k])
        expected.push_back(hash_of(n));
      EXPECT_EQ(folder->removed_blocks, expected) << k;
    }
    for (auto n : c.kept)
      EXPECT_TRUE(cluster->get_blocks().by_hash(hash_of(n))) << n;
    for (auto n : c.gone)
      EXPECT_FALSE(cluster->get_blocks().by_hash(hash_of(n))) << n;
    EXPECT_TRUE(blocks_are_sound(*cluster));
    auto name = std::string(c.file.substr(0, c.file.find(':')));
    EXPECT_EQ(described(name), c.file);
    if (c.ends != model::error_code_t::success) {
      ASSERT_EQ(session->terminations.size(), 1u);
      EXPECT_EQ(code_of(session->terminations[0]), "model error/" + std::to_string(int(c.ends)));
      session->terminate(session->terminations[0]);
      run();
      ASSERT_TRUE(ended());
      continue;
    }
    EXPECT_TRUE(session->terminations.empty());
    EXPECT_EQ(session->read_on - read_on, 1u); // idle again: the session may read on
    controller->do_shutdown();
    session->terminate({});
    run();
    ASSERT_TRUE(ended());
  }
  EXPECT_EQ(described("b2"), "(none)");
  EXPECT_EQ(cluster->get_blocks().by_hash(hash_of(201))->get_size(), 100);
}

TEST_F(Controller, MoreMessagesThanItHoldsWhileADiffIsInFlightEndIt) {
  start();
  auto first = coordinator->diffs.size();
  for (std::size_t k = 0; k < net::controller_actor_t::held_max + 2; ++k) {
    proto::IndexUpdate update;
    update.set_folder("f1");
    *update.add_files() = peer_file("many-" + std::to_string(k), static_cast<std::int64_t>(k + 1),
                                    {500 + static_cast<int>(k)});
    update.mutable_files(0)->set_invalid(true);
    session->forward(update);
  }
  run();
  ASSERT_EQ(session->terminations.size(), 1u);
  EXPECT_EQ(code_of(session->terminations[0]), "tallowmere_error/62");
  // The first was judged; what waited behind it is not judged after the refusal.
  EXPECT_EQ(coordinator->diffs.size() - first, 1u);
  EXPECT_TRUE(info("f1", 'P')->get_file_infos().by_name("many-0"));
  EXPECT_FALSE(info("f1", 'P')->get_file_infos().by_name("many-1"));
  session->terminate(session->terminations[0]);
  run();
  ASSERT_TRUE(ended());
}

} // namespace
} // namespace tallowmere::test
