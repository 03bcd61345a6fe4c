// What the db actor writes and deletes for each kind of change, checked as "the committed store
// holds exactly the cluster's records": blocks follow the block map, shares survive resets,
// races between a diff's making and its apply leave a store that loads.

#include "db/support/store.h"
#include "net/support/db_builders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <system_error>
#include <string>

namespace tallowmere::test::db {
namespace {

// Threshold 1: every change is committed when its update has been saved.
struct DbActorSave : db_fixture_t {
  void start() { db_fixture_t::start(1); }
  void expect_store_is_model() {
    EXPECT_TRUE(h->db_operational());
    EXPECT_EQ(h->committed(), stored_form(*cluster));
    EXPECT_TRUE(blocks_are_sound(*cluster));
  }
  /// Starts again over the store in `dir`: the cluster loaded is the one saved.
  void expect_restart_loads_the_same(const std::filesystem::path& dir) {
    auto wanted = stored_form(*cluster);
    db_fixture_t::start(1, dir);
    EXPECT_FALSE(h->coordinator->load_error);
    EXPECT_TRUE(h->coordinator->apply_errors.empty());
    EXPECT_EQ(stored_form(*cluster), wanted);
  }
  void peer_shares(char peer, std::string_view folder = "f") {
    if (!cluster->get_folders().by_id(folder))
      apply(add_folder(folder));
    apply(add_peer(peer));
    apply(share(peer, folder));
  }
};

TEST_F(DbActorSave, LocalUpdateDropsTheBlocksItNoLongerUses) {
  start();
  apply(add_folder("f"));
  apply(scan(*cluster, peer_file("x", 0, {1, 2, 3})));
  apply(scan(*cluster, peer_file("y", 0, {3})));
  expect_store_is_model();
  apply(scan(*cluster, peer_file("x", 0, {1, 4})));
  auto stored = h->committed();
  EXPECT_TRUE(holds(stored, block_key(1)));
  EXPECT_FALSE(holds(stored, block_key(2)));
  EXPECT_TRUE(holds(stored, block_key(3))) << "y still uses it";
  EXPECT_TRUE(holds(stored, block_key(4)));
  expect_store_is_model();
}

// A scan reads a block's size from the data: the record a peer's index stored is rewritten.
TEST_F(DbActorSave, LocalScanRewritesTheSizeAPeerGaveABlock) {
  start();
  peer_shares('P');
  apply(index(*cluster, 'P', {peer_file("p", 1, {2, 9}, 100)}));
  apply(scan(*cluster, peer_file("x", 0, {1, 9})));
  EXPECT_EQ(cluster->get_blocks().by_hash(hash_of(9))->get_size(), 128 << 10);
  expect_store_is_model();
}

// The index says which replaced blocks no file uses any more; only those gone from the block
// map after apply leave the store, and a block of an earlier record of a repeated name (gone
// after apply) is skipped.
TEST_F(DbActorSave, PeerIndexKeepsTheStoredBlocksInStepWithTheBlockMap) {
  start();
  peer_shares('P');
  apply(scan(*cluster, peer_file("z", 0, {7})));
  apply(index(*cluster, 'P', {peer_file("a", 1, {1, 2}), peer_file("b", 2, {7})}));
  expect_store_is_model();
  apply(index(*cluster, 'P', {peer_file("a", 3, {3}), peer_file("b", 4, {8})}));
  auto stored = h->committed();
  EXPECT_FALSE(holds(stored, block_key(1)));
  EXPECT_FALSE(holds(stored, block_key(2)));
  EXPECT_TRUE(holds(stored, block_key(7))) << "the local z still uses it";
  EXPECT_TRUE(holds(stored, block_key(3)));
  expect_store_is_model();

  apply(index(*cluster, 'P', {peer_file("c", 5, {5}), peer_file("c", 6, {6})}));
  stored = h->committed();
  EXPECT_FALSE(holds(stored, block_key(5)));
  EXPECT_TRUE(holds(stored, block_key(6)));
  expect_store_is_model();
}

// A reset makes a new folder info for the peer and deletes the old one with its files and the
// blocks only they used (bare hashes, prefixed once); the share survives a restart.
TEST_F(DbActorSave, IndexResetKeepsTheShareAcrossARestart) {
  start();
  peer_shares('P');
  apply(index(*cluster, 'P', {peer_file("a", 1, {1, 2}), peer_file("b", 2, {3})}));
  apply(scan(*cluster, peer_file("y", 0, {2})));
  auto old_key = std::string(info_of(*cluster, 'P')->get_key());
  auto old_file = file_of(*cluster, 'P', "a")->get_key();
  auto next_index = info_of(*cluster, 'P')->get_index() + 1;
  apply(reset(*cluster, 'P'));
  ASSERT_TRUE(h->coordinator->apply_errors.empty());
  auto stored = h->committed();
  EXPECT_FALSE(holds(stored, old_key));
  EXPECT_FALSE(holds(stored, old_file));
  EXPECT_FALSE(holds(stored, block_key(1)));
  EXPECT_FALSE(holds(stored, block_key(3)));
  EXPECT_TRUE(holds(stored, block_key(2))) << "the local y still uses it";
  EXPECT_TRUE(holds(stored, info_of(*cluster, 'P')->get_key()));
  expect_store_is_model();
  apply(index(*cluster, 'P', {peer_file("c", 1, {4})}));
  auto wanted = stored_form(*cluster);

  start();
  EXPECT_EQ(stored_form(*cluster), wanted);
  auto info = info_of(*cluster, 'P');
  ASSERT_TRUE(info) << "the share is gone";
  EXPECT_EQ(info->get_index(), next_index);
  EXPECT_TRUE(file_of(*cluster, 'P', "c"));
}

TEST_F(DbActorSave, UnknownFoldersAreWrittenAndReplaced) {
  start();
  apply(add_peer('P'));
  apply(cluster_config(*cluster, 'P', {offer("u", 'P', 9, 3), offer("v", 'P', 5, 1)}));
  expect_store_is_model();
  EXPECT_EQ(h->committed().size(), 4u); // two devices, two offers
  apply(cluster_config(*cluster, 'P', {offer("u", 'P', 10, 4), offer("v", 'P', 5, 1)}));
  expect_store_is_model();
  EXPECT_EQ(h->committed().size(), 4u) << "the old offer of u is replaced, not kept";
}

// Sharing a folder the peer offered takes the offer over and drops it from the cluster: its
// record goes too, or the offer would be back at the next start. The peer's other offer and
// another peer's offer of the same folder stay.
TEST_F(DbActorSave, SharingAnOfferedFolderDropsTheStoredOffer) {
  start();
  apply(add_peer('P'));
  apply(add_peer('Q'));
  apply(cluster_config(*cluster, 'P', {offer("u", 'P', 9, 3), offer("v", 'P', 5, 1)}));
  apply(cluster_config(*cluster, 'Q', {offer("u", 'Q', 7, 2)}));
  std::string taken;
  for (auto& u : cluster->get_unknown_folders())
    if (u->get_id() == "u" && u->device_id().get_sha256() == digest('P'))
      taken = u->get_key();
  ASSERT_FALSE(taken.empty());
  apply(add_folder("u"));
  apply(share('P', "u"));
  ASSERT_TRUE(h->coordinator->apply_errors.empty());
  EXPECT_FALSE(holds(h->committed(), taken));
  expect_store_is_model();

  start();
  auto offers = std::distance(cluster->get_unknown_folders().begin(), cluster->get_unknown_folders().end());
  EXPECT_EQ(offers, 2) << "only v of P and u of Q are still offered";
  for (auto& u : cluster->get_unknown_folders())
    EXPECT_NE(u->get_key(), taken);
  auto info = info_of(*cluster, 'P', "u");
  ASSERT_TRUE(info) << "the share is gone";
  EXPECT_EQ(info->get_index(), 9u);
  EXPECT_EQ(info->get_max_sequence(), 0) << "nothing of the offered index is held yet";
  expect_store_is_model();
}

TEST_F(DbActorSave, DownloadedFileIsSavedWithItsSource) {
  start();
  peer_shares('P');
  apply(index(*cluster, 'P', {peer_file("a", 1, {1, 2})}));
  apply(clone(*cluster, 'P', "a"));
  expect_store_is_model();
  apply(finish_ack(*cluster, "a"));
  expect_store_is_model();
  EXPECT_EQ(file_of(*cluster, 'L', "a")->get_sequence(), info_of(*cluster, 'L')->get_max_sequence());
}

// The acknowledgement of a finished download comes after the peer replaced that version, whose
// blocks only it used: the finished version is recorded with its blocks, made again in the
// cluster and stored, and the next start loads it as it was.
TEST_F(DbActorSave, AcknowledgementAfterThePeerMovedOnIsStoredWithItsBlocks) {
  temp_dir_t own;
  db_fixture_t::start(1, own.path());
  peer_shares('P');
  apply(scan(*cluster, peer_file("a", 0, {9}))); // an older version of our own
  apply(index(*cluster, 'P', {peer_file("a", 1, {1, 2})}));
  apply(clone(*cluster, 'P', "a"));
  auto ack = finish_ack(*cluster, "a");
  apply(index(*cluster, 'P', {peer_file("a", 2, {3})}));
  EXPECT_FALSE(holds(h->committed(), block_key(1)));
  apply(ack);
  auto local = file_of(*cluster, 'L', "a");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->get_version().as_proto().counters(0).value(), 1u);
  EXPECT_TRUE(local->is_locally_complete());
  EXPECT_TRUE(holds(h->committed(), block_key(1)));
  EXPECT_TRUE(holds(h->committed(), block_key(2)));
  expect_store_is_model();

