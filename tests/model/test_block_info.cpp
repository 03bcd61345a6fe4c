/*
 * Checks a block's identity (key, hash, stored and BEP forms), its lock count, and the list of
 * file positions that use it. The plain tests build a block and read it back. The BlockUsers tests
 * link one block to positions of several files, then drop, unlink or mark those files and look at
 * which entries remain, in what order, and which one is reported as local. The files there are
 * held only by the test's own pointers, so resetting a pointer destroys the file and must take its
 * entries off the block.
 */
#include "model/block_info.h"
#include "model/error.h"
#include "support/model.h"

#include <gtest/gtest.h>

using namespace tallowmere;

namespace {

// The default size equals the block size used by make_file(), so the block fits any position of
// those files.
proto::BlockInfo bep_block(std::string hash, std::uint32_t weak = 7, std::int32_t size = 131072) {
  proto::BlockInfo block;
  block.set_hash(std::move(hash));
  block.set_weak_hash(weak);
  block.set_size(size);
  block.set_offset(12345);
  return block;
}

// Members are initialised in declaration order and each needs the ones above it: add_folder()
// shares the folder with the local device, which creates the folder info looked up next. The block
// starts without users.
struct BlockUsers : ::testing::Test {
  model::cluster_ptr_t cluster = test::make_cluster();
  model::folder_ptr_t folder = test::add_folder(*cluster, "f1");
  model::folder_info_ptr_t info = folder->get_folder_infos().by_device(*cluster->get_device());
  model::block_info_ptr_t block = model::block_info_t::create_from_proto(bep_block(test::make_hash(1))).value();

  // Creating the file links nothing to the fixture's block; a test does that with assign_block().
  // The file isn't added to the folder info either, so the returned pointer controls its lifetime.
  model::file_info_ptr_t make_file(std::string_view name, int blocks) {
    auto proto_file = test::make_proto_file(name, std::int64_t{blocks} * 131072, 131072, blocks);
    return model::file_info_t::create(cluster->next_uuid(), proto_file, info.get()).value();
  }

  // Entries in link order as plain pairs, so a whole list can be compared at once. The file
  // pointers don't keep the files alive.
  std::vector<std::pair<model::file_info_t*, std::uint32_t>> users() const {
    std::vector<std::pair<model::file_info_t*, std::uint32_t>> out;
    for (auto& fb : block->get_file_blocks())
      out.emplace_back(fb.file, fb.block_index);
    return out;
  }
};

} // namespace

TEST(BlockInfo, FromBepNeedsFullHash) {
  auto block = model::block_info_t::create_from_proto(bep_block(test::make_hash(9), 77, 100)).value();
  // A key is one prefix byte followed by the 32 hash bytes, 33 in all.
  EXPECT_EQ(block->get_key(), "\x17" + test::make_hash(9));
  EXPECT_EQ(block->get_hash(), test::make_hash(9));
  EXPECT_EQ(block->get_weak_hash(), 77u);
  EXPECT_EQ(block->get_size(), 100);

  struct case_t {
    std::string_view name;
    std::string hash;
  };
  // Lengths just below and just above 32 show that a hash is neither padded nor cut.
  const case_t cases[] = {
      {"empty", ""},
      {"31 bytes", std::string(31, 'h')},
      {"33 bytes", std::string(33, 'h')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = model::block_info_t::create_from_proto(bep_block(c.hash));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), model::make_error_code(model::error_code_t::invalid_block_key_length));
  }
}

TEST(BlockInfo, RoundTripsThroughStoredRecord) {
  // The weak hash has its top bit set, so a signed or narrowed conversion on the way would show
  // up.
  auto block = model::block_info_t::create_from_proto(bep_block(test::make_hash(3), 0xdeadbeef, 4096)).value();
  db::BlockInfo record;
  ASSERT_TRUE(record.ParseFromString(block->serialize()));
  auto back = model::block_info_t::create(block->get_key(), record).value();
  EXPECT_EQ(back->get_key(), block->get_key());
  EXPECT_EQ(back->get_weak_hash(), 0xdeadbeefu);
  EXPECT_EQ(back->get_size(), 4096);
  EXPECT_EQ(back->serialize(), block->serialize());
}

