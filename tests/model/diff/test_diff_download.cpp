// A download as the model sees it, on two replicas: clone, lock, block transactions and their
// acknowledgements, finish; the outcomes of cloning and of local scans; races a peer can cause.

#include "model/diff/support/diff.h"

#include "model/diff/aggregate.h"
#include "model/diff/block_visitor.h"
#include "model/diff/file_iterator.h"
#include "model/diff/modify/block_diffs.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/cluster_update.h"
#include "model/diff/peer/update_folder.h"

#include <gtest/gtest.h>

#include <array>

namespace tallowmere::test {
namespace {

using namespace model::diff;

/// Two replicas made alike; every diff goes to both, in the same order.
struct replicas_t {
  std::array<model::cluster_ptr_t, 2> clusters{make_cluster(9), make_cluster(9)};
  // Must be declared after clusters, since members are initialised in that order. Diffs are built
  // from this replica alone; the second one sees only what the diffs carry.
  model::cluster_t& main = *clusters[0];

  // The share names both the peer and the folder, so it has to come last.
  replicas_t() {
    both(new modify::update_peer_t(device_record("p"), digest('P')));
    both(new modify::create_folder_t(folder_record("f")));
    both(new modify::share_folder_t(digest('P'), "f"));
  }
  // Takes ownership of a diff fresh from new and drops it on return, so the caller must not use
  // the pointer afterwards. A failed ASSERT_TRUE leaves only this function; the calling test goes
  // on.
  template <typename Diff> void both(Diff* raw) {
    boost::intrusive_ptr<base_diff_t> diff(raw);
    for (auto& c : clusters) {
      auto r = diff->apply(*c);
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  // For diffs that somebody else holds too, or that are applied later than they were built.
  void both(const cluster_diff_ptr_t& diff) {
    for (auto& c : clusters)
      ASSERT_TRUE(diff->apply(*c));
  }
  model::device_ptr_t peer() const { return main.get_devices().by_sha256(digest('P')); }
  model::folder_info_ptr_t info(char device) const {
    return main.get_folders().by_id("f")->get_folder_infos().by_device_id(digest(device));
  }
  // Looks the record up at each call. Cloning, scans and acknowledgements may put a new record
  // under the same name, and a pointer fetched earlier then still shows the old one.
  model::file_info_ptr_t file(char device, std::string_view name) const {
    return info(device)->get_file_infos().by_name(name);
  }
  // The update is checked and built against main, then applied to both replicas. value() throws if
  // the message is refused, which fails the test.
  void index(std::vector<proto::FileInfo> files) {
    proto::IndexUpdate message;
    message.set_folder("f");
    for (auto& f : files)
      *message.add_files() = f;
    both(peer::update_folder_t::create(main, *peer(), message).value());
  }
  // The diff judges the file against main's state when it is constructed, so each scan must be
  // built after the previous one was applied.
  void scan(proto::FileInfo file) { both(new modify::local_update_t(main, "f", std::move(file))); }
  // Compares the replicas with each other, not with an expected state; the tests check particular
  // values themselves.
  void equal() const {
    EXPECT_EQ(snapshot(*clusters[0]), snapshot(*clusters[1]));
    EXPECT_TRUE(blocks_are_sound(*clusters[0]));
    EXPECT_TRUE(blocks_are_sound(*clusters[1]));
  }
};

/// Collects what transaction callbacks hand on.
struct outbox_t {
  std::vector<block_diff_ptr_t> sent;
  // The callback keeps a pointer to this outbox, so the outbox must outlive the transactions using
  // it. It runs when a transaction dies: a non-zero error count gives a rejection, zero an
  // acknowledgement.
  modify::dispose_callback_t callback() {
    return [this](modify::block_transaction_t& t) {
      if (t.errors.load())
        sent.emplace_back(new modify::block_rej_t(t));
      else
        sent.emplace_back(new modify::block_ack_t(t));
    };
  }
};

TEST(DiffDownload, ThreeBlockFileOnTwoReplicas) {
  replicas_t r;
  r.scan(peer_file("other", 0, {3})); // block 3 is present locally already
  r.index({peer_file("movie", 4, {1, 2, 3})});
  auto max_before = r.info('L')->get_max_sequence();

  model::file_iterator_t files(r.main, r.peer());
  auto peer_file_ptr = files.next();
  ASSERT_TRUE(peer_file_ptr);
  ASSERT_EQ(peer_file_ptr->get_name(), "movie");
  r.both(new modify::clone_file_t(*peer_file_ptr));
  auto local = r.file('L', "movie");
  ASSERT_TRUE(local);
  // A file with blocks still to fetch gets sequence 0 and leaves the folder's maximum alone, so it
  // is not announced yet. Its real number comes with the finish acknowledgement.
  EXPECT_EQ(local->get_sequence(), 0);
  EXPECT_EQ(local->get_source(), peer_file_ptr);
  EXPECT_EQ(r.info('L')->get_max_sequence(), max_before);
  r.both(new modify::lock_file_t(*peer_file_ptr, true));
  EXPECT_TRUE(peer_file_ptr->is_locked());

  outbox_t out;
  {
    // The scope matters: the writes, and with them the transactions, die at its end, and only then
    // does the outbox fill.
    model::blocks_iterator_t blocks(peer_file_ptr);
    std::vector<block_diff_ptr_t> writes;
    while (blocks) {
      // Blocks 1 and 2 are not here and are appended; block 3 is found in "other" and comes back
      // with a local source, so it is cloned.
      auto b = blocks.next(true);
      if (b.local)
        writes.emplace_back(new modify::clone_block_t(b, out.callback()));
      else
        writes.emplace_back(new modify::append_block_t(*b.file, b.block_index, "data", out.callback()));
    }
    ASSERT_EQ(writes.size(), 3u);
    // The unchecked cast relies on the iterator's order: the third write is the one for block 3.
    // Its source index is 0 because "other" holds that block alone.
    auto& clone = static_cast<const modify::clone_block_t&>(*writes[2]);
    EXPECT_EQ(clone.source_file_name, "other");
    EXPECT_EQ(clone.source_device_id, digest('L'));
    EXPECT_EQ(clone.source_block_index, 0u);
    for (auto& w : writes)
      for (auto& c : r.clusters)
        ASSERT_TRUE(w->apply(*c));
    EXPECT_TRUE(out.sent.empty()); // outcomes come when the transactions die
  }
  ASSERT_EQ(out.sent.size(), 3u);
  for (auto& ack : out.sent) {
    ASSERT_TRUE(dynamic_cast<modify::block_ack_t*>(ack.get()));
    for (auto& c : r.clusters)
      ASSERT_TRUE(ack->apply(*c));
  }
  EXPECT_TRUE(peer_file_ptr->is_locally_complete());
  EXPECT_FALSE(local->is_locally_complete()); // the local file completes with the acknowledgement

  // Unlocking and finishing travel as one diff. The finish itself changes nothing in the model;
  // the new record comes from the acknowledgement below.
  r.both(cluster_diff_ptr_t(new aggregate_t(
      {cluster_diff_ptr_t(new modify::lock_file_t(*peer_file_ptr, false)), new modify::finish_file_t(*local)})));
  EXPECT_FALSE(peer_file_ptr->is_locked());
  r.both(new modify::finish_file_ack_t(*local));

  auto done = r.file('L', "movie");
  ASSERT_TRUE(done);
  // The acknowledgement puts a new record in place of the old one but keeps its uuid, so local is
  // stale from here on and serves only for comparison.
  EXPECT_NE(done, local);
  EXPECT_EQ(done->get_uuid(), local->get_uuid());
  EXPECT_TRUE(done->is_locally_complete());
  EXPECT_EQ(done->get_version(), peer_file_ptr->get_version());
  // The first number this download uses up: cloning, locking and the block acknowledgements took
  // none, so it is exactly one above the maximum left by the scan.
  EXPECT_EQ(done->get_sequence(), max_before + 1);
  EXPECT_EQ(r.info('L')->get_max_sequence(), max_before + 1);
  EXPECT_TRUE(done->get_source_device().empty());
  EXPECT_FALSE(done->is_locked() || done->is_unreachable() || done->is_synchronizing() || done->is_unlocking());
  r.equal();
}

TEST(DiffDownload, RejectedBlockMarksThePeerFileUnreachable) {
  replicas_t r;
  r.index({peer_file("movie", 4, {1, 2, 3})});
  auto file = r.file('P', "movie");
  r.both(new modify::clone_file_t(*file));
  outbox_t out;
  {
    // The write is never applied. It only has to die with a non-zero error count, which makes the
    // callback choose a rejection.
    boost::intrusive_ptr<modify::append_block_t> write(new modify::append_block_t(*file, 1, "x", out.callback()));
    write->errors.fetch_add(1);
  }
  ASSERT_EQ(out.sent.size(), 1u);
  ASSERT_TRUE(dynamic_cast<modify::block_rej_t*>(out.sent[0].get()));
  auto missing = file->get_missing();
  for (auto& c : r.clusters)
    ASSERT_TRUE(out.sent[0]->apply(*c));
  // A rejection must not count as data: block 1 stays unavailable and the number of missing blocks
  // is as before.
  EXPECT_FALSE(file->is_locally_available(1));
  EXPECT_EQ(file->get_missing(), missing);

  // While the flag is set, neither iterator offers anything: no blocks of this file and no files
  // of this peer, whose only file it is. Clearing the flag goes through the same diff.
  r.both(new modify::mark_reachable_t(*file, false));
  EXPECT_TRUE(file->is_unreachable());
  EXPECT_FALSE(model::blocks_iterator_t(file));
  EXPECT_FALSE(model::file_iterator_t(r.main, r.peer()));
  r.both(new modify::mark_reachable_t(*file, true));
  EXPECT_FALSE(file->is_unreachable());
  r.equal();
}

TEST(DiffDownload, LockAndReachableTouchOnlyTheirBits) {
  replicas_t r;
  r.index({peer_file("a", 1, {1})});
  auto file = r.file('P', "a");
  // Set directly on main's record, not through a diff, so the replicas may differ from here on.
  // That is why the checks below look at main alone.
  file->mark_synchronizing();
  auto flags = file->get_flags();
  r.both(new modify::lock_file_t(*file, true));
  EXPECT_EQ(file->get_flags(), flags | 0x08u);
  r.both(new modify::lock_file_t(*file, false));
  r.both(new modify::mark_reachable_t(*file, false));
  // Comparing with the flags taken before locking also shows that unlocking cleared 0x08; only
  // 0x20 has been added.
  EXPECT_EQ(file->get_flags(), flags | 0x20u);
  auto before = snapshot(r.main);
  // Finishing is a signal to visitors and leaves the model as it was.
  r.both(new modify::finish_file_t(*file));
  EXPECT_EQ(snapshot(r.main), before);
}

TEST(DiffDownload, CloneFileOutcomes) {
  auto deleted = peer_file("x", 5, {});
  deleted.set_deleted(true);
  auto dir = peer_file("x", 5, {});
  dir.set_type(proto::DIRECTORY);
  // In the expectations, replaced means that another record object stands under the name, and
  // has_source that the local record points at the peer's. A local file with other blocks keeps
  // its record and data and merely gets the source. With equal blocks, or none to fetch, the
  // peer's version is recorded at once under a new sequence.
  struct case_t {
    const char* name;
    std::optional<proto::FileInfo> local; // scanned before
    proto::FileInfo peer;
    bool new_uuid, complete, has_source, new_sequence, replaced;
  } cases[] = {
      {"no local file, blocks to fetch", {}, peer_file("x", 5, {1, 2}), true, false, true, false, true},
      {"local file with the same blocks", peer_file("x", 0, {1, 2}), peer_file("x", 5, {1, 2}), false, true, false,
       true, true},
      {"local file with other blocks", peer_file("x", 0, {1, 3}), peer_file("x", 5, {1, 2}), false, true, true, false,
       false},
      {"local file with fewer blocks", peer_file("x", 0, {1}), peer_file("x", 5, {1, 2}), false, true, true, false,
       false},
      {"deleted on the peer", peer_file("x", 0, {1}), deleted, false, true, false, true, true},
      {"a directory missing here", {}, dir, true, true, false, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    replicas_t r;
    if (c.local)
      r.scan(*c.local);
    auto before = r.file('L', "x");
    std::string old_uuid = before ? std::string(before->get_uuid()) : "";
    auto max = r.info('L')->get_max_sequence();
    r.index({c.peer});
    auto peer = r.file('P', "x");
    r.both(new modify::clone_file_t(*peer));
    auto local = r.file('L', "x");
    ASSERT_TRUE(local);
    EXPECT_EQ(local != before, c.replaced);
    // Without an earlier record there is no uuid to compare, so new_uuid is read only when one
    // existed.
    if (before) {
      EXPECT_EQ(std::string(local->get_uuid()) == old_uuid, !c.new_uuid);
    }
    EXPECT_EQ(local->is_locally_complete(), c.complete);
    EXPECT_EQ(local->get_source() == peer, c.has_source);
    EXPECT_EQ(r.info('L')->get_max_sequence(), c.new_sequence ? max + 1 : max);
    if (c.replaced) {
      // In the first row the record is new but incomplete, so its sequence is 0 and the maximum
      // stays. A deleted file needs no data and gets max + 1 immediately.
      EXPECT_EQ(local->get_sequence(), c.new_sequence ? max + 1 : 0);
      EXPECT_EQ(local->get_blocks_count(), peer->get_blocks_count());
    }
    r.equal();
  }
}

TEST(DiffDownload, ATouchOverAnUnfinishedDownloadPutsNoDataInPlace) {
  replicas_t r;
  r.index({peer_file("x", 5, {1, 2})});
  r.both(new modify::clone_file_t(*r.file('P', "x")));
  auto local = r.file('L', "x");
  ASSERT_FALSE(local->is_locally_complete());
  // The peer gives the same data a new version before any block came.
  r.index({peer_file("x", 6, {1, 2})});
  auto peer = r.file('P', "x");
  // The local record already lists the same blocks as the new version, which for a complete file
  // would mean nothing to fetch. Here no block ever arrived, so equal block lists must not make
  // the record complete.
  r.both(new modify::clone_file_t(*peer));
  auto now = r.file('L', "x");
  EXPECT_FALSE(now->is_locally_complete());
  EXPECT_EQ(now->get_source(), peer); // the download goes on for the new version
  EXPECT_TRUE(now->need_download(*peer));
  r.equal();
}

TEST(DiffDownload, RestartDoesNotReannounceAnUnchangedFile) {
  replicas_t r;
  r.scan(peer_file("x", 0, {1, 2}));
  auto local = r.file('L', "x");
  // The peer holds exactly our version, and our blocks are not known to be present yet.
  auto same = peer_file("x", 3, {1, 2});
  same.clear_version();
  // Overwrites the peer's version with ours, so the two compare as identical and only the missing
  // blocks can ask for a download.
  local->get_version().fill(*same.mutable_version());
  r.index({same});
  auto peer = r.file('P', "x");
  // Unlinking and linking the blocks again forgets that they are present. Index 0 gets block 1 and
  // index 1 gets block 2, as scanned. Only main is changed; the clone below brings the replicas
  // together again.
  local->remove_blocks();
  for (std::size_t i = 0; i < 2; ++i)
    local->assign_block(r.main.get_blocks().by_hash(hash_of(static_cast<int>(i) + 1)), i);
  ASSERT_TRUE(local->need_download(*peer));
  auto sequence = local->get_sequence();
  auto max = r.info('L')->get_max_sequence();
  r.both(new modify::clone_file_t(*peer));
  auto now = r.file('L', "x");
  // Cloning an identical version marks the data as present but keeps the sequence. A new number
  // would announce the file again although nothing changed.
  EXPECT_EQ(now->get_sequence(), sequence);
  EXPECT_EQ(r.info('L')->get_max_sequence(), max);
  EXPECT_TRUE(now->is_locally_complete());
  EXPECT_FALSE(now->need_download(*peer));
}

// Scanned bytes that are exactly a peer's version of the file (a download put in place whose
// acknowledgement was lost with the last run) are that version; a local change otherwise.
TEST(DiffDownload, AScanOfAPeersExactDataTakesItsVersion) {
  using model::version_relation_t;
  struct case_t {
    const char* what;
    std::vector<std::vector<int>> before; ///< our scans before the peer's index
    std::vector<std::vector<int>> after;  ///< our scans after it, the last one judged
    version_relation_t expected;          ///< of our final version against the peer's
  };
  // The fourth row shows the limit of the rule: the peer holds our first version, the scan of
  // block 4 makes ours newer, and returning to blocks 1 and 2 does not fall back to the peer's
  // older version. In the last row one matching block out of two is not enough.
  const case_t cases[] = {
      {"no record of ours, the peer's data", {}, {{1, 2}}, version_relation_t::identical},
      {"no record of ours, other data", {}, {{1, 3}}, version_relation_t::conflict},
      {"a record of ours in conflict, then the peer's data", {}, {{4}, {1, 2}}, version_relation_t::identical},
      {"our newer record, then the peer's (older) data again", {{1, 2}}, {{4}, {1, 2}}, version_relation_t::newer},
      {"the peer's data shorter by a block", {}, {{1}}, version_relation_t::conflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replicas_t r;
    for (auto& blocks : c.before)
      r.scan(peer_file("x", 0, blocks));
    auto theirs = peer_file("x", 5, {1, 2});
    // With an earlier scan the peer must hold our version, so that the next local change descends
    // from it. Otherwise the versions would be unrelated and in conflict.
    if (!c.before.empty()) { // the peer took our version
      theirs.clear_version();
      r.file('L', "x")->get_version().fill(*theirs.mutable_version());
    }
    r.index({theirs});
    for (auto& blocks : c.after)
      r.scan(peer_file("x", 0, blocks));
    auto ours = r.file('L', "x");
    auto peer = r.file('P', "x");
    ASSERT_TRUE(ours && peer);
    EXPECT_EQ(model::compare(ours->get_version(), peer->get_version()), c.expected);
    EXPECT_TRUE(ours->is_locally_complete());
    EXPECT_FALSE(ours->need_download(*peer));
    r.equal();
  }
}

TEST(DiffDownload, LocalUpdateBlockSets) {
  using hashes_t = modify::local_update_t::hashes_t;
  auto h = [](std::initializer_list<int> ns) {
    hashes_t out;
    for (auto n : ns)
      out.insert(hash_of(n));
    return out;
  };
  auto gone = peer_file("a", 0, {});
  gone.set_deleted(true);
  // new_blocks are the hashes the update has to add to the cluster, removed_blocks those it may
  // drop. In the row keeping a block, {1, 2} becomes {2, 3}: 3 is new, 1 is removed and 2 is in
  // neither set.
  struct case_t {
    const char* name;
    std::vector<proto::FileInfo> before; // scanned first
    proto::FileInfo update;
    hashes_t new_blocks, removed_blocks;
    std::vector<int> left; // blocks in the cluster afterwards
    std::vector<proto::FileInfo> peer_index = {}; // the peer's, before
  } cases[] = {
      {"new file", {}, peer_file("a", 0, {1, 2}), h({1, 2}), {}, {1, 2}},
      {"new file repeating a block", {}, peer_file("a", 0, {1, 1, 2}), h({1, 2}), {}, {1, 2}},
      {"changed file keeping a block", {peer_file("a", 0, {1, 2})}, peer_file("a", 0, {2, 3}), h({3}), h({1}),
       {2, 3}},
      {"old block used by another file stays", {peer_file("a", 0, {1, 2}), peer_file("b", 0, {1})},
       peer_file("a", 0, {3}), h({3}), h({2}), {1, 3}},
      {"old block used twice by the old version stays", {peer_file("a", 0, {1, 1})}, peer_file("a", 0, {3}), h({3}),
       {}, {1, 3}},
      {"removed file", {peer_file("a", 0, {1, 2})}, gone, {}, h({1, 2}), {}},
      {"a peer's block is reused", {}, peer_file("a", 0, {1, 3}), h({1}), {}, {1, 2, 3},
       {peer_file("p", 1, {2, 3})}},
      // The data's size wins over what a peer said of the hash.
      {"a peer's block of another size", {}, peer_file("a", 0, {1, 3}), h({1, 3}), {}, {1, 2, 3},
       {peer_file("p", 1, {2, 3}, 100)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    replicas_t r;
    // The peer's index goes in before our scans, so blocks it brought are already in the cluster
    // when the update is judged: of {1, 3} only 1 is new when the peer has 3.
    if (!c.peer_index.empty())
      r.index(c.peer_index);
    for (auto& f : c.before)
      r.scan(f);
    auto previous = r.file('L', "a");
    std::string uuid = previous ? std::string(previous->get_uuid()) : "";
    auto max = r.info('L')->get_max_sequence();
    // Both sets are worked out in the constructor, so they can be checked before anything is
    // applied.
    boost::intrusive_ptr<modify::local_update_t> diff(new modify::local_update_t(r.main, "f", c.update));
    EXPECT_EQ(diff->new_blocks, c.new_blocks);
    EXPECT_EQ(diff->removed_blocks, c.removed_blocks);
    r.both(cluster_diff_ptr_t(diff));
    auto file = r.file('L', "a");
    EXPECT_EQ(file->get_sequence(), max + 1);
    if (previous) {
      EXPECT_EQ(std::string(file->get_uuid()), uuid);
    }
    EXPECT_TRUE(file->is_locally_complete());
    std::vector<int> left;
    // The rows use blocks 1 to 3 only, so probing these three hashes shows what is left. A row
    // with a higher block number needs a wider range.
    for (int n = 1; n <= 3; ++n)
      if (r.main.get_blocks().by_hash(hash_of(n)))
        left.push_back(n);
    EXPECT_EQ(left, c.left);
    ASSERT_FALSE(file->get_version().empty());
    // re-announced as scanned
    auto announced = file->as_proto();
    // Comparing the serialized blocks covers every field set in them, not just the hash.
    for (int i = 0; i < c.update.blocks_size(); ++i)
      EXPECT_EQ(announced.blocks(i).SerializeAsString(), c.update.blocks(i).SerializeAsString()) << i;
    r.equal();
  }
}

TEST(DiffDownload, AvailabilityFromScans) {
  replicas_t r;
  r.scan(peer_file("a", 0, {1, 2, 3, 4}));
  auto file = r.file('L', "a");
  // As after a load: nothing known present.
  file->remove_blocks();
  for (std::size_t i = 0; i < 4; ++i)
    file->assign_block(r.main.get_blocks().by_hash(hash_of(static_cast<int>(i) + 1)), i);
  file->mark_local_available(1);
  file->mark_local_available(3);
  // Four blocks, of which indexes 1 and 3 were marked, leave two missing. The diff below then
  // declares the whole file present, whatever was marked before.
  EXPECT_EQ(file->get_missing(), 2u);
  r.both(new modify::file_availability_t(*file));
  EXPECT_EQ(file->get_missing(), 0u);

  r.index({peer_file("b", 2, {5, 6, 7})});
  auto peer = r.file('P', "b");
  // The number is the last index present, inclusive: 1 covers blocks 0 and 1, but not 2.
  r.both(new modify::blocks_availability_t(*peer, 1));
  EXPECT_TRUE(peer->is_locally_available(0) && peer->is_locally_available(1));
  EXPECT_FALSE(peer->is_locally_available(2));
  r.both(new modify::blocks_availability_t(*peer, 5)); // beyond the end, some again: counted once
  EXPECT_EQ(peer->get_missing(), 0u);
  // A changed version makes the scan's finding stale.
  auto stale = boost::intrusive_ptr<modify::file_availability_t>(new modify::file_availability_t(*file));
  // The new scan gives the file another version, so the finding made for the old one has to be
  // ignored. Applying it still succeeds.
  r.scan(peer_file("a", 0, {1}));
  auto before = snapshot(r.main);
  r.both(cluster_diff_ptr_t(stale));
  EXPECT_EQ(snapshot(r.main), before);
}

TEST(DiffDownload, PeerResetsItsIndexDuringADownload) {
  replicas_t r;
  r.index({peer_file("movie", 4, {1, 2})});
  auto file = r.file('P', "movie");
  r.both(new modify::clone_file_t(*file));
  r.both(new modify::lock_file_t(*file, true));
  outbox_t out;
  // Kept alive across the reset below, so that its outcome arrives when the peer's file record is
  // gone.
  boost::intrusive_ptr<modify::append_block_t> write(new modify::append_block_t(*file, 0, "d", out.callback()));

  proto::ClusterConfig config;
  auto* f = config.add_folders();
  f->set_id("f");
  auto* d = f->add_devices();
  d->set_id(digest('P'));
  // An index id other than the one we know means that the peer started its index anew, and its
  // recorded files are dropped.
  d->set_index_id(r.info('P')->get_index() + 1);
  r.both(peer::cluster_update_t::create(r.main, *r.peer(), config).value());
  // Gives up the test's own reference, so the transaction has to report its outcome without help
  // from it.
  file.reset();

  write.reset();
  ASSERT_EQ(out.sent.size(), 1u);
  for (auto& c : r.clusters)
    ASSERT_TRUE(out.sent[0]->apply(*c));
  auto local = r.file('L', "movie");
  // The local record has lost the peer file it was cloned from. The acknowledgement must then do
  // nothing and must not taint the cluster.
  r.both(new modify::finish_file_ack_t(*local));
  EXPECT_EQ(r.file('L', "movie"), local); // nothing to finish from
  EXPECT_FALSE(r.main.is_tainted());
  r.equal();
}

TEST(DiffDownload, PeerUpdatesTheFileBeforeTheFinishAcknowledgement) {
  replicas_t r;
  r.index({peer_file("movie", 4, {1})});
  auto file = r.file('P', "movie");
  r.both(new modify::clone_file_t(*file));
  auto local = r.file('L', "movie");
  r.index({peer_file("movie", 5, {2})});
  // Built only after the second index replaced the peer's file, unlike in the next test. The
  // version the local record was cloned from is gone, so the record stays incomplete.
  r.both(new modify::finish_file_ack_t(*local));
  EXPECT_EQ(r.file('L', "movie"), local);
  EXPECT_FALSE(local->is_locally_complete());
  EXPECT_FALSE(r.main.is_tainted());
  r.equal();
}

// The acknowledgement is made when the finished download takes its name and may be applied
// only after the peer moved on: it still records exactly the version now on disk.
TEST(DiffDownload, AcknowledgementAfterANewerPeerVersionRecordsTheFinishedOne) {
  struct case_t {
    const char* name;
    bool older_local;   // the local file had an older version of its own (holding none of the blocks)
    bool pointed;       // the local file was pointed at the newer version before the ack came
    bool local_change;  // a local change was recorded after the finish
  } cases[] = {
      {"a new file, the peer's newer version arrived", false, false, false},
      {"a new file, pointed at the newer version", false, true, false},
      {"an older local file, pointed at the newer version", true, true, false},
      {"an older local file, the peer's newer version arrived", true, false, false},
      {"a local change since the finish stays", true, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    replicas_t r;
    if (c.older_local)
      r.scan(peer_file("movie", 0, {9}));
    r.index({peer_file("movie", 4, {1, 2})});
    r.both(new modify::clone_file_t(*r.file('P', "movie")));
    // Version and size are copied now, because the next index replaces the peer's record.
    auto finished_version = r.file('P', "movie")->get_version();
    auto finished_size = r.file('P', "movie")->get_size();
    // Made while the peer's finished version is still in place, so the diff itself must carry what
    // it records later.
    auto ack = cluster_diff_ptr_t(new modify::finish_file_ack_t(*r.file('L', "movie")));
    r.index({peer_file("movie", 5, {3, 2})});
    auto newer = r.file('P', "movie");
    ASSERT_FALSE(newer->get_version() == finished_version);
    if (c.older_local) { // block 1 had no user but the replaced version
      // The older local record kept its own block 9 and only pointed at the peer, so nothing holds
      // block 1 any longer. The acknowledgement has to bring it back, which the check of block 0
      // below confirms.
      EXPECT_FALSE(r.main.get_blocks().by_hash(hash_of(1)));
    }
    if (c.pointed)
      r.both(new modify::clone_file_t(*newer));
    if (c.local_change)
      r.scan(peer_file("movie", 0, {8}));
    // Taken after the optional steps, so the comparisons below show the effect of the
    // acknowledgement alone.
    auto before = r.file('L', "movie");
    auto max = r.info('L')->get_max_sequence();
    r.both(ack);
    auto local = r.file('L', "movie");
    ASSERT_TRUE(local);
    EXPECT_FALSE(r.main.is_tainted());
    r.equal();
    // The scan recorded data newer than the finished download. Applying the late acknowledgement
    // over it would lose the local change, so neither the record nor the maximum may move.
    if (c.local_change) {
      EXPECT_EQ(local, before);
      EXPECT_EQ(r.info('L')->get_max_sequence(), max);
      continue;
    }
    EXPECT_EQ(local->get_uuid(), before->get_uuid());
    EXPECT_EQ(local->get_version(), finished_version);
    EXPECT_EQ(local->get_size(), finished_size);
    EXPECT_EQ(local->get_sequence(), max + 1);
    EXPECT_EQ(r.info('L')->get_max_sequence(), max + 1);
    ASSERT_EQ(local->get_blocks_count(), 2u);
    EXPECT_TRUE(local->is_locally_complete());
    EXPECT_TRUE(local->get_block(0)->get_hash() == hash_of(1));
    EXPECT_TRUE(local->get_block(1)->get_hash() == hash_of(2));
    // The newer version is downloaded over it: through the source kept, or picked up afresh.
    EXPECT_TRUE(local->need_download(*newer));
    // Only a pointed record keeps its link to the newer version. Without the link the newer file
    // has no local counterpart yet, but the iterator offers it in both cases.
    EXPECT_EQ(newer->local_file(), c.pointed ? local : model::file_info_ptr_t{});
    model::file_iterator_t files(r.main, r.peer());
    EXPECT_EQ(files.next(), newer);
  }
}

TEST(DiffDownload, AScanOfARecordReplacedSinceChangesNothing) {
  using basis_t = modify::local_update_t::basis_t;
  // A download of the peer's version finished and acknowledged: the local record is the peer's.
  auto download = [](replicas_t& r) {
    // No block is transferred: the finish acknowledgement alone records the peer's version as
    // complete, which is enough here.
    r.index({peer_file("a", 4, {5})});
    r.both(new modify::clone_file_t(*r.file('P', "a")));
    r.both(new modify::finish_file_ack_t(*r.file('L', "a")));
  };
  struct case_t {
    const char* name;
    bool scanned_before; // the local file had a record when the scan judged it
    bool downloaded;     // a download replaced the record before the scan's finding came
    bool applied;
  } cases[] = {
      {"a new file, while a download of its name finished", false, true, false},
      {"a changed file, while a download replaced it", true, true, false},
      {"a changed file whose record stayed", true, false, true},
      {"a new file", false, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    replicas_t r;
    // Left as it is, the basis says that there was no record when the scan judged the file.
    // Otherwise it carries the version seen then.
    basis_t basis;
    if (c.scanned_before) {
      r.scan(peer_file("a", 0, {1}));
      basis = {true, r.file('L', "a")->get_version()};
    }
    if (c.downloaded)
      download(r);
    auto before = r.file('L', "a");
    auto max = r.info('L')->get_max_sequence();
    // The update applies only if the record is still the one in its basis. In the first row the
    // basis says no record, but the download has made one, so block 7 is dropped; in the third the
    // version still matches and the sequence grows by one.
    r.both(new modify::local_update_t(r.main, "f", peer_file("a", 0, {7}), basis));
    auto after = r.file('L', "a");
    if (c.applied) {
      EXPECT_EQ(after->get_sequence(), max + 1);
      EXPECT_TRUE(after->get_block(0)->get_hash() == hash_of(7));
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(r.info('L')->get_max_sequence(), max);
      EXPECT_EQ(model::compare(after->get_version(), r.file('P', "a")->get_version()),
                model::version_relation_t::identical);
    }
    EXPECT_FALSE(r.main.is_tainted());
    r.equal();
  }
}

TEST(DiffDownload, PeerLinksABlockThatALocalUpdateDrops) {
  replicas_t r;
  r.scan(peer_file("a", 0, {9}));
  // Judged while block 9 was only ours; a peer's index picks it up before it is applied.
  boost::intrusive_ptr<modify::local_update_t> change(new modify::local_update_t(r.main, "f", peer_file("a", 0, {8})));
  EXPECT_EQ(change->removed_blocks.count(hash_of(9)), 1u);
  r.index({peer_file("theirs", 2, {9})});
  // The removal set is out of date by now, so applying must look again at who uses block 9.
  // Trusting the set would take the block away from the peer's file.
  r.both(cluster_diff_ptr_t(change));
  EXPECT_TRUE(r.main.get_blocks().by_hash(hash_of(9)));
  r.equal();
}

// Makes a block diff from bare names, so the acknowledgements below can refer to files, blocks and
// folders that do not exist.
struct named_t final : block_diff_t {
  using block_diff_t::block_diff_t;
  outcome::result<void> apply_impl(model::cluster_t&) const override { return outcome::success(); }
};

TEST(DiffDownload, AcknowledgementForAFileThatIsGone) {
  replicas_t r;
  r.index({peer_file("a", 1, {1})});
  // Three ways to miss: an unknown file, index 7 in a file of one block, and an unknown folder.
  // Each is ignored with success, since such outcomes can arrive late.
  modify::block_ack_t ack(named_t("nope", "f", digest('P'), 0));
  modify::block_ack_t beyond(named_t("a", "f", digest('P'), 7));
  modify::block_ack_t folder(named_t("a", "nope", digest('P'), 0));
  auto before = snapshot(r.main);
  for (auto* diff : {&ack, &beyond, &folder})
    EXPECT_TRUE(diff->apply(r.main));
  modify::lock_file_t lock(*r.file('P', "a"), true);
  modify::finish_file_ack_t finish(*r.file('P', "a"));
  // This cluster has neither the peer nor the folder, so diffs built from the other one find
  // nothing to act on.
  auto other = make_cluster(9);
  EXPECT_TRUE(lock.apply(*other));
  EXPECT_TRUE(finish.apply(*other));
  EXPECT_EQ(snapshot(r.main), before);
  EXPECT_FALSE(r.main.is_tainted());
}

// Notes only appends and acknowledgements; other diffs fall to the base visitor's handling.
struct visits_t : block_visitor_t {
  std::vector<std::string> seen;
  outcome::result<void> operator()(const modify::append_block_t&, void*) override {
    seen.push_back("append");
    return outcome::success();
  }
  outcome::result<void> operator()(const modify::block_ack_t&, void*) override {
    seen.push_back("ack");
    return outcome::success();
  }
};

TEST(DiffDownload, BareTransactionVisitsNothing) {
  replicas_t r;
  r.index({peer_file("a", 1, {1})});
  int calls = 0;
  {
    // Used as the plain base type, the transaction reaches neither overload of the visitor. Its
    // callback still runs once, when it dies at the end of the scope, so calls has to be declared
    // outside.
    modify::block_transaction_t bare(*r.file('P', "a"), 0, [&](auto&) { ++calls; });
    visits_t v;
    EXPECT_TRUE(bare.visit(v, nullptr));
    EXPECT_TRUE(bare.apply(r.main));
    EXPECT_TRUE(v.seen.empty());
  }
  EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace tallowmere::test
