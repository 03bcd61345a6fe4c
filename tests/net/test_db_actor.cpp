// The db actor over real LMDB stores in temporary directories: opening and migrating, the load,
// the commit rule, failed saves, and a load that outlives the actor.

#include "db/support/store.h"
#include "net/support/db_builders.h"

#include "db/environment.h"
#include "db/error_code.h"
#include "model/error.h"
#include "model/diff/aggregate.h"
#include "model/diff/load/load_cluster.h"
#include "model/diff/peer/cluster_remove.h"

#include <lmdb.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace tallowmere::test::db {
namespace {

namespace fs = std::filesystem;
namespace load = mdiff::load;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

/// Counts the store's commits, and holds the writing thread at the next one until released.
class commit_gate_t {
public:
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++commits_;
      held_ = holding_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !holding_; });
      held_ = false;
    };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  /// Blocks until the writer waits at a commit.
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  std::size_t commits() {
    std::lock_guard lock(mutex_);
    return commits_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t commits_ = 0;
  bool holding_ = false;
  bool held_ = false;
};

struct DbActor : db_fixture_t {
  fs::path store_dir() const { return dir.path() / "mbdx-db"; }
  /// The whole store, read after the actor has closed it.
  records_t store() const {
    auto env = open_store(store_dir());
    auto all = dump(env);
    return records_t(all.begin(), all.end());
  }
  /// What the store must hold for the cluster, schema records included.
  records_t expected() const {
    auto records = stored_form(*cluster);
    auto schema = schema_records();
    records.insert(records.end(), schema.begin(), schema.end());
    std::sort(records.begin(), records.end());
    return records;
  }
  void expect_committed_is_model() { EXPECT_EQ(h->committed(), stored_form(*cluster)); }
  /// A peer 'P' sharing folder "f", whose index holds a{1,2}, b{3} and c{4}.
  void shared_folder_with_index() {
    apply(add_peer('P'));
    apply(add_folder("f"));
    apply(share('P', "f"));
    apply(index(*cluster, 'P', {peer_file("a", 1, {1, 2}), peer_file("b", 2, {3}), peer_file("c", 3, {4})}));
  }
  /// Starts with the gate counting the commits.
  void start_gated(std::uint32_t threshold, std::int64_t upper_limit = std::int64_t{1} << 34) {
    h.reset();
    cluster = make_cluster(++seed, true);
    h = std::make_unique<harness_t>(dir.path(), cluster, threshold, upper_limit, gate.hook());
  }
  /// Shows the update to the db actor without waiting for its writer.
  void send(diff_ptr_t diff) {
    h->coordinator->send<model::payload::model_update_t>(h->coordinator->get_address(), std::move(diff), nullptr);
    EXPECT_TRUE(trellis::test::run({h->coordinator.get()}));
  }

  commit_gate_t gate;
};

TEST_F(DbActor, FirstStartCreatesTheSchemaAndTheLocalDevice) {
  start();
  ASSERT_TRUE(h->db_operational());
  EXPECT_EQ(h->count_log("info net::db, open, successfully migrated db: 0 -> 1 "), 1u);
  EXPECT_EQ(h->count_log("debug got db version: 0, expected : 1 "), 1u);
  ASSERT_TRUE(h->coordinator->loaded);
  auto loaded = records_of(*h->coordinator->loaded);
  auto& local = *cluster->get_device();
  EXPECT_EQ(loaded, (records_t{{std::string(local.get_key()), local.serialize()}}));
  EXPECT_TRUE(h->coordinator->apply_errors.empty());
  stop();
  EXPECT_EQ(store(), expected());
}

TEST_F(DbActor, SecondStartWritesNothing) {
  start();
  stop();
  auto data = file_bytes(store_dir() / "data.mdb");
  auto last_txn = [&] {
    auto env = open_store(store_dir());
    MDB_envinfo info{};
    EXPECT_EQ(mdb_env_info(env.get(), &info), MDB_SUCCESS);
    return info.me_last_txnid;
  };
  auto txn = last_txn();
  start();
  ASSERT_TRUE(h->db_operational());
  EXPECT_EQ(h->count_log("debug got db version: 1, expected : 1 "), 1u);
  EXPECT_EQ(h->count_log("migrated"), 0u);
  stop();
  EXPECT_EQ(last_txn(), txn);
  EXPECT_EQ(file_bytes(store_dir() / "data.mdb"), data);
}

