/*
 * Checks file records from creation to storage: which sizes and names are accepted, how blocks are
 * placed, and when a file needs downloading. A file is created for one folder info, either this
 * device's or the peer's, and reserves one position per block. Blocks are then assigned to
 * positions and marked as available locally, and the block keeps track of the files that use it.
 * Links between a local file and its peer source only resolve once the files have been added to
 * their folder infos.
 */
#include "model/error.h"
#include "model/file_info.h"
#include "support/model.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

using namespace tallowmere;

namespace {

constexpr auto vec = test::make_vector;

// The members build on each other and are initialized in the order of declaration: the folder
// needs the cluster, and both folder infos need the folder. Reordering them would use members that
// are not yet constructed.
struct FileInfo : ::testing::Test {
  model::cluster_ptr_t cluster = test::make_cluster();
  model::folder_ptr_t folder = test::add_folder(*cluster, "f1", "docs");
  model::folder_info_ptr_t local = folder->is_shared_with(*cluster->get_device());
  model::device_ptr_t peer = test::make_device('p');
  model::folder_info_ptr_t remote = test::share(*cluster, *folder, peer);

  // Creates a file with a fresh uuid, owned by this device unless another owner is given. It takes
  // the value without a check, so tests that expect a refusal call create directly.
  model::file_info_ptr_t make(const proto::FileInfo& info, model::folder_info_t* owner = nullptr) {
    return model::file_info_t::create(cluster->next_uuid(), info, owner ? owner : local.get()).value();
  }
  // The number decides the hash, so blocks with different numbers can be told apart in the
  // records.
  model::block_info_ptr_t block(std::uint64_t n, std::int32_t size) {
    proto::BlockInfo bep;
    bep.set_hash(test::make_hash(n));
    bep.set_size(size);
    return model::block_info_t::create_from_proto(bep).value();
  }
};


} // namespace

TEST_F(FileInfo, ReserveBlocksFromSizeAndBlockSize) {
  constexpr std::int64_t kib = 1024;
  struct case_t {
    std::string_view name;
    std::int64_t size;
    std::int32_t block_size;
    bool deleted;
    bool ok;
    std::size_t positions;
    int listed = 0; // blocks the record lists: 0 derives the count
  };
  // The count is the size divided by the block size, rounded up: 262145 / 131072 gives 3, and 64
  // TiB / 16 MiB gives 4194304. Without a listed count, a 256 KiB block for 200000 bytes is
  // refused, while a 128 KiB block for 100 bytes is accepted. A listed count of 1 makes the larger
  // block valid up to 16 MiB. With INT64_MAX, rounding up by adding to the size first would
  // overflow.
  const case_t cases[] = {
      {"block larger than file", 200000, 262144, false, false, 0},
      // A shrunk file keeps its block size: the listed count stands.
      {"shrunk file keeps a 16 MiB block size", 200000, 16 << 20, false, true, 1, 1},
      {"shrunk file keeps a 256 KiB block size", 200000, 262144, false, true, 1, 1},
      {"small file of a 128 KiB block size", 100, 131072, false, true, 1, 1},
      {"given count above 16 MiB blocks", 200000, 32 << 20, false, false, 0, 1},
      {"given count without block size", 200000, 0, false, false, 0, 1},
      {"small file", 100, 131072, false, true, 1},
      {"small file own length", 100, 100, false, true, 1},
      {"three blocks", 262145, 131072, false, true, 3},
      {"exact blocks", 4 * 131072, 131072, false, true, 4},
      {"deleted", 262145, 131072, true, true, 0},
      {"empty", 0, 0, false, true, 0},
      {"no block size", 1000, 0, false, false, 0},
      {"negative size", -1, 131072, false, false, 0},
      {"negative block size", 1000, -131072, false, false, 0},
      {"block size over 16 MiB", 64 << 20, 32 << 20, false, false, 0},
      {"block size under 128 KiB for a big file", 1 << 20, 4096, false, true, 256},
      {"too many blocks", std::int64_t{1} << 62, 16 << 20, false, false, 0},
      {"largest size", INT64_MAX, 16 << 20, false, false, 0},
      {"64 TiB", std::int64_t{64} * kib * kib * kib * kib, 16 << 20, false, true, std::size_t{1} << 22},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = test::make_proto_file("a", c.size, c.block_size, c.listed);
    info.set_deleted(c.deleted);
    auto file = model::file_info_t::create(cluster->next_uuid(), info, local.get());
    ASSERT_EQ(bool(file), c.ok);
    // A refused file has no value to inspect, so the row ends after the error has been compared.
    if (!c.ok) {
      EXPECT_EQ(file.error(), model::make_error_code(model::error_code_t::invalid_block_size));
      continue;
    }
    EXPECT_EQ(file.value()->get_blocks_count(), c.positions);
    // Nothing is assigned yet, so each reserved position counts as missing. A deleted file
    // reserves none, whatever its size.
    EXPECT_EQ(file.value()->get_missing(), c.deleted ? 0u : c.positions);
  }
}

