// A peer's index: what the diff carries, the model after apply, and hostile records refused
// before any diff exists.

#include "model/diff/support/diff.h"

#include "fs/utils.h"
#include "model/diff/load/load_cluster.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/update_folder.h"
#include "model/error.h"

#include <gtest/gtest.h>

namespace tallowmere::test {
namespace {

using namespace model::diff;
using model::error_code_t;

// Starting model for the tests below: peer P shares folder "f" with the cluster, while "lonely"
// exists but is shared with nobody. Table tests build a new one per row, so rows can't influence
// one another.
struct peer_folder_t {
  model::cluster_ptr_t cluster = make_cluster();
  model::device_ptr_t peer;

  peer_folder_t() {
    apply_ok(modify::update_peer_t(device_record("p"), digest('P')), *cluster);
    apply_ok(modify::create_folder_t(folder_record("f")), *cluster);
    apply_ok(modify::create_folder_t(folder_record("lonely")), *cluster);
    // Sharing names both the device and the folder, so it comes after the diffs that create them.
    // "lonely" is left out on purpose: the refusal table needs a folder that exists yet is not
    // shared.
    apply_ok(modify::share_folder_t(digest('P'), "f"), *cluster);
    peer = cluster->get_devices().by_sha256(digest('P'));
  }
  // Looks the peer's side of "f" up again on each call, so a test sees the model as it stands
  // after its latest diff.
  model::folder_info_ptr_t info() const {
    return cluster->get_folders().by_id("f")->get_folder_infos().by_device(*peer);
  }
  // Judges the files against the cluster without applying anything, and hands the result back
  // unopened so that a test can look at either the diff or the error.
  outcome::result<cluster_diff_ptr_t> make(std::vector<proto::FileInfo> files, std::string folder = "f") const {
    proto::IndexUpdate message;
    message.set_folder(folder);
    for (auto& f : files)
      *message.add_files() = f;
    return peer::update_folder_t::create(*cluster, *peer, message);
  }
  // Judges and applies in one go. The ASSERT leaves only this function, so after a refusal nothing
  // is applied but the calling test still goes on.
  void index(std::vector<proto::FileInfo> files) {
    auto diff = make(std::move(files));
    ASSERT_TRUE(diff) << diff.error().message();
    apply_ok(*diff.value(), *cluster);
  }
};

// The cast is unchecked: pass only diffs that update_folder_t's factory made. The reference is
// good only while the diff pointer lives.
const peer::update_folder_t& as_update(const cluster_diff_ptr_t& diff) {
  return static_cast<const peer::update_folder_t&>(*diff);
}

// Each row sends a bad record behind a sound one and expects the exact error, an unchanged
// snapshot and an untainted cluster. The records are mostly sound ones with one field altered, so
// that the expected error can be put down to that field.
TEST(DiffUpdateFolder, RefusedIndexes) {
  auto deleted_with_block = peer_file("gone", 2, {1});
  deleted_with_block.set_deleted(true);
  auto huge = peer_file("huge", 1, {1});
  // The shift is done on a 64-bit value because 1 << 62 would overflow an int. A single listed
  // block comes nowhere near covering that size.
  huge.set_size(std::int64_t{1} << 62);
  auto no_blocks = peer_file("empty", 1, {});
  no_blocks.set_size(5000);
  auto short_hash = peer_file("short", 1, {1});
  short_hash.mutable_blocks(0)->set_hash("abc");
  auto uneven = peer_file("uneven", 1, {1, 2, 3});
  uneven.mutable_blocks(1)->set_size(1000); // a middle block that is not the block size
  auto oversum = peer_file("oversum", 1, {1, 2});
  oversum.set_size(oversum.size() - 1);
  auto tiny_block_size = peer_file("tiny", 1, {1, 2});
  tiny_block_size.set_block_size(1024);
  auto huge_block_size = peer_file("wide", 1, {1});
  huge_block_size.set_block_size(1 << 30);
  auto negative = peer_file("negative", 1, {});
  negative.set_size(-1);
  auto off_offset = peer_file("off", 1, {1, 2});
  // The second block has to begin where the first one ends, so an offset of 5 breaks the sequence
  // although hashes and sizes are left alone.
  off_offset.mutable_blocks(1)->set_offset(5);
  // Being marked invalid does not excuse a file from the block checks. Hash 9 is not in the model
  // yet, so there is no known size to contradict and the -1 has to be caught by itself.
  auto invalid_negative = peer_file("bad", 1, {9}); // the first announcer of a hash
  invalid_negative.set_invalid(true);
  invalid_negative.mutable_blocks(0)->set_size(-1);
  auto invalid_other_size = peer_file("bad", 1, {8}, 100);
  invalid_other_size.set_invalid(true);
  // Indexed beforehand to give hash 8 its size in the model. The later records announce the same
  // hash with 100 bytes and so contradict it.
  const std::vector<proto::FileInfo> known_8 = {peer_file("k", 1, {8})};

  struct case_t {
    const char* name;
    proto::FileInfo file;
    const char* folder;
    error_code_t expected;
    // Rows that need no earlier index leave this out and get an empty list. The row "new hash
    // given two sizes" needs none, since its conflict lies inside the message: "fine" lists hash 7
    // at the default size and "twice" lists it with 100.
    std::vector<proto::FileInfo> known = {}; // indexed first
  } cases[] = {
      {"folder the cluster lacks", peer_file("a", 1, {1}), "nope", error_code_t::folder_does_not_exist},
      {"folder not shared with the peer", peer_file("a", 1, {1}), "lonely", error_code_t::folder_is_not_shared},
      {"deleted file with a block", deleted_with_block, "f", error_code_t::unexpected_blocks},
      {"parent component", peer_file("../x", 1, {1}), "f", error_code_t::file_info_deserialization_failure},
      {"absolute name", peer_file("/etc/x", 1, {1}), "f", error_code_t::file_info_deserialization_failure},
      {"inner parent component", peer_file("a/../../x", 1, {1}), "f", error_code_t::file_info_deserialization_failure},
      {"size 2^62", huge, "f", error_code_t::invalid_block_size},
      {"negative size", negative, "f", error_code_t::invalid_block_size},
      {"size without blocks", no_blocks, "f", error_code_t::invalid_block_size},
      {"hash not 32 bytes", short_hash, "f", error_code_t::invalid_block_key_length},
      {"middle block of another size", uneven, "f", error_code_t::invalid_block_size},
      {"block sizes beyond the size", oversum, "f", error_code_t::invalid_block_size},
      {"block size other than the blocks'", tiny_block_size, "f", error_code_t::invalid_block_size},
      {"block size above the maximum", huge_block_size, "f", error_code_t::invalid_block_size},
      {"block off its offset", off_offset, "f", error_code_t::invalid_block_size},
      {"invalid file's block of size -1", invalid_negative, "f", error_code_t::invalid_block_size},
      // A hash has one size, whoever announced it first.
      {"new hash given two sizes", peer_file("twice", 1, {7}, 100), "f", error_code_t::invalid_block_size},
      {"known hash given another size", peer_file("x", 1, {8}, 100), "f", error_code_t::invalid_block_size, known_8},
      {"invalid file giving a known hash another size", invalid_other_size, "f", error_code_t::invalid_block_size,
       known_8},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_folder_t fx;
    if (!c.known.empty())
      fx.index(c.known);
    // Taken after the known files are indexed, so the later comparison shows only what the refused
    // message did.
    auto before = snapshot(*fx.cluster);
    // A sound file next to the hostile one does not save the message.
    auto diff = fx.make({peer_file("fine", 1, {7}), c.file}, c.folder);
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error(), model::make_error_code(c.expected));
    EXPECT_EQ(snapshot(*fx.cluster), before);
    // A refusal by the factory leaves the cluster usable. A refusal during apply does taint it, as
    // the test with two peers shows.
    EXPECT_FALSE(fx.cluster->is_tainted());
  }
}

// Shapes close to the refused ones that must still pass, all sent in one message so that a single
// wrong refusal fails the whole index.
TEST(DiffUpdateFolder, AcceptedShapes) {
  auto deleted = peer_file("gone", 2, {});
  deleted.set_deleted(true);
  auto dir = peer_file("dir", 3, {});
  dir.set_type(proto::DIRECTORY);
  auto small = peer_file("small", 4, {9}, 100); // one block shorter than the minimum block size
  small.set_block_size(100);
  auto invalid = peer_file("invalid", 6, {20}, 500); // an invalid file's sound blocks
  invalid.set_invalid(true);
  // The same 5000 bytes without blocks are refused for a valid file; here the invalid flag is what
  // makes the record acceptable.
  auto invalid_bare = peer_file("invalid-bare", 7, {}); // an invalid file that lists none
  invalid_bare.set_size(5000);
  invalid_bare.set_invalid(true);
  peer_folder_t fx;
  fx.index({deleted, dir, small, peer_file("tail", 5, {1, 2}, 10), invalid, invalid_bare});
  auto info = fx.info();
  EXPECT_EQ(info->get_file_infos().size(), 6u);
  EXPECT_TRUE(info->get_file_infos().by_name("gone")->is_deleted());
  EXPECT_EQ(info->get_file_infos().by_name("tail")->get_blocks_count(), 2u);
  // Hash 20 is listed by the invalid file alone, so finding it shows that an invalid file's blocks
  // enter the model too.
  EXPECT_EQ(fx.cluster->get_blocks().by_hash(hash_of(20))->get_size(), 500);
  // The 7 belongs to "invalid-bare", so an invalid file without blocks also moves the sequence
  // forward.
  EXPECT_EQ(info->get_max_sequence(), 7);
}

// An index without files is accepted and yields a diff that carries nothing, rather than an error
// or a null pointer.
TEST(DiffUpdateFolder, EmptyIndexChangesNothing) {
  peer_folder_t fx;
  auto before = snapshot(*fx.cluster);
  auto diff = fx.make({});
  ASSERT_TRUE(diff);
  EXPECT_TRUE(as_update(diff.value()).files.empty());
  EXPECT_TRUE(as_update(diff.value()).blocks.empty());
  apply_ok(*diff.value(), *fx.cluster);
  EXPECT_EQ(snapshot(*fx.cluster), before);
}

TEST(DiffUpdateFolder, SharedNewBlockIsRecordedPerUseAndKeptOnce) {
  peer_folder_t fx;
  auto diff = fx.make({peer_file("a", 1, {1, 2}), peer_file("b", 2, {2})});
  ASSERT_TRUE(diff);
  auto& update = as_update(diff.value());
  // One entry per use, in file order: 1 and 2 from "a", then 2 again from "b". Apply folds the
  // repeated hash into one block, which leaves two blocks in the cluster, with hash 2 used twice.
  ASSERT_EQ(update.blocks.size(), 3u);
  EXPECT_EQ(update.blocks[1].hash(), hash_of(2));
  EXPECT_EQ(update.blocks[2].hash(), hash_of(2));
  apply_ok(update, *fx.cluster);
  EXPECT_EQ(fx.cluster->get_blocks().size(), 2u);
  auto& files = fx.info()->get_file_infos();
  EXPECT_EQ(files.by_name("a")->get_block(1), files.by_name("b")->get_block(0));
  EXPECT_EQ(fx.cluster->get_blocks().by_hash(hash_of(2))->usages(), 2u);
}

TEST(DiffUpdateFolder, KnownNameKeepsItsUuidAndNewNameDrawsOne) {
  peer_folder_t fx;
  fx.index({peer_file("a", 1, {1})});
  // Copied into a string of its own, so the comparison below does not depend on the first
  // version's record still being there after the second index.
  std::string uuid(fx.info()->get_file_infos().by_name("a")->get_uuid());
  fx.index({peer_file("a", 2, {1}), peer_file("b", 3, {1})});
  auto& files = fx.info()->get_file_infos();
  EXPECT_EQ(files.by_name("a")->get_uuid(), uuid);
  EXPECT_EQ(files.by_name("a")->get_sequence(), 2);
  EXPECT_NE(files.by_name("b")->get_uuid(), uuid);
  EXPECT_EQ(files.size(), 2u);
}

// The steps give 6, then 3 and 4, which leave it at 6, then 5, 9 and 7, which raise it to 9. The
// highest number sits in the middle of the last message, so taking the last record's sequence
// would give 7 and fail.
TEST(DiffUpdateFolder, MaxSequenceOnlyGrows) {
  peer_folder_t fx;
  fx.index({peer_file("x", 6, {})}); // a zero-size file: no blocks whatever it lists
  EXPECT_EQ(fx.info()->get_file_infos().by_name("x")->get_blocks_count(), 0u);
  fx.index({peer_file("a", 3, {}), peer_file("b", 4, {})});
  EXPECT_EQ(fx.info()->get_max_sequence(), 6);
  fx.index({peer_file("c", 5, {}), peer_file("d", 9, {}), peer_file("e", 7, {})});
  EXPECT_EQ(fx.info()->get_max_sequence(), 9);
}

TEST(DiffUpdateFolder, ReplacedVersionsDropTheBlocksNothingElseUses) {
  peer_folder_t fx;
  // Block 2 stays in the new version, block 6 is used by a file that stays.
  fx.index({peer_file("a", 1, {1, 2, 5}), peer_file("keep", 2, {6})});
  auto diff = fx.make({peer_file("a", 3, {2, 6, 7})});
  ASSERT_TRUE(diff);
  auto& update = as_update(diff.value());
  // Of the old blocks 1, 2 and 5, only 2 is in the new version, so 1 and 5 go. Block 6 belongs to
  // "keep" and is no candidate. The outer parentheses stop the macro from splitting the braces at
  // the comma.
  EXPECT_EQ(update.removed_blocks, (peer::update_folder_t::hashes_t{hash_of(1), hash_of(5)}));
  apply_ok(update, *fx.cluster);
  // A reference to the cluster's own blocks, so the checks after the next index see that index's
  // effect without another lookup.
  auto& blocks = fx.cluster->get_blocks();
  EXPECT_FALSE(blocks.by_hash(hash_of(1)));
  EXPECT_FALSE(blocks.by_hash(hash_of(5)));
  for (int kept : {2, 6, 7})
    EXPECT_TRUE(blocks.by_hash(hash_of(kept))) << kept;
  EXPECT_EQ(blocks.size(), 3u);

  // A deleted version gives its blocks up too, except those another file still uses.
  auto gone = peer_file("a", 4, {});
  gone.set_deleted(true);
  // The deleted version lists no blocks, so "a" lets go of 2, 6 and 7. Block 6 survives because
  // "keep" still uses it.
  fx.index({gone});
  EXPECT_FALSE(blocks.by_hash(hash_of(2)));
  EXPECT_FALSE(blocks.by_hash(hash_of(7)));
  EXPECT_TRUE(blocks.by_hash(hash_of(6)));
}

// Two peers' controllers judge their indexes against the same model, and the coordinator
// applies one after the other: the second is applied to a model the first has changed.
TEST(DiffUpdateFolder, IndexesOfTwoPeersJudgedAgainstTheSameModel) {
  struct case_t {
    const char* name;
    std::vector<proto::FileInfo> before; ///< P's files when both are judged
    proto::FileInfo first;               ///< P's
    proto::FileInfo second;              ///< T's
    bool refused;                        ///< T's diff is refused at apply, before it changes anything
  };
  // In the last row P's diff drops block 9 while T's diff was judged when 9 was still in the
  // model. T's diff must therefore be able to bring the block back itself, or "b" would point at a
  // block the cluster no longer has.
  const case_t cases[] = {
      {"a new hash, the same size", {}, peer_file("a", 1, {9}, 100), peer_file("b", 1, {9}, 100), false},
      {"a new hash, another size", {}, peer_file("a", 1, {9}, 100), peer_file("b", 1, {9}), true},
      {"a block the first drops, the second takes", {peer_file("a", 1, {9})}, peer_file("a", 2, {8}),
       peer_file("b", 1, {9}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_folder_t fx;
    apply_ok(modify::update_peer_t(device_record("t"), digest('T')), *fx.cluster);
    apply_ok(modify::share_folder_t(digest('T'), "f"), *fx.cluster);
    auto other = fx.cluster->get_devices().by_sha256(digest('T'));
    if (!c.before.empty())
      fx.index(c.before);
    auto judge = [&](const model::device_t& device, const proto::FileInfo& file) {
      proto::IndexUpdate message;
      message.set_folder("f");
      *message.add_files() = file;
      return peer::update_folder_t::create(*fx.cluster, device, message);
    };
    auto first = judge(*fx.peer, c.first);
    // Both diffs are made before either is applied. Judging T's index after the first apply would
    // let the factory see the size conflict and there would be nothing left to test in apply.
    auto second = judge(*other, c.second);
    ASSERT_TRUE(first && second);
    apply_ok(*first.value(), *fx.cluster);
    auto theirs = fx.cluster->get_folders().by_id("f")->get_folder_infos().by_device(*other);
    // Applied directly instead of through apply_ok, since the row with another size must fail
    // here.
    auto r = second.value()->apply(*fx.cluster);
    EXPECT_EQ(!r, c.refused);
    // Unlike a refusal by the factory, one during apply marks the cluster as tainted, even though
    // the checks below find none of T's changes in it.
    EXPECT_EQ(fx.cluster->is_tainted(), c.refused);
    if (c.refused) {
      EXPECT_EQ(r.error(), model::make_error_code(error_code_t::invalid_block_size));
      EXPECT_FALSE(theirs->get_file_infos().by_name("b"));
      // Still 0, so the refusal came before the folder's sequence was touched, not halfway through
      // the diff.
      EXPECT_EQ(theirs->get_max_sequence(), 0);
    } else {
      EXPECT_TRUE(theirs->get_file_infos().by_name("b"));
    }
    // One size per hash, and every block a file points at is the cluster's.
    for (auto& b : c.first.blocks()) {
      // The size must be the one P announced first. With hash 9 at 100 bytes, T's larger claim
      // must not have replaced it.
      auto block = fx.cluster->get_blocks().by_hash(b.hash());
      ASSERT_TRUE(block);
      EXPECT_EQ(block->get_size(), b.size());
    }
    EXPECT_TRUE(blocks_are_sound(*fx.cluster));
  }
}

// The peer's session hands its message over: the diff takes the records instead of copying
// them, and must come out the same, refusals included.
TEST(DiffUpdateFolder, TakenMessageGivesTheSameDiff) {
  // Two equal models are needed because both diffs are applied later, and the second must not meet
  // the first one's changes.
  peer_folder_t a;
  peer_folder_t b;
  a.index({peer_file("x", 1, {1, 2}), peer_file("keep", 2, {4})});
  b.index({peer_file("x", 1, {1, 2}), peer_file("keep", 2, {4})});
  proto::Index message;
  message.set_folder("f");
  for (auto& f : {peer_file("x", 3, {2, 3}), peer_file("y", 4, {4, 5})})
    *message.add_files() = f;
  // The copying call has to come first, since the next one moves from the same message and its
  // contents can't be relied on afterwards.
  auto copied = peer::update_folder_t::create(*a.cluster, *a.peer, message);
  auto taken = peer::update_folder_t::create(*b.cluster, *b.peer, std::move(message));
  ASSERT_TRUE(copied);
  ASSERT_TRUE(taken);
  auto& c = as_update(copied.value());
  auto& t = as_update(taken.value());
  ASSERT_EQ(c.files.size(), t.files.size());
  for (std::size_t i = 0; i < c.files.size(); ++i)
    EXPECT_EQ(c.files[i].SerializeAsString(), t.files[i].SerializeAsString()) << i;
  ASSERT_EQ(c.blocks.size(), t.blocks.size());
  for (std::size_t i = 0; i < c.blocks.size(); ++i)
    EXPECT_EQ(c.blocks[i].hash(), t.blocks[i].hash()) << i;
  // "x" goes from blocks 1 and 2 to 2 and 3, so only 1 loses its last user. Block 4 is used by
  // "keep" and now by "y" as well.
  EXPECT_EQ(t.removed_blocks, (peer::update_folder_t::hashes_t{hash_of(1)}));
  EXPECT_EQ(c.removed_blocks, t.removed_blocks);
  apply_ok(c, *a.cluster);
  apply_ok(t, *b.cluster);
  EXPECT_EQ(snapshot(*a.cluster), snapshot(*b.cluster));
  EXPECT_FALSE(b.cluster->get_blocks().by_hash(hash_of(1)));

  proto::Index hostile;
  hostile.set_folder("f");
  *hostile.add_files() = peer_file("../x", 5, {6});
  // The moving path must run the same name check as the copying one, so "../x" is refused here
  // with the same error.
  auto refused = peer::update_folder_t::create(*b.cluster, *b.peer, std::move(hostile));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), model::make_error_code(error_code_t::file_info_deserialization_failure));
}

// The hashes of the cluster's blocks among 1..20, each block checked to have a user.
std::vector<int> used_blocks(const model::cluster_t& cluster) {
  // Filled in ascending order, so callers can compare it with a plain sorted list. Hashes above 20
  // go unreported, which means tests using this must stay within 1 to 20.
  std::vector<int> left;
  // EXPECT rather than ASSERT, because gtest's fatal checks need a function that returns void.
  for (auto& block : cluster.get_blocks())
    EXPECT_NE(block->usages(), 0u) << "a block without user";
  for (int n = 1; n <= 20; ++n)
    if (cluster.get_blocks().by_hash(hash_of(n)))
      left.push_back(n);
  return left;
}

// When one message names a file twice, the blocks of the earlier record must not linger. In the
// last row block 1 is used by the old "b" and by the first "x"; both are replaced within the
// message, so only 5 and 6 remain.
TEST(DiffUpdateFolder, SameNameTwiceKeepsTheLaterRecordAndNoUnusedBlock) {
  struct case_t {
    const char* name;
    std::vector<proto::FileInfo> before;
    std::vector<proto::FileInfo> message;
    std::vector<int> left;
  } cases[] = {
      {"first index", {}, {peer_file("a", 1, {1}), peer_file("a", 2, {2})}, {2}},
      {"the earlier record keeps the replaced blocks", {peer_file("a", 1, {1, 2})},
       {peer_file("a", 2, {1, 2}), peer_file("a", 3, {11, 12})}, {11, 12}},
      {"the later record keeps one", {peer_file("a", 1, {1, 2})},
       {peer_file("a", 2, {3}), peer_file("a", 3, {1, 4})}, {1, 4}},
      {"a new name's earlier record uses a replaced file's block", {peer_file("b", 1, {1})},
       {peer_file("x", 2, {1}), peer_file("x", 3, {5}), peer_file("b", 4, {6})}, {5, 6}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_folder_t fx;
    if (!c.before.empty())
      fx.index(c.before);
    fx.index(c.message);
    auto& files = fx.info()->get_file_infos();
    // The message still contains the earlier record, so the check is "at least": for sequences 2
    // and 3 of "a", the stored 3 satisfies both, while a stored 2 would fail the second.
    for (auto& f : c.message)
      EXPECT_GE(files.by_name(f.name())->get_sequence(), f.sequence());
    EXPECT_EQ(used_blocks(*fx.cluster), c.left);
    EXPECT_TRUE(blocks_are_sound(*fx.cluster));
  }

  // Round after round, each index naming the current version before the new one.
  peer_folder_t fx;
  fx.index({peer_file("a", 1, {1, 2})});
  // Round 1 sends blocks 1, 2 and then 3, 4, leaving 3 and 4. Round 2 starts again from 3, 4 and
  // leaves 5 and 6. Round 4 ends with 9 and 10, well within the range used_blocks looks at.
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    int now = 2 * round - 1;
    fx.index({peer_file("a", 2 * round, {now, now + 1}), peer_file("a", 2 * round + 1, {now + 2, now + 3})});
    EXPECT_EQ(used_blocks(*fx.cluster), (std::vector<int>{now + 2, now + 3}));
  }
}

TEST(DiffUpdateFolder, ZeroSizeVersionListingBlocksUsesNone) {
  peer_folder_t fx;
  fx.index({peer_file("a", 1, {1, 2})});
  // Block 1 is already in the model and block 3 is new. Neither may be kept on behalf of a file of
  // size 0, so the cluster ends up with no blocks at all.
  auto empty = peer_file("a", 2, {1, 3}); // lists blocks, yet holds no data
  empty.set_size(0);
  fx.index({empty});
  EXPECT_EQ(fx.info()->get_file_infos().by_name("a")->get_blocks_count(), 0u);
  EXPECT_EQ(fx.cluster->get_blocks().size(), 0u);
}

// Every layout of the block-size rule, and the small-file layout other peers send, enters the
// model alike from a peer's index, a local scan, a download and the store.
TEST(DiffUpdateFolder, LayoutsOfEveryWriterAreAccepted) {
  constexpr std::uint32_t kib = 1024;
  struct case_t {
    const char* name;
    std::uint64_t size;
    std::uint32_t hint;       // the block size the file was hashed with before
    std::uint32_t block_size; // 0: the rule's; else another writer's
  } cases[] = {
      {"one byte", 1, 0, 0},
      {"small file of its own length", 100, 0, 0},
      {"small file, hint ignored", 100000, 1024 * kib, 0},
      {"small file in one 128 KiB block", 100000, 0, 128 * kib},
      {"one smallest block", 128 * kib, 0, 0},
      {"a byte over one block", 128 * kib + 1, 0, 0},
      {"shrunk, keeps 16 MiB", 200000, 16384 * kib, 0},
      {"shrunk, keeps 1 MiB", 600000, 1024 * kib, 0},
      {"hint that is no table size", 1000000, 300000, 0},
      {"2000 smallest blocks", 2000 * 128 * kib, 0, 0},
      {"the next size up", 2000 * 128 * kib + 1, 0, 0},
      {"4 GiB - 1", 0xFFFFFFFFull, 0, 0},
  };
  // Counts on through the rows so that no hash repeats. A repeated one could join a full block and
  // a shorter last block under one hash, which would be refused for having two sizes.
  int first_hash = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto division = fs::get_block_size(c.size, c.hint);
    std::int64_t block_size = c.block_size ? c.block_size : division.size;
    // Division rounded up: 131073 bytes in blocks of 131072 give (131073 + 131071) / 131072 = 2.
    auto count = (static_cast<std::int64_t>(c.size) + block_size - 1) / block_size;
    // The count is compared with the rule only where the rule chose the block size. A row with its
    // own block size follows another layout, so the rule's count says nothing about it.
    ASSERT_TRUE(c.block_size || count == static_cast<std::int64_t>(division.count));
    proto::FileInfo record = peer_file("x", 1, {});
    record.set_size(static_cast<std::int64_t>(c.size));
    record.set_block_size(static_cast<std::int32_t>(block_size));
    for (std::int64_t i = 0, offset = 0; i < count; ++i, offset += block_size) {
      auto* b = record.add_blocks();
      b->set_hash(hash_of(first_hash++));
      b->set_offset(offset);
      // The last block takes what is left: for 131073 bytes the sizes are 131072 and 1.
      b->set_size(static_cast<std::int32_t>(std::min<std::int64_t>(block_size, record.size() - offset)));
    }

    // the peer's index, a scan of the same content, a download of the peer's file
    peer_folder_t fx;
    fx.index({record});
    // Renamed so that the scan and the later download can sit side by side in the local folder,
    // with the same blocks.
    auto scan = record;
    scan.set_name("scanned");
    apply_ok(modify::local_update_t(*fx.cluster, "f", scan), *fx.cluster);
    auto remote = fx.info()->get_file_infos().by_name("x");
    ASSERT_TRUE(remote);
    // The clone creates the local "x" from the peer's file, and the acknowledgement is then built
    // from that local file, so the order can't be swapped.
    apply_ok(modify::clone_file_t(*remote), *fx.cluster);
    auto& local_files = fx.cluster->get_folders().by_id("f")->get_folder_infos().by_device(*fx.cluster->get_device())
                            ->get_file_infos();
    ASSERT_TRUE(local_files.by_name("x"));
    apply_ok(modify::finish_file_ack_t(*local_files.by_name("x")), *fx.cluster);
    ASSERT_FALSE(fx.cluster->is_tainted());
    EXPECT_EQ(remote->get_blocks_count(), static_cast<std::size_t>(count));
    for (auto name : {"scanned", "x"}) {
      auto local = local_files.by_name(name);
      EXPECT_TRUE(local->is_locally_complete()) << name;
      auto announced = local->as_proto();
      // Fatal because the loop below indexes both block lists by the same counter. The blocks are
      // compared in serialized form, which covers hash, offset and size together.
      ASSERT_EQ(announced.blocks_size(), record.blocks_size()) << name;
      for (int i = 0; i < record.blocks_size(); ++i)
        ASSERT_EQ(announced.blocks(i).SerializeAsString(), record.blocks(i).SerializeAsString()) << name << i;
    }

    // What the db actor stores of them loads into a replica.
    std::vector<std::pair<std::string, std::string>> stored;
    for (auto& block : fx.cluster->get_blocks())
      stored.emplace_back(block->get_key(), block->serialize());
    // Marks where blocks stop and files start in stored, so the loop below can sort the pairs into
    // the two lists that separate load diffs take.
    auto blocks_end = stored.size();
    for (auto& file : {local_files.by_name("scanned"), local_files.by_name("x"), remote})
      stored.emplace_back(file->get_key(), file->serialize());
    db::records_t blocks, files;
    for (std::size_t i = 0; i < stored.size(); ++i)
      (i < blocks_end ? blocks : files).push_back({stored[i].first, stored[i].second});
    peer_folder_t replica;
    // Blocks are loaded first, so they are in the replica by the time the files that use them
    // arrive.
    apply_ok(load::blocks_t(std::move(blocks)), *replica.cluster);
    apply_ok(load::file_infos_t(std::move(files)), *replica.cluster);
    auto loaded = replica.info()->get_file_infos().by_name("x");
    ASSERT_TRUE(loaded);
    // Only the peer's "x" is compared in full. For the two local files the test asks no more than
    // that they load without a refusal.
    EXPECT_EQ(loaded->as_proto().SerializeAsString(), remote->as_proto().SerializeAsString());
  }
}