TEST_F(DbActor, LaterVersionIsRefusedAndLeftAsItWas) {
  start();
  stop();
  {
    auto env = open_store(store_dir());
    store_records(env, {{std::string(tallowmere::db::make_misc_key("db_version").view()), std::string("\0\0\0\2", 4)}});
  }
  auto data = file_bytes(store_dir() / "data.mdb");
  start();
  EXPECT_FALSE(h->db_operational());
  EXPECT_EQ(h->count_log("error net::db, open, cannot migrate db unsupported db version (2)"), 1u);
  EXPECT_FALSE(h->coordinator->loaded);
  ASSERT_TRUE(h->coordinator->db_shutdown) << "the coordinator sees its child fail";
  EXPECT_EQ(h->coordinator->db_shutdown->root()->ec.message(), "unsupported db version (2)");
  stop();
  EXPECT_EQ(file_bytes(store_dir() / "data.mdb"), data);
}

TEST_F(DbActor, UnopenableDirectoryFailsTheStart) {
  std::ofstream(dir.path() / "mbdx-db") << "a file, not a directory";
  start();
  EXPECT_FALSE(h->db_operational());
  EXPECT_EQ(h->count_log("error net::db, open, mbdx open environment error ("), 1u);
  EXPECT_FALSE(h->coordinator->loaded);
  ASSERT_TRUE(h->coordinator->db_shutdown);
  EXPECT_EQ(h->coordinator->db_shutdown->root()->ec.category().name(), std::string("tallowmere_db_error"));
}

TEST_F(DbActor, LoadGivesNineChildrenInKeyOrder) {
  start();
  shared_folder_with_index();
  apply(scan(*cluster, peer_file("x", 0, {5})));
  apply(cluster_config(*cluster, 'P', {offer("u", 'P', 9, 3)}));
  stop();
  {
    auto env = open_store(store_dir());
    tallowmere::db::IgnoredFolder ignored;
    ignored.set_label("skipped");
    store_records(env, {{static_cast<char>(0x14) + digest('I'), "\x14"},
                        {"\x15ignored-id", ignored.SerializeAsString()}});
  }
  start();
  ASSERT_TRUE(h->coordinator->loaded);
  auto& children = dynamic_cast<const load::load_cluster_t&>(*h->coordinator->loaded).diffs;
  const std::type_info* kinds[] = {&typeid(load::devices_t),         &typeid(load::blocks_t),
                                   &typeid(load::ignored_devices_t), &typeid(load::ignored_folders_t),
                                   &typeid(load::folders_t),         &typeid(load::folder_infos_t),
                                   &typeid(load::file_infos_t),      &typeid(load::unknown_folders_t),
                                   &typeid(load::close_transaction_t)};
  ASSERT_EQ(children.size(), std::size(kinds));
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(i);
    auto& child = *children[i];
    EXPECT_EQ(typeid(child), *kinds[i]);
    auto* family = dynamic_cast<const load::records_diff_t*>(children[i].get());
    if (!family)
      continue;
    ASSERT_FALSE(family->records.empty());
    for (std::size_t k = 0; k < family->records.size(); ++k) {
      EXPECT_GT(family->records[k].key.size(), 1u); // no anchor
      if (k) {
        EXPECT_LT(family->records[k - 1].key, family->records[k].key);
      }
    }
  }
  EXPECT_TRUE(h->coordinator->apply_errors.empty());
  EXPECT_EQ(cluster->get_ignored_devices().size(), 1u);
  EXPECT_EQ(cluster->get_ignored_folders().size(), 1u);
}

// The commit table with a threshold of 3: clone-file and finish-file acknowledgements wait for
// the batch to fill, everything else commits at once and takes the batch along.
TEST_F(DbActor, CountedChangesCommitAtTheThreshold) {
  start(3);
  shared_folder_with_index();
  apply(scan(*cluster, peer_file("x", 0, {5})));
  auto commits = h->count_log("info net::db, committing tx");
  EXPECT_EQ(commits, 5u); // one per forced change
  auto before = h->committed();
  expect_committed_is_model();

  apply(clone(*cluster, 'P', "a"));
  apply(clone(*cluster, 'P', "b"));
  EXPECT_EQ(h->committed(), before) << "two counted changes stay pending";
  EXPECT_EQ(h->count_log("committing tx"), commits);
  apply(clone(*cluster, 'P', "c"));
  EXPECT_EQ(h->count_log("committing tx"), commits + 1);
  expect_committed_is_model();

  apply(add_peer('T'));
  EXPECT_EQ(h->count_log("committing tx"), commits + 2);
  expect_committed_is_model();

  // A forced change after a counted one commits both in one transaction.
  apply(finish_ack(*cluster, "a"));
  EXPECT_EQ(h->count_log("committing tx"), commits + 2);
  apply(add_folder("g"));
  EXPECT_EQ(h->count_log("committing tx"), commits + 3);
  expect_committed_is_model();
  EXPECT_TRUE(h->db_operational());
}