TEST_F(FileInfo, HostileNamesAreRefused) {
  // The names are empty, absolute, or contain an empty, "." or ".." component, which could lead
  // outside the folder or give one file several names. The last one needs an explicit length,
  // since a plain literal would end at the zero byte and become the valid name "a".
  const std::string_view names[] = {"", "/etc/passwd", "..", "../x", "a/../../x", "a//b", "a/./b", ".", "a/",
                                    std::string_view("a\0b", 3)};
  for (auto name : names) {
    SCOPED_TRACE(std::string(name));
    auto info = test::make_proto_file(name, 0, 0, 0);
    auto file = model::file_info_t::create(cluster->next_uuid(), info, remote.get());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), model::make_error_code(model::error_code_t::file_info_deserialization_failure));
    db::FileInfo record;
    record.set_name(std::string(name));
    // The same names are refused when they come from storage, so a bad record cannot enter by way
    // of the database either.
    EXPECT_FALSE(model::file_info_t::create_from_db("\x13" + std::string(32, 'u'), record, remote.get()));
  }
  // Dots are only refused when they make up a whole component. As part of a longer name, as in
  // "..a" or ".hidden", they are allowed.
  for (auto name : {"a", "a/b/c.txt", "..a", "a..", ".hidden/x"}) {
    SCOPED_TRACE(name);
    auto file = make(test::make_proto_file(name, 0, 0, 0));
    EXPECT_EQ(file->get_path(), boost::filesystem::path("/srv/docs") / name);
  }
}

TEST_F(FileInfo, BlockOffsetsAndBepForm) {
  auto file = make(test::make_proto_file("a", 131072 * 2 + 100, 131072, 3));
  // The product is 5242880000, which does not fit into 32 bits. A multiplication in a narrower
  // type would return a wrong offset for large files.
  EXPECT_EQ(file->get_block_offset(40000), 40000ull * 131072);
  file->assign_block(block(1, 131072), 0);
  file->assign_block(block(2, 131072), 1);
  file->assign_block(block(3, 100), 2);
  // The blocks were created without offsets. The record derives them from position and block size,
  // giving 0, 131072 and 262144.
  auto bep = file->as_proto(true);
  ASSERT_EQ(bep.blocks_size(), 3);
  EXPECT_EQ(bep.blocks(0).offset(), 0);
  EXPECT_EQ(bep.blocks(1).offset(), 131072);
  EXPECT_EQ(bep.blocks(2).offset(), 262144);
  EXPECT_EQ(bep.blocks(2).hash(), test::make_hash(3));
  EXPECT_EQ(file->as_proto(false).blocks_size(), 0);
  EXPECT_EQ(file->get_full_name(), "docs/a");
  EXPECT_EQ(file->expected_meta_size(), 48u * 3 + 1 + 0 + 0 + 48);
}

