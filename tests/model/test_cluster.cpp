/*
 * Checks what a cluster provides to the rest of the model: reproducible random numbers and uuids,
 * a signed budget of write requests, a taint flag, and teardown of everything it owns. The random
 * tests depend on the order of draws, since every uuid or number advances the same generator.
 */
#include "support/model.h"

#include <gtest/gtest.h>

#include <random>

using namespace tallowmere;

TEST(Cluster, SameSeedDrawsSameValues) {
  auto a = test::make_cluster(42);
  auto b = test::make_cluster(42);
  auto c = test::make_cluster(43);
  auto ua = a->next_uuid();
  EXPECT_EQ(ua, b->next_uuid());
  EXPECT_NE(ua, c->next_uuid());
  EXPECT_EQ(a->next_uint64(), b->next_uint64());
  for (int i = 0; i < 100; ++i) {
    auto u = a->next_uuid();
    // The version nibble is 4 and the top two bits of byte 8 are binary 10, as in any random uuid.
    EXPECT_EQ(u.data[6] >> 4, 4);
    EXPECT_EQ(u.data[8] >> 6, 2);
  }
}

TEST(Cluster, NumbersFollowTheStandardEngine) {
  auto cluster = test::make_cluster(5489);
  std::mt19937 engine; // default seed 5489
  // Two separate statements fix which draw is the high half; within one expression the order of
  // the calls would be unspecified.
  std::uint64_t high = engine();
  std::uint64_t low = engine();
  EXPECT_EQ(cluster->next_uint64(), (high << 32) | low);
  auto uuid = cluster->next_uuid();
  std::uint32_t x1 = engine();
  // The third draw fills the first four uuid bytes, lowest byte first.
  EXPECT_EQ(uuid.data[0], x1 & 0xff);
  EXPECT_EQ(uuid.data[3], x1 >> 24);
}

TEST(Cluster, WriteBudgetIsNotClamped) {
  auto cluster = test::make_cluster();
  EXPECT_EQ(cluster->get_write_requests(), 8);
  cluster->modify_write_requests(-8);
  EXPECT_EQ(cluster->get_write_requests(), 0);
  // The budget may go below zero, so that giving back 9 from -1 ends at 8 again; stopping at 0
  // would yield 9.
  cluster->modify_write_requests(-1);
  EXPECT_EQ(cluster->get_write_requests(), -1);
  cluster->modify_write_requests(9);
  EXPECT_EQ(cluster->get_write_requests(), 8);
  EXPECT_FALSE(cluster->is_tainted());
  cluster->mark_tainted();
  EXPECT_TRUE(cluster->is_tainted());
}

TEST(Cluster, TearsDownFilesThatShareBlocks) {
  auto cluster = test::make_cluster();
  auto folder = test::add_folder(*cluster, "f1");
  auto info = folder->is_shared_with(*cluster->get_device());
  proto::BlockInfo bep;
  bep.set_hash(test::make_hash(1));
  bep.set_size(10);
  auto block = model::block_info_t::create_from_proto(bep).value();
  cluster->get_blocks().put(block);
  for (int i = 0; i < 10; ++i) {
    auto file = model::file_info_t::create(cluster->next_uuid(), test::make_proto_file("f" + std::to_string(i), 10, 10, 1),
                                           info.get())
                    .value();
    file->assign_block(block, 0);
    info->add(file, true);
  }
  // With the local pointers gone the files live on through the cluster alone, hence still 10
  // users. The test keeps its own pointer to the block to read the count after the cluster is
  // destroyed.
  info.reset();
  folder.reset();
  EXPECT_EQ(block->usages(), 10u);
  cluster.reset();
  EXPECT_EQ(block->usages(), 0u);
}