// Forced saves that arrive together are one durable write: the commit waits for the updates
// already queued behind the first, and then holds them all.
TEST_F(DbActor, ForcedSavesQueuedTogetherCommitOnce) {
  start(3);
  shared_folder_with_index();
  auto commits = h->count_log("committing tx");
  for (auto diff : {add_peer('T'), add_peer('U'), add_folder("g")})
    h->coordinator->send<model::payload::model_update_t>(h->coordinator->get_address(), std::move(diff), nullptr);
  h->run();
  EXPECT_EQ(h->count_log("committing tx"), commits + 1);
  expect_committed_is_model();
  // one alone still commits by itself
  apply(add_peer('V'));
  EXPECT_EQ(h->count_log("committing tx"), commits + 2);
  expect_committed_is_model();
}

TEST_F(DbActor, ThresholdOfZeroOrOneCommitsEveryChange) {
  for (std::uint32_t threshold : {0u, 1u}) {
    SCOPED_TRACE(threshold);
    temp_dir_t own;
    start(threshold, own.path());
    apply(add_peer('P'));
    apply(add_folder("f"));
    apply(share('P', "f"));
    apply(index(*cluster, 'P', {peer_file("a", 1, {1})}));
    auto commits = h->count_log("committing tx");
    apply(clone(*cluster, 'P', "a"));
    EXPECT_EQ(h->count_log("committing tx"), commits + 1);
    EXPECT_EQ(h->committed(), stored_form(*cluster));
    stop();
  }
}

TEST_F(DbActor, ClusterUpdateWithoutUnknownFoldersLeavesTheBatchPending) {
  start(3);
  shared_folder_with_index();
  apply(clone(*cluster, 'P', "a"));
  auto commits = h->count_log("committing tx");
  auto before = h->committed();
  auto same = info_of(*cluster, 'P');
  apply(cluster_config(*cluster, 'P', {offer("f", 'P', same->get_index(), same->get_max_sequence())}));
  EXPECT_EQ(h->count_log("committing tx"), commits);
  EXPECT_EQ(h->committed(), before);
  EXPECT_TRUE(h->db_operational());
}

TEST_F(DbActor, ShutdownCommitsThePendingBatchThenCloses) {
  start(3);
  shared_folder_with_index();
  stop(); // nothing pending: it only closes
  start(3);
  auto commits = h->count_log("committing tx");
  EXPECT_EQ(commits, 0u);
  apply(clone(*cluster, 'P', "a"));
  EXPECT_EQ(h->count_log("committing tx"), commits);
  h->stop();
  EXPECT_EQ(h->count_log("committing tx"), commits + 1);
  EXPECT_EQ(h->count_log("error"), 0u);
  auto wanted = expected();
  stop();
  EXPECT_EQ(store(), wanted);
}

TEST_F(DbActor, TaintedClusterWritesNothing) {
  start();
  shared_folder_with_index();
  auto before = h->committed();
  apply(add_folder("f")); // exists: fails to apply and taints the cluster
  ASSERT_TRUE(cluster->is_tainted());
  apply(add_folder("g"));
  apply(add_peer('T'));
  apply(scan(*cluster, peer_file("x", 0, {7})));
  apply(cluster_config(*cluster, 'P', {offer("u", 'P', 9, 3)}));
  EXPECT_EQ(h->committed(), before);
  EXPECT_TRUE(h->db_operational());
}

// A visit that fails part-way leaves nothing of its diff, nor of the batch before it, and the
// shutdown commits none of it.
TEST_F(DbActor, FailedSaveLeavesNoHalfDiff) {
  start(3);
  shared_folder_with_index();
  auto before = h->committed();
  apply(clone(*cluster, 'P', "a")); // a batched change, pending
  auto info_key = std::string(info_of(*cluster, 'P')->get_key());
  std::string unstored_file(33, '\x13');
  diff_ptr_t removal(new mdiff::peer::cluster_remove_t(digest('P'), {info_key}, {unstored_file}, {}, {}));
  apply(new mdiff::aggregate_t({add_peer('T'), removal}));
  EXPECT_FALSE(h->db_operational());
  auto not_found = tallowmere::db::make_error_code(MDB_NOTFOUND).message();
  EXPECT_EQ(h->count_log("error net::db, on_model_update error: net::db " + not_found), 1u);
  ASSERT_TRUE(h->coordinator->db_shutdown);
  EXPECT_EQ(h->coordinator->db_shutdown->root()->ec.value(), MDB_NOTFOUND);
  EXPECT_EQ(h->count_log("cannot commit"), 0u);
  stop();
  auto all = store();
  EXPECT_EQ(without_schema(all), before);
  EXPECT_TRUE(holds(all, info_key));
}