TEST_F(FileInfo, EmptyPositionsAreSkipped) {
  auto file = make(test::make_proto_file("a", 131072 * 3, 131072, 3));
  file->assign_block(block(1, 131072), 0);
  // Position 1 stays empty on purpose. Both record forms close the gap, so index 1 in the output
  // is position 2 of the file and record indexes cannot be used as positions here.
  file->assign_block(block(3, 131072), 2);
  auto bep = file->as_proto(true);
  ASSERT_EQ(bep.blocks_size(), 2);
  EXPECT_EQ(bep.blocks(1).hash(), test::make_hash(3));
  auto record = file->as_db(true);
  ASSERT_EQ(record.blocks_size(), 2);
  EXPECT_EQ(record.blocks(0), test::make_hash(1));
  EXPECT_EQ(record.blocks(1), test::make_hash(3));
}

TEST_F(FileInfo, EmptyFileAnnouncesOneEmptyBlock) {
  auto file = make(test::make_proto_file("empty", 0, 0, 0));
  EXPECT_EQ(file->get_blocks_count(), 0u);
  EXPECT_TRUE(file->is_locally_complete());
  // An empty file has no positions, yet its announcement holds one block of size zero with the
  // SHA-256 of empty input. The weak hash is 1, the Adler-32 value of no data.
  auto bep = file->as_proto(true);
  ASSERT_EQ(bep.blocks_size(), 1);
  EXPECT_EQ(bep.blocks(0).hash(), std::string("\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24"
                                               "\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55",
                                               32));
  EXPECT_EQ(bep.blocks(0).weak_hash(), 1u);
  EXPECT_EQ(bep.blocks(0).size(), 0);

  auto deleted_info = test::make_proto_file("gone", 0, 0, 0);
  deleted_info.set_deleted(true);
  EXPECT_EQ(make(deleted_info)->as_proto(true).blocks_size(), 0);
  auto dir_info = test::make_proto_file("dir", 4096, 0, 0);
  dir_info.set_type(proto::DIRECTORY);
  // The size goes back to zero so that, apart from the name, only the type separates this record
  // from the empty file above. Neither directories nor deleted files get the extra block.
  dir_info.set_size(0);
  auto dir = make(dir_info);
  EXPECT_EQ(dir->as_proto(true).blocks_size(), 0);
}

TEST_F(FileInfo, SizeOfNonRegularOrDeadFilesIsZero) {
  auto info = test::make_proto_file("d", 100, 100, 1);
  info.set_type(proto::DIRECTORY);
  EXPECT_EQ(make(info)->get_size(), 0);
  info.set_type(proto::FILE);
  EXPECT_EQ(make(info)->get_size(), 100);
  // The type is a regular file again by now, so the invalid flag alone causes the size of zero.
  info.set_invalid(true);
  EXPECT_EQ(make(info)->get_size(), 0);
}

TEST_F(FileInfo, LocalAvailabilityCountsEachPositionOnce) {
  auto file = make(test::make_proto_file("a", 131072 * 2, 131072, 2));
  auto b = block(1, 131072);
  file->assign_block(b, 0);
  // One block serves two positions. Availability belongs to the position, so marking position 1
  // must leave position 0 missing.
  file->assign_block(b, 1);
  EXPECT_FALSE(file->is_partly_available());
  file->mark_local_available(1);
  // The repeated mark must not count again. Lowering the counter twice would bring it from 2 to 0
  // and make the file look complete.
  file->mark_local_available(1);
  EXPECT_EQ(file->get_missing(), 1u);
  EXPECT_TRUE(file->is_partly_available());
  EXPECT_FALSE(file->is_locally_complete());
  EXPECT_TRUE(file->is_locally_available(1));
  EXPECT_FALSE(file->is_locally_available(0));
  // the entry of the written position is the local one, not the first of the file
  auto where = b->local_file();
  ASSERT_TRUE(where);
  EXPECT_EQ(where.block_index, 1u);
  file->mark_local_available(0);
  EXPECT_TRUE(file->is_locally_complete());
  // Removing the blocks also clears the availability marks, so missing returns to 2, and it
  // unlinks the file from the block, whose usage count drops to zero.
  file->remove_blocks();
  EXPECT_EQ(file->get_missing(), 2u);
  EXPECT_FALSE(file->get_block(0));
  EXPECT_EQ(b->usages(), 0u);
}