TEST(BlockInfo, StoredKeysAreChecked) {
  // The names give the length of the whole key, prefix included: 1 + 31 is 32 bytes where 33 are
  // needed. The last key has the right length, so only its prefix can be the reason it is refused.
  struct case_t {
    std::string_view name;
    std::string key;
    model::error_code_t error;
  };
  const case_t cases[] = {
      {"32 bytes", "\x17" + std::string(31, 'h'), model::error_code_t::invalid_block_key_length},
      {"34 bytes", "\x17" + std::string(33, 'h'), model::error_code_t::invalid_block_key_length},
      {"file prefix", "\x13" + std::string(32, 'h'), model::error_code_t::invalid_block_key_prefix},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = model::block_info_t::create(c.key, db::BlockInfo{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), model::make_error_code(c.error));
  }
}

TEST(BlockInfo, BepFormCarriesFullOffset) {
  auto block = model::block_info_t::create_from_proto(bep_block(test::make_hash(4), 5, 6)).value();
  // The offset is above 32 bits and its low half is zero, so a truncated one would come back as 0.
  auto bep = block->as_bep(5ull << 32);
  EXPECT_EQ(bep.hash(), test::make_hash(4));
  EXPECT_EQ(bep.weak_hash(), 5u);
  EXPECT_EQ(bep.size(), 6);
  EXPECT_EQ(static_cast<std::uint64_t>(bep.offset()), 5ull << 32);
}

TEST(BlockInfo, LocksCount) {
  auto block = model::block_info_t::create_from_proto(bep_block(test::make_hash(4))).value();
  block->lock();
  block->lock();
  block->unlock();
  EXPECT_TRUE(block->is_locked());
  block->unlock();
  EXPECT_FALSE(block->is_locked());
}

// Counts beyond what fits beside a single user's position move elsewhere and come back.
TEST_F(BlockUsers, LockCountsOfAnySizeKeepTheUsers) {
  auto a = make_file("a", 6);
  a->assign_block(block, 5);
  a->mark_local_available(5);
  constexpr int many = 100000;
  for (int i = 0; i < many; ++i)
    block->lock();
  // A second user comes and goes while the count is at 100000; neither the count nor the first
  // user's position may suffer.
  auto b = make_file("b", 1);
  b->assign_block(block, 0);
  b.reset();
  // Starts at 1 and so releases 99999 of the 100000 locks, leaving exactly one.
  for (int i = 1; i < many; ++i)
    block->unlock();
  EXPECT_TRUE(block->is_locked());
  ASSERT_EQ(block->usages(), 1u);
  auto local = block->local_file();
  ASSERT_TRUE(local);
  EXPECT_EQ(local.file, a.get());
  EXPECT_EQ(local.block_index, 5u);
  // Without users the remaining lock must still hold, as the count doesn't depend on any file.
  a.reset();
  EXPECT_TRUE(block->is_locked());
  EXPECT_EQ(block->usages(), 0u);
  block->unlock();
  EXPECT_FALSE(block->is_locked());

  auto c = make_file("c", 1);
  // The opposite order: the lock is taken while the block has no users, then a user is linked and
  // dropped.
  block->lock();
  c->assign_block(block, 0);
  EXPECT_TRUE(block->is_locked());
  c.reset();
  EXPECT_TRUE(block->is_locked());
  block->unlock();
  EXPECT_FALSE(block->is_locked());
  EXPECT_EQ(block->usages(), 0u);
}