// After a failed save, updates that arrive before the shutdown has taken effect save nothing:
// they may build on the lost diff.
TEST_F(DbActor, NothingIsSavedAfterAFailedSave) {
  start();
  shared_folder_with_index();
  auto before = h->committed();
  std::string unstored_file(33, '\x13');
  diff_ptr_t removal(new mdiff::peer::cluster_remove_t(digest('P'), {}, {unstored_file}, {}, {}));
  auto& coordinator = *h->coordinator;
  // Both queued before either is delivered.
  coordinator.send<model::payload::model_update_t>(coordinator.get_address(), removal, nullptr);
  coordinator.send<model::payload::model_update_t>(coordinator.get_address(), add_folder("g"), nullptr);
  h->run();
  EXPECT_FALSE(h->db_operational());
  stop();
  EXPECT_EQ(without_schema(store()), before);
}

// A diff shown to the actor that names what the cluster does not hold gives a model error
// (never a null dereference) and stops the actor.
TEST_F(DbActor, MissingEntitiesGiveModelErrors) {
  auto scratch = make_cluster(99);
  apply_ok(*add_peer('P'), *scratch);
  apply_ok(*add_folder("f"), *scratch);
  apply_ok(*scan(*scratch, peer_file("ghost", 0, {1})), *scratch);
  model::device_t peer_copy(*scratch->get_devices().by_sha256(digest('P')));
  using ec_t = model::error_code_t;
  struct case_t {
    const char* name;
    diff_ptr_t diff;
    ec_t error;
  } cases[] = {
      {"folder to create", add_folder("nope"), ec_t::folder_does_not_exist},
      {"device to share with", share('Q', "f"), ec_t::device_does_not_exist},
      {"folder to share", share('P', "nope"), ec_t::folder_does_not_exist},
      {"share of the folder", share('T', "f"), ec_t::folder_is_not_shared},
      {"peer to update", add_peer('Q'), ec_t::device_does_not_exist},
      {"acknowledged file", finish_ack(*scratch, "ghost"), ec_t::file_info_deserialization_failure},
      {"scanned file", scan(*scratch, peer_file("ghost2", 0, {1})), ec_t::file_info_deserialization_failure},
      {"scanned folder", scan(*scratch, peer_file("y", 0, {1}), "nope"), ec_t::folder_does_not_exist},
      {"indexed share", new mdiff::peer::update_folder_t("f", digest('T'), {}, {}, {}), ec_t::folder_is_not_shared},
      {"reset folder",
       new mdiff::peer::cluster_update_t(peer_copy, {}, {{"nope", offer("nope", 'P', 1, 0).devices(0)}}, {}, {}, {}, {}),
       ec_t::folder_does_not_exist},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir_t own;
    start(150, own.path());
    apply(add_peer('P'));
    apply(add_peer('T'));
    apply(add_folder("f"));
    apply(share('P', "f"));
    h->update(c.diff, false); // shown, never applied
    EXPECT_FALSE(h->db_operational());
    EXPECT_EQ(h->count_log("on_model_update error: net::db " + model::make_error_code(c.error).message()), 1u);
    h.reset();
  }
}

// Forced saves that arrive one by one while the writer flushes a commit are applied behind it
// and committed together: each still asks for its commit, the store sees two.
TEST_F(DbActor, PeerIndexSavesBehindACommitShareTheNext) {
  start_gated(150);
  shared_folder_with_index();
  auto commits = gate.commits();
  auto asked = h->count_log("committing tx");
  gate.hold();
  send(index(*cluster, 'P', {peer_file("y0", 100, {60})}));
  gate.wait_held();
  for (int i = 1; i < 5; ++i)
    send(index(*cluster, 'P', {peer_file("y" + std::to_string(i), 100 + i, {60 + i})}));
  EXPECT_EQ(h->count_log("committing tx"), asked + 5);
  gate.release();
  h->run();
  EXPECT_EQ(gate.commits(), commits + 2);
  EXPECT_TRUE(h->db_operational());
  expect_committed_is_model();
  stop();
  EXPECT_EQ(store(), expected());
}