TEST_F(FileInfo, NeedDownloadDecisions) {
  // The logger is registered under the name "model", so messages sent to that name end up in this
  // stream and can be compared at the end.
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  auto logger = std::make_shared<spdlog::logger>("model", sink);
  logger->set_pattern("%l %v");
  spdlog::register_logger(logger);

  auto info = test::make_proto_file("a", 131072, 131072, 1);
  *info.mutable_version() = vec({{0x1f, 3}});
  auto local_file = make(info);
  struct case_t {
    std::string_view name;
    proto::Vector peer;
    bool missing;
    bool locked;
    bool need;
  };
  // The first two rows have equal versions, where only missing blocks call for a download. "Older"
  // and "newer" describe the local file: counter 3 against the peer's 4 needs a download, 3
  // against 2 does not, even with blocks missing. A lock prevents the download in either case.
  // Versions from different ids, 1f:3 and a:1, have no order, so the conflict is logged and
  // nothing is fetched.
  const case_t cases[] = {
      {"identical complete", vec({{0x1f, 3}}), false, false, false},
      {"identical missing", vec({{0x1f, 3}}), true, false, true},
      {"older", vec({{0x1f, 4}}), false, false, true},
      {"newer", vec({{0x1f, 2}}), true, false, false},
      {"locked", vec({{0x1f, 4}}), true, true, false},
      {"conflict", vec({{0xa, 1}}), true, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer_info = info;
    *peer_info.mutable_version() = c.peer;
    auto peer_file = make(peer_info, remote.get());
    // Each row gets a new local file, because availability marks and locks would otherwise carry
    // over into the next row.
    auto l = make(info);
    if (!c.missing)
      l->mark_local_available(0);
    if (c.locked)
      l->lock();
    EXPECT_EQ(l->need_download(*peer_file), c.need);
  }
  // The spdlog registry is global and refuses a second logger of the same name, so the logger has
  // to go before another test can register it.
  spdlog::drop("model");
  // The whole log is compared, so the five rows without a conflict must not have written anything
  // to it.
  EXPECT_EQ(log.str(), "critical conflict handling is not available for = docs/a, '1f:3' vs 'a:1'\n");
}

TEST_F(FileInfo, RoundTripsThroughStoredRecord) {
  auto info = test::make_proto_file("dir/a.txt", 131072 + 5, 131072, 2);
  info.set_permissions(0644);
  info.set_modified_s(1700000000);
  info.set_modified_ns(42);
  info.set_modified_by(0x1234);
  info.set_no_permissions(true);
  info.set_sequence(17);
  *info.mutable_version() = vec({{1, 2}, {3, 4}});
  auto peer_file = make(info, remote.get());
  auto file = make(info);
  file->assign_block(block(1, 131072), 0);
  file->assign_block(block(2, 5), 1);
  file->set_source(peer_file.get());
  // The source is looked up in the peer's folder info each time it is asked for, not held as a
  // direct pointer. It therefore resolves only after the add below.
  EXPECT_FALSE(file->get_source()); // not in the peer's index yet
  remote->add(peer_file, true);
  EXPECT_FALSE(peer_file->local_file());
  local->add(file, true);
  EXPECT_EQ(file->get_source(), peer_file);
  EXPECT_EQ(peer_file->local_file(), file);

  auto record = file->as_db(true);
  // The record stores the digest of the source device, which can be looked up again after loading.
  EXPECT_EQ(record.source_device(), peer->get_sha256());
  auto back = model::file_info_t::create_from_db(file->get_key(), record, local.get()).value();
  EXPECT_EQ(back->get_key(), file->get_key());
  // The restored file has reserved its two positions. The comparisons below leave the blocks out
  // and cover only the fields.
  EXPECT_EQ(back->get_blocks_count(), 2u);
  EXPECT_EQ(back->serialize(false), file->serialize(false));
  EXPECT_EQ(back->as_proto(false).SerializeAsString(), file->as_proto(false).SerializeAsString());

  // a newer peer version is no longer the source
  auto newer_info = info;
  *newer_info.mutable_version() = vec({{1, 2}, {3, 5}});
  remote->add(make(newer_info, remote.get()), true);
  // The link depends on the version too: the peer now holds counter 5 where the local file has 4,
  // so the peer's file no longer counts as its source.
  EXPECT_FALSE(file->get_source());
  file->set_source(nullptr);
  EXPECT_TRUE(file->get_source_device().empty());
}

TEST_F(FileInfo, MapReplacesByUuidAndByName) {
  auto& files = local->get_file_infos();
  auto a = make(test::make_proto_file("a", 0, 0, 0));
  auto b = make(test::make_proto_file("b", 0, 0, 0));
  files.put(a);
  files.put(b);
  db::FileInfo record;
  record.set_name("b");
  auto clash = model::file_info_t::create_from_db(a->get_key(), record, local.get()).value(); // a's uuid, b's name
  files.put(clash);
  // The map is indexed by uuid and by name. The new file matches one entry by uuid and the other
  // by name, so both must go and two entries become one. Removing only one would leave a stale
  // file behind the other index.
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(files.by_name("b"), clash);
  EXPECT_EQ(files.by_uuid(*a), clash);
  EXPECT_FALSE(files.by_name("a"));
}

// The name, the positions and the rarely used fields share one allocation: adding or dropping
// the rare fields and renaming leave the blocks, their local flags and the users as they were.
TEST_F(FileInfo, RareFieldsComeAndGoWithoutDisturbingBlocks) {
  auto file = make(test::make_proto_file("dir/a.txt", 3 * 131072, 131072, 3));
  auto peer_file = make(test::make_proto_file("dir/a.txt", 3 * 131072, 131072, 3), remote.get());
  remote->add(peer_file, false);
  model::block_info_ptr_t blocks[] = {block(1, 131072), block(2, 131072), block(3, 131072)};
  for (std::size_t i = 0; i < 3; ++i)
    file->assign_block(blocks[i], i);
  file->mark_local_available(1);
  // Run after each change, this compares both directions of the link: the file must still hold its
  // blocks, and each block must name this file and the right position as its only user.
  auto check = [&](std::string_view name) {
    EXPECT_EQ(file->get_name(), name);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(file->get_block(i), blocks[i]);
      // Only position 1 was marked, so the flag must stay there and two positions remain missing.
      EXPECT_EQ(file->is_locally_available(i), i == 1);
      auto users = blocks[i]->get_file_blocks();
      ASSERT_EQ(users.size(), 1u);
      EXPECT_EQ(users[0].file, file.get());
      EXPECT_EQ(users[0].block_index, i);
    }
    EXPECT_EQ(file->get_missing(), 2u);
  };
  file->set_source(peer_file.get());
  check("dir/a.txt");
  EXPECT_EQ(file->get_source(), peer_file);
  EXPECT_EQ(file->get_path(), folder->get_path() / "dir" / "a.txt");
  // Checked again after get_path, so that asking for the path is also shown to leave the blocks
  // alone.
  check("dir/a.txt");
  file->set_source(nullptr);
  EXPECT_FALSE(file->get_source());
  EXPECT_EQ(file->get_source_device(), "");
  check("dir/a.txt");

  auto record = file->as_db(false);
  record.set_name("dir/b.txt");
  record.set_symlink_target("elsewhere");
  // Unlike set_source, applying a whole record releases the blocks. The three positions stay
  // reserved but empty, all count as missing again, and the first block no longer lists the file
  // as a user.
  ASSERT_TRUE(file->fields_update(record));
  EXPECT_EQ(file->get_name(), "dir/b.txt");
  EXPECT_EQ(file->get_link_target(), "elsewhere");
  EXPECT_EQ(file->get_blocks_count(), 3u);
  EXPECT_FALSE(file->get_block(0));
  EXPECT_EQ(file->get_missing(), 3u);
  EXPECT_TRUE(blocks[0]->get_file_blocks().empty());
}