  expect_restart_loads_the_same(own.path());
  auto loaded = file_of(*cluster, 'L', "a");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->get_blocks_count(), 2u);
  EXPECT_TRUE(loaded->get_block(0)->get_hash() == hash_of(1));
  h.reset();
}

// The fs side refuses a record without blocks: the local record its clone made is taken back
// in the store as in the model, and what it replaced is stored again.
TEST_F(DbActorSave, RefusedCloneWithoutBlocksIsTakenBack) {
  struct case_t {
    const char* name;
    bool ours; // a complete file of our own had the name
  } cases[] = {{"a new record goes", false}, {"our own file comes back", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir_t own;
    db_fixture_t::start(1, own.path());
    peer_shares('P');
    if (c.ours)
      apply(scan(*cluster, peer_file("d", 0, {4})));
    auto mine = file_of(*cluster, 'L', "d");
    auto mine_version = mine ? mine->get_version() : model::version_t{};
    mine.reset();
    proto::FileInfo directory;
    directory.set_name("d");
    directory.set_type(proto::DIRECTORY);
    directory.set_sequence(5);
    directory.mutable_version()->add_counters()->set_id(1);
    directory.mutable_version()->mutable_counters(0)->set_value(5);
    apply(index(*cluster, 'P', {directory}));
    auto cloned = clone(*cluster, 'P', "d");
    apply(cloned);
    auto made = file_of(*cluster, 'L', "d");
    ASSERT_TRUE(made && made->is_dir());
    auto key = made->get_key();
    EXPECT_TRUE(holds(h->committed(), key));
    auto& clone_diff = dynamic_cast<const mdiff::modify::clone_file_t&>(*cloned);
    apply(new mdiff::modify::refuse_file_t(clone_diff, *made, make_error_code(std::errc::file_exists)));
    made.reset();
    auto local = file_of(*cluster, 'L', "d");
    EXPECT_EQ(static_cast<bool>(local), c.ours);
    EXPECT_EQ(holds(h->committed(), key), c.ours);
    if (local) {
      EXPECT_TRUE(local->is_file());
      EXPECT_TRUE(local->is_locally_complete());
      EXPECT_EQ(local->get_version(), mine_version);
      EXPECT_EQ(local->get_sequence(), info_of(*cluster, 'L')->get_max_sequence());
      EXPECT_TRUE(holds(h->committed(), block_key(4)));
    }
    local.reset();
    expect_store_is_model();
    expect_restart_loads_the_same(own.path());
    h.reset();
  }
}

// The peer dropped its file (a reset) between the clone's making and its apply: apply leaves
// the cluster as it is, and so does the save.
TEST_F(DbActorSave, CloneOfAFileThePeerDroppedSavesNothing) {
  start();
  peer_shares('P');
  apply(index(*cluster, 'P', {peer_file("a", 1, {1})}));
  auto late = clone(*cluster, 'P', "a");
  apply(reset(*cluster, 'P'));
  auto before = h->committed();
  apply(late);
  EXPECT_FALSE(file_of(*cluster, 'L', "a"));
  EXPECT_EQ(h->committed(), before);
  expect_store_is_model();
}

// Cloning a version without blocks (a deletion) over an existing local file takes the next
// local sequence: the local folder info is saved with the file, or the next start would hand
// that sequence out again.
TEST_F(DbActorSave, CloneWithoutBlocksSavesTheLocalSequence) {
  start();
  peer_shares('P');
  apply(scan(*cluster, peer_file("x", 0, {1})));
  auto deleted = peer_file("x", 2, {});
  deleted.set_deleted(true);
  apply(index(*cluster, 'P', {deleted}));
  auto max_before = info_of(*cluster, 'L')->get_max_sequence();
  apply(clone(*cluster, 'P', "x"));
  ASSERT_GT(info_of(*cluster, 'L')->get_max_sequence(), max_before);
  expect_store_is_model();
}

// A diff takes a block for known; before it is applied another change drops that block from
// the cluster and the store; apply makes it again. The saved file must not name a block the
// store lacks, or the next start could not load.
TEST_F(DbActorSave, BlockMadeAgainByApplyIsStored) {
  struct case_t {
    const char* name;
    bool from_peer;
  } cases[] = {{"local update", false}, {"peer index", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir_t own;
    db_fixture_t::start(1, own.path());
    peer_shares('P');
    apply(scan(*cluster, peer_file("x", 0, {5})));
    auto late = c.from_peer ? index(*cluster, 'P', {peer_file("p", 1, {5})}) : scan(*cluster, peer_file("y", 0, {5}));
    // The diff itself does not call block 5 new.
    if (c.from_peer) {
      for (auto& b : dynamic_cast<const mdiff::peer::update_folder_t&>(*late).blocks)
        EXPECT_NE(b.hash(), hash_of(5));
    } else {
      EXPECT_FALSE(dynamic_cast<const mdiff::modify::local_update_t&>(*late).new_blocks.count(hash_of(5)));
    }
    apply(scan(*cluster, peer_file("x", 0, {6}))); // drops block 5
    EXPECT_FALSE(holds(h->committed(), block_key(5)));
    apply(late);
    EXPECT_TRUE(holds(h->committed(), block_key(5)));
    expect_store_is_model();

    expect_restart_loads_the_same(own.path());
    h.reset();
  }
}

// A diff lists a block that only the versions it replaces use; before it is applied another
// change links that block to a file of its own. Apply keeps the block, and so does the store.
TEST_F(DbActorSave, BlockPickedUpMeanwhileStaysStored) {
  struct case_t {
    const char* name;
    int kind; // 0 local update, 1 peer index, 2 index reset
  } cases[] = {{"local update", 0}, {"peer index", 1}, {"index reset", 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir_t own;
    db_fixture_t::start(1, own.path());
    peer_shares('P');
    diff_ptr_t late;
    if (c.kind == 0) {
      apply(scan(*cluster, peer_file("x", 0, {1, 2})));
      late = scan(*cluster, peer_file("x", 0, {1}));
      apply(index(*cluster, 'P', {peer_file("a", 1, {2})}));
    } else {
      apply(index(*cluster, 'P', {peer_file("a", 1, {2})}));
      late = c.kind == 1 ? index(*cluster, 'P', {peer_file("a", 2, {4})}) : reset(*cluster, 'P');
      apply(scan(*cluster, peer_file("y", 0, {2})));
    }
    apply(late);
    ASSERT_TRUE(cluster->get_blocks().by_hash(hash_of(2)));
    EXPECT_TRUE(holds(h->committed(), block_key(2)));
    expect_store_is_model();
    h.reset();
  }
}

// Two updates of one file judged on the same scan: both list the same dropped block. The
// second finds it gone already, which is no failure.
TEST_F(DbActorSave, BlockDroppedTwiceIsNoFailure) {
  start();
  apply(add_folder("f"));
  apply(scan(*cluster, peer_file("x", 0, {1})));
  auto first = scan(*cluster, peer_file("x", 0, {2}));
  auto second = scan(*cluster, peer_file("x", 0, {3}));
  apply(first);
  apply(second);
  EXPECT_FALSE(holds(h->committed(), block_key(1)));
  expect_store_is_model();
}

} // namespace
} // namespace tallowmere::test::db