// Our own changes reach peers right after they are applied: each is committed before the actor
// handles anything else.
TEST_F(DbActor, OwnChangesAreCommittedBeforeTheActorGoesOn) {
  start_gated(150);
  shared_folder_with_index();
  for (auto diff : {add_peer('U'), add_folder("g"), share('U', "g"), scan(*cluster, peer_file("x", 0, {5}))}) {
    auto commits = gate.commits();
    send(diff);
    EXPECT_EQ(gate.commits(), commits + 1);
  }
  expect_committed_is_model();
  stop();
  EXPECT_EQ(store(), expected());
}

// A write the store refuses (the map is full) fails on the writing thread: the actor ends with
// that error, the failing update and the batch before it are gone, and an update queued behind
// the failing one is not written either.
TEST_F(DbActor, FailedWriteEndsTheActorWithNoHalfDiff) {
  start_gated(3, std::int64_t{256} << 10);
  shared_folder_with_index();
  auto before = h->committed();
  apply(clone(*cluster, 'P', "a")); // a batched change, pending
  std::vector<proto::FileInfo> many;
  for (int i = 0; i < 4000; ++i)
    many.push_back(peer_file("many/" + std::to_string(i), 10 + i, {100 + i}));
  auto commits = gate.commits();
  auto& coordinator = *h->coordinator;
  coordinator.send<model::payload::model_update_t>(coordinator.get_address(), index(*cluster, 'P', many), nullptr);
  coordinator.send<model::payload::model_update_t>(coordinator.get_address(), add_peer('T'), nullptr);
  h->run();
  EXPECT_FALSE(h->db_operational());
  auto full = tallowmere::db::make_error_code(MDB_MAP_FULL).message();
  EXPECT_EQ(h->count_log("error net::db, on_model_update error: net::db " + full), 1u);
  ASSERT_TRUE(h->coordinator->db_shutdown);
  EXPECT_EQ(h->coordinator->db_shutdown->root()->ec.value(), MDB_MAP_FULL);
  EXPECT_EQ(h->count_log("cannot commit"), 0u);
  EXPECT_EQ(gate.commits(), commits) << "nothing is committed after the failure";
  stop();
  EXPECT_EQ(without_schema(store()), before);
}

// Shutdown while lists wait for the writer (it is let go just before, with a queue it takes a
// while to apply): every one is applied, the batch committed, and the store closed after that.
TEST_F(DbActor, ShutdownAppliesTheQueuedListsFirst) {
  start_gated(3);
  shared_folder_with_index();
  gate.hold();
  send(index(*cluster, 'P', {peer_file("y", 100, {60})}));
  gate.wait_held();
  for (int i = 0; i < 50; ++i)
    send(index(*cluster, 'P', {peer_file("x" + std::to_string(i), 101 + i, {10 + i})}));
  send(clone(*cluster, 'P', "a"));
  send(clone(*cluster, 'P', "b")); // pending at the shutdown
  auto wanted = expected();
  auto asked = h->count_log("committing tx");
  gate.release();
  h->stop();
  EXPECT_EQ(h->count_log("committing tx"), asked + 1) << "the shutdown's";
  EXPECT_EQ(h->count_log("error"), 0u);
  stop();
  EXPECT_EQ(store(), wanted);
}

// The load's read transaction ends where its diff dies: here on another thread, after the
// actor has shut down. The environment stays open until then.
TEST_F(DbActor, LoadOutlivesTheActorOnAnotherThread) {
  start();
  shared_folder_with_index();
  apply(scan(*cluster, peer_file("x", 0, {5, 6})));
  auto wanted = stored_form(*cluster);
  h->coordinator->probe();
  h->run();
  diff_ptr_t load = std::move(h->coordinator->probed);
  ASSERT_TRUE(load);
  h->stop();
  EXPECT_EQ(h->db->get_state(), trellis::state_t::shut_down);
  h.reset(); // the coordinator's own load goes too
  records_t seen;
  std::thread other([&, load = std::move(load)]() mutable {
    auto fresh = make_cluster(99, true);
    if (auto r = load->apply(*fresh); r)
      seen = stored_form(*fresh);
    load.reset(); // the transaction ends here, then the environment closes
  });
  other.join();
  EXPECT_EQ(seen, wanted);
  auto env = open_store(store_dir()); // closed and unlocked
  EXPECT_TRUE(env.is_open());
}

} // namespace
} // namespace tallowmere::test::db