TEST(DiffUpdateFolder, TwoReplicasApplyTheSameIndexAlike) {
  peer_folder_t a;
  peer_folder_t b;
  auto diff = a.make({peer_file("x", 1, {1, 2}), peer_file("y", 2, {3})});
  ASSERT_TRUE(diff);
  // One diff object is applied to two models, so apply must not use up or alter what the diff
  // carries. It was judged against "a" only, which suffices because "b" was built by the same
  // steps.
  apply_ok(*diff.value(), *a.cluster);
  apply_ok(*diff.value(), *b.cluster);
  EXPECT_EQ(snapshot(*a.cluster), snapshot(*b.cluster));
}

} // namespace
} // namespace tallowmere::test

namespace tallowmere::test {
namespace {

// The cluster's own entry points give what the diffs' factories give, refusals included.
TEST(DiffUpdateFolder, ClusterProcessesPeerMessages) {
  peer_folder_t f;
  proto::Index index;
  index.set_folder("f");
  *index.add_files() = peer_file("a", 1, {1});
  // The cluster takes the message by move and picks the handling by its type: Index and
  // IndexUpdate end in a folder update, ClusterConfig in a cluster update.
  auto made = f.cluster->process(std::move(index), *f.peer);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(as_update(made.value()).files.size(), 1u);

  proto::IndexUpdate unknown;
  unknown.set_folder("nowhere");
  auto refused = f.cluster->process(std::move(unknown), *f.peer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), model::make_error_code(error_code_t::folder_does_not_exist));

  proto::IndexUpdate hostile;
  hostile.set_folder("f");
  *hostile.add_files() = peer_file("../escape", 1, {1});
  EXPECT_FALSE(f.cluster->process(std::move(hostile), *f.peer));

  proto::ClusterConfig config;
  auto judged = f.cluster->process(std::move(config), *f.peer);
  ASSERT_TRUE(judged) << judged.error().message();
  // A config that names no folders is accepted and still yields a diff, not a null pointer.
  EXPECT_TRUE(judged.value());
}

} // namespace
} // namespace tallowmere::test