TEST_F(BlockUsers, UnlinkReturnsPositionsAndKeepsOthersInOrder) {
  auto a = make_file("a", 6);
  auto b = make_file("b", 2);
  auto c = make_file("c", 1);
  b->assign_block(block, 1);
  a->assign_block(block, 2);
  c->assign_block(block, 0);
  a->assign_block(block, 5);
  EXPECT_EQ(block->usages(), 4u);
  // Links were made as b:1, a:2, c:0, a:5. Unlinking a returns its positions 2 and 5 and leaves
  // b:1, c:0 in their old order.
  EXPECT_EQ(block->unlink(a.get()), (std::vector<std::uint32_t>{2, 5}));
  using users_t = std::vector<std::pair<model::file_info_t*, std::uint32_t>>;
  EXPECT_EQ(users(), (users_t{{b.get(), 1}, {c.get(), 0}}));
  // unlinked positions still hold the block; destroying the file must not unlink twice
  EXPECT_EQ(a->get_block(2), block);
  a.reset();
  EXPECT_EQ(users(), (users_t{{b.get(), 1}, {c.get(), 0}}));
}

TEST_F(BlockUsers, LocalFlagMarksFirstEntryOfFile) {
  auto a = make_file("a", 6);
  auto b = make_file("b", 1);
  b->assign_block(block, 0);
  a->assign_block(block, 2);
  a->assign_block(block, 5);
  EXPECT_FALSE(block->local_file());
  // Marking through the block names only the file, so the flag goes to its first entry, position
  // 2, and not to position 5.
  block->mark_local_available(a.get());
  auto entries = block->get_file_blocks();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[0].local);
  EXPECT_TRUE(entries[1].local);
  EXPECT_FALSE(entries[2].local);
  auto local = block->local_file();
  ASSERT_TRUE(local);
  EXPECT_EQ(local.file, a.get());
  EXPECT_EQ(local.block_index, 2u);
  // The offset is the position times the file's block size, here 262144.
  EXPECT_EQ(local.get_offset(), 2u * 131072);

  auto late = make_file("late", 1);
  late->assign_block(block, 0);
  // A file linked once the block has a local copy is flagged as local straight away, without a
  // mark of its own.
  EXPECT_TRUE(block->get_file_blocks().back().local);

  // the local entry goes: the next local one is found
  a.reset();
  local = block->local_file();
  ASSERT_TRUE(local);
  EXPECT_EQ(local.file, late.get());
  late.reset();
  EXPECT_FALSE(block->local_file());
  // What remains is b, linked before any copy was local and never flagged, so the block has a user
  // but no local file.
  EXPECT_EQ(block->usages(), 1u);
}

TEST_F(BlockUsers, ManyUsersSurviveCompaction) {
  std::vector<model::file_info_ptr_t> files;
  for (int i = 0; i < 200; ++i) {
    files.push_back(make_file("f" + std::to_string(i), 2));
    files.back()->assign_block(block, 0);
    files.back()->assign_block(block, 1);
  }
  // Marking through the file names the position, so here the second entry is flagged and not the
  // first.
  files[150]->mark_local_available(1);
  // drop every file but each third one, in link order: tombstones get compacted on the way
  std::vector<model::file_info_ptr_t> kept;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (i % 3 == 0 || i == 150)
      kept.push_back(files[i]);
  // Files also held by kept survive: 67 of them (0, 3, up to 198) with two entries each, so 134 of
  // the 400 entries stay. File 150 is number 50 among them.
  files.clear();
  auto entries = block->get_file_blocks();
  ASSERT_EQ(entries.size(), kept.size() * 2);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(entries[2 * i].file, kept[i].get());
    EXPECT_EQ(entries[2 * i].block_index, 0u);
    EXPECT_EQ(entries[2 * i + 1].file, kept[i].get());
    EXPECT_EQ(entries[2 * i + 1].block_index, 1u);
  }
  auto local = block->local_file();
  ASSERT_TRUE(local);
  EXPECT_EQ(local.file->get_name(), "f150");
  EXPECT_EQ(local.block_index, 1u);
  // unlink after the compaction moved the slots
  for (auto& file : kept)
    file->remove_block(block);
  EXPECT_EQ(block->usages(), 0u);
  EXPECT_FALSE(block->local_file());
}
