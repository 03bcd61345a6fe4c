// Loading a stored cluster: real LMDB stores, two replicas on two threads, damaged records.

#include "model/diff/support/diff.h"
#include "db/support/store.h"

#include "model/diff/load/load_cluster.h"
#include "model/diff/modify/create_folder.h"
#include "model/error.h"
#include "db/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

namespace tallowmere::test {
namespace {

using namespace model::diff;
using model::error_code_t;

// 32 bytes with the number in the last one, so the hashes sort by number.
std::string block_hash(int n) { return std::string(31, '\x42') + static_cast<char>(n); }

// The prefix byte of block records followed by the hash, 33 bytes in all. A shorter key is refused
// on load.
std::string block_key(int n) { return static_cast<char>(0x17) + block_hash(n); }

std::string block_value(std::int32_t size) {
  db::BlockInfo record;
  record.set_weak_hash(0x1234);
  record.set_size(size);
  return record.SerializeAsString();
}

// Prefix byte, uuid of the folder info that holds the file, then the file's own uuid: 1 + 16 + 16
// = 33 bytes. The middle part ties the file to its folder info on load.
std::string file_key(std::string_view info_uuid, char fill) {
  return static_cast<char>(0x13) + std::string(info_uuid) + std::string(16, fill);
}

// Nothing here holds `size` against the blocks listed, so the damage tests can build records that
// contradict themselves, such as size 0 with a hash. `copying` names a source device, which makes
// the loaded file come back locked.
std::string file_value(std::string_view name, std::int64_t size, std::vector<int> blocks, bool copying = false) {
  db::FileInfo record;
  record.set_name(std::string(name));
  record.set_size(size);
  record.set_block_size(128 << 10);
  record.set_sequence(3);
  for (auto b : blocks)
    record.add_blocks(block_hash(b));
  if (copying)
    record.set_source_device(digest('P'));
  return record.SerializeAsString();
}

// The fill byte decides how the stored entries sort, and with it the order in which the unknown
// folders are loaded.
std::string unknown_key(char fill) { return static_cast<char>(0x16) + std::string(16, fill) + digest('Q'); }

std::string unknown_value(std::string_view id) {
  db::UnknownFolder record;
  record.mutable_folder()->set_id(std::string(id));
  record.mutable_folder_info()->set_index_id(9);
  return record.SerializeAsString();
}

/// A stored cluster: the local device, a peer sharing two folders, files with blocks,
/// unknown and ignored entries.
struct stored_t {
  // Members are destroyed in reverse order, so the environment goes before the directory it lives
  // in.
  temp_dir_t dir;
  db::environment_t env = open_store(dir.path());
  model::cluster_ptr_t source = make_cluster(3);
  owned_records_t records;

  stored_t() {
    auto& local = *source->get_device();
    auto txn = db::begin_transaction(db::transaction_type_t::RW, env);
    auto local_value = local.serialize();
    // This also writes the local device's record, which is why that record is not among those
    // collected below.
    EXPECT_TRUE(db::migrate(0, {local.get_key(), local_value}, txn.value()));

    // The diffs build the model and with it the keys and uuids. The records are then taken from
    // the model's own objects, so that keys referring to one another match.
    apply_ok(modify::update_peer_t(device_record("peer", {"tcp://10.0.0.1:22000"}), digest('P')), *source);
    apply_ok(modify::create_folder_t(folder_record("f1", "one")), *source);
    apply_ok(modify::create_folder_t(folder_record("f2", "two")), *source);
    apply_ok(modify::share_folder_t(digest('P'), "f1"), *source);
    apply_ok(modify::share_folder_t(digest('P'), "f2"), *source);

    auto peer = source->get_devices().by_sha256(digest('P'));
    records.emplace_back(std::string(peer->get_key()), peer->serialize());
    // Sharing gave each folder two infos, ours and the peer's, so four info records are collected
    // here.
    for (auto& folder : source->get_folders()) {
      records.emplace_back(std::string(folder->get_key()), folder->serialize());
      for (auto& info : folder->get_folder_infos())
        records.emplace_back(std::string(info->get_key()), info->serialize());
    }
    for (int b = 1; b <= 6; ++b)
      records.emplace_back(block_key(b), block_value(128 << 10));
    // One file per folder info of the peer (the same device in two folders), one of the local device.
    auto f1 = source->get_folders().by_id("f1");
    auto f2 = source->get_folders().by_id("f2");
    auto peer_info_1 = f1->get_folder_infos().by_device(*peer);
    auto peer_info_2 = f2->get_folder_infos().by_device(*peer);
    auto local_info_1 = f1->get_folder_infos().by_device(local);
    // The files share blocks: block 1 belongs to "five" and "partial", block 6 to "other" and
    // "partial", across devices and folders. Each size fits its list, for example five blocks of
    // 128 KiB for "five".
    records.emplace_back(file_key(peer_info_1->get_uuid(), 'a'), file_value("five", 5 * (128 << 10), {1, 2, 3, 4, 5}));
    records.emplace_back(file_key(peer_info_2->get_uuid(), 'b'), file_value("other", 128 << 10, {6}));
    records.emplace_back(file_key(local_info_1->get_uuid(), 'c'),
                         file_value("partial", 2 * (128 << 10), {1, 6}, true));
    for (char c : {'1', '2', '3'})
      records.emplace_back(unknown_key(c), unknown_value(std::string("u") + c));
    // The value of an ignored device is its prefix byte once more; the damage test has another
    // value refused.
    records.emplace_back(static_cast<char>(0x14) + digest('I'), std::string(1, '\x14'));
    db::IgnoredFolder ignored;
    ignored.set_label("skip");
    records.emplace_back(static_cast<char>(0x15) + std::string("ign"), ignored.SerializeAsString());
    store_records(env, records);
  }

  // The transaction moves into the diff and stays open while the diff lives. Loading succeeds even
  // when a stored value is damaged, because values are parsed when the diff is applied and not
  // here.
  cluster_diff_ptr_t load() {
    auto txn = db::begin_transaction(db::transaction_type_t::RO, env);
    EXPECT_TRUE(txn);
    auto diff = load::make_load_cluster(std::move(txn.value()));
    EXPECT_TRUE(diff) << diff.error().message();
    return diff.value();
  }
};

TEST(DiffLoad, EmptyStoreLoadsNineEmptyChildrenAndLeavesClusterAsBuilt) {
  temp_dir_t dir;
  auto env = open_store(dir.path());
  // Built with `true`, the cluster does not yet list its own device; the device enters the map
  // through its stored record. With that record deleted, the count below stays 0.
  auto cluster = make_cluster(3, true);
  {
    // Anchors only: the local device's record that initialisation writes is taken out again.
    auto& local = *cluster->get_device();
    auto value = local.serialize();
    auto txn = db::begin_transaction(db::transaction_type_t::RW, env);
    ASSERT_TRUE(db::migrate(0, {local.get_key(), value}, txn.value()));
    // LMDB admits one write transaction at a time, so this one can begin only because migrate()
    // has already ended the first, although `txn` is still in scope.
    auto del = db::begin_transaction(db::transaction_type_t::RW, env);
    ASSERT_TRUE(db::delete_record(local.get_key(), del.value()));
  }
  // Begun after the deletion, since an LMDB reader sees the state as of its start.
  auto txn = db::begin_transaction(db::transaction_type_t::RO, env);
  auto diff = load::make_load_cluster(std::move(txn.value()));
  ASSERT_TRUE(diff);
  auto& load = static_cast<load::load_cluster_t&>(*diff.value());
  // The children are there even when their families have no records, so a child's position can be
  // relied on to tell its family.
  ASSERT_EQ(load.diffs.size(), 9u);
  apply_ok(load, *cluster);
  EXPECT_EQ(cluster->get_devices().size(), 0u);
  EXPECT_TRUE(cluster->get_folders().empty());
  EXPECT_FALSE(cluster->is_tainted());
}

TEST(DiffLoad, StoredClusterLoadsIntoTwoReplicasOnTwoThreadsAlike) {
  stored_t stored;
  auto diff = stored.load();
  // One diff is applied from both threads at once, so apply() must leave the diff unchanged; each
  // thread has a cluster of its own. The results go to separate elements and are looked at after
  // both joins.
  std::array<model::cluster_ptr_t, 2> replicas{make_cluster(3, true), make_cluster(3, true)};
  std::array<bool, 2> ok{};
  {
    std::thread first([&] { ok[0] = static_cast<bool>(diff->apply(*replicas[0])); });
    std::thread second([&] { ok[1] = static_cast<bool>(diff->apply(*replicas[1])); });
    first.join();
    second.join();
  }
  // The read transaction ends on another thread than the one that began it.
  std::thread([d = std::move(diff)]() mutable { d.reset(); }).join();
  // The diff and its transaction are gone by now, so whatever the replicas hold must be their own
  // data and not point into the database.
  ASSERT_TRUE(ok[0] && ok[1]);
  EXPECT_EQ(snapshot(*replicas[0]), snapshot(*replicas[1]));

  auto& cluster = *replicas[0];
  // The local device object stays the one the cluster was made with.
  EXPECT_EQ(cluster.get_devices().by_sha256(digest('L')), cluster.get_device());
  EXPECT_EQ(cluster.get_devices().size(), 2u);
  auto peer = cluster.get_devices().by_sha256(digest('P'));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->get_name(), "peer");

  auto f1 = cluster.get_folders().by_id("f1");
  auto f2 = cluster.get_folders().by_id("f2");
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->get_cluster(), &cluster);
  EXPECT_EQ(f1->get_folder_infos().size(), 2u);
  auto five = f1->get_folder_infos().by_device(*peer)->get_file_infos().by_name("five");
  ASSERT_TRUE(five);
  ASSERT_EQ(five->get_blocks_count(), 5u);
  // Position i holds block i + 1. The link is followed both ways, from file to block and back.
  // Block 1 has "partial" as a user as well, so the file is searched for among the users and not
  // expected to be the only one.
  for (std::size_t i = 0; i < 5; ++i) {
    auto& block = five->get_block(i);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->get_hash(), block_hash(static_cast<int>(i) + 1));
    auto users = block->get_file_blocks();
    EXPECT_TRUE(std::any_of(users.begin(), users.end(), [&](auto& u) { return u.file == five.get(); }));
    EXPECT_FALSE(five->is_locally_available(i));
  }
  EXPECT_FALSE(five->is_locked());
  // The same device's file in its second folder is found too.
  EXPECT_TRUE(f2->get_folder_infos().by_device(*peer)->get_file_infos().by_name("other"));
  auto partial = f1->get_folder_infos().by_device(*cluster.get_device())->get_file_infos().by_name("partial");
  ASSERT_TRUE(partial);
  // The source device in its record is what locks it on load. Its blocks do not count as present,
  // although the file belongs to our own device.
  EXPECT_TRUE(partial->is_locked());
  EXPECT_FALSE(partial->is_locally_available(0));

  std::vector<std::string> unknown;
  for (auto& u : cluster.get_unknown_folders())
    unknown.push_back(u->get_id());
  // The keys sort as u1, u2, u3 and the result is the reverse: each loaded entry goes in front of
  // the earlier ones.
  EXPECT_EQ(unknown, (std::vector<std::string>{"u3", "u2", "u1"}));
  EXPECT_TRUE(cluster.get_ignored_devices().by_sha256(digest('I')));
  EXPECT_EQ(cluster.get_ignored_folders().by_id("ign")->get_label(), "skip");
  // The source's keys came back.
  for (auto& folder : stored.source->get_folders())
    EXPECT_TRUE(cluster.get_folders().by_key(folder->get_key()));
}

// Families load one after another and an error stops the rest. Folders come before folder infos
// and unknown folders, so both good folders stay while neither has an info. Nothing is rolled
// back; the taint is what tells that the cluster is incomplete.
TEST(DiffLoad, BadFolderValueKeepsEarlierFoldersAndLoadsNothingAfter) {
  stored_t stored;
  // A folder key sorting after both good ones, with a value that does not parse.
  store_records(stored.env, {{static_cast<char>(0x11) + std::string(16, '\xff'), "\xff\xff\xff"}});
  auto diff = stored.load();
  auto cluster = make_cluster(3, true);
  auto r = diff->apply(*cluster);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), model::make_error_code(error_code_t::folder_deserialization_failure));
  EXPECT_TRUE(cluster->is_tainted());
  EXPECT_EQ(cluster->get_folders().size(), 2u);
  for (auto& folder : cluster->get_folders())
    EXPECT_TRUE(folder->get_folder_infos().empty());
  EXPECT_TRUE(cluster->get_unknown_folders().empty());
}

// Damaged records fed straight to one record diff: each fails with its code, nothing crashes.
struct damage_t {
  const char* name;
  int family; // 0 devices .. 7 unknown folders, as loaded
  std::string key;
  std::string value;
  error_code_t expected;
};

// 1 + 32 + 16 + 16 = 65 bytes, so the case cut to 64 lacks a single byte. The last 16 stand for
// the info's own uuid.
std::string info_key(std::string_view device, std::string_view folder_uuid) {
  return static_cast<char>(0x12) + std::string(device) + std::string(folder_uuid) + std::string(16, 'i');
}

TEST(DiffLoad, DamagedRecordsFailCleanly) {
  // Built with the same argument and the same diffs as the cluster of each case below, so that the
  // uuids taken from here are valid there too. Changing one of the two without the other would
  // turn many cases into "no such folder".
  auto base = make_cluster(5);
  apply_ok(modify::update_peer_t(device_record("peer"), digest('P')), *base);
  apply_ok(modify::create_folder_t(folder_record("f1")), *base);
  auto folder = base->get_folders().by_id("f1");
  std::string fuuid(folder->get_uuid());
  // Creating the folder is enough to give our own device an info; the file cases hang their keys
  // on it.
  auto local_info = folder->get_folder_infos().by_device(*base->get_device());
  std::string iuuid(local_info->get_uuid());
  db::FolderInfo info;
  info.set_index_id(5);
  auto good_info = info.SerializeAsString();

  // Some cases carry two defects and so pin the order of the checks. An empty device key fails for
  // its prefix and not for its length, a missing device is reported before an unparsable value,
  // and a file of size 0 listing hash 9 is refused for its size although that block is not stored
  // either.
  const damage_t cases[] = {
      {"device key with a foreign prefix", 0, static_cast<char>(0x11) + digest('D'), device_record("d").SerializeAsString(),
       error_code_t::invalid_device_key_prefix},
      {"device key too short", 0, "\x10\x01", device_record("d").SerializeAsString(),
       error_code_t::invalid_device_sha256_digest},
      {"empty device key", 0, "", device_record("d").SerializeAsString(), error_code_t::invalid_device_key_prefix},
      {"device value unparsable", 0, static_cast<char>(0x10) + digest('D'), "\xff\xff",
       error_code_t::device_deserialization_failure},
      {"block key short", 1, "\x17\x01", block_value(10), error_code_t::invalid_block_key_length},
      {"block value unparsable", 1, block_key(1), "\xff", error_code_t::block_deserialization_failure},
      {"ignored device value", 2, static_cast<char>(0x14) + digest('I'), "x",
       error_code_t::ignored_device_deserialization_failure},
      {"ignored device key short", 2, "\x14", "\x14", error_code_t::invalid_ignored_device_key_length},
      {"ignored folder prefix", 3, "\x16id", "", error_code_t::invalid_ignored_folder_prefix},
      {"folder key short", 4, "\x11\x01", folder_record("z").SerializeAsString(),
       error_code_t::invalid_folder_key_length},
      {"folder value unparsable", 4, static_cast<char>(0x11) + std::string(16, 'z'), "\xff",
       error_code_t::folder_deserialization_failure},
      {"folder-info key too short for a device", 5, "\x12\x01\x02", good_info,
       error_code_t::invalid_folder_info_key_length},
      {"folder-info key too short for a folder", 5, static_cast<char>(0x12) + digest('P') + "ab", good_info,
       error_code_t::invalid_folder_info_key_length},
      {"folder-info key of 64 bytes", 5, info_key(digest('P'), fuuid).substr(0, 64), good_info,
       error_code_t::invalid_folder_info_key_length},
      {"folder info of a missing device", 5, info_key(digest('X'), fuuid), good_info, error_code_t::no_such_device},
      {"missing device before bad value", 5, info_key(digest('X'), fuuid), "\xff", error_code_t::no_such_device},
      {"folder info of a missing folder", 5, info_key(digest('P'), std::string(16, 'n')), good_info,
       error_code_t::no_such_folder},
      {"folder-info value unparsable", 5, info_key(digest('P'), fuuid), "\xff",
       error_code_t::folder_info_deserialization_failure},
      {"file key too short", 6, "\x13\x01", file_value("x", 0, {}), error_code_t::invalid_file_info_key_length},
      {"file key of a missing folder info", 6, file_key(std::string(16, 'm'), 'a'), file_value("x", 0, {}),
       error_code_t::no_such_folder},
      {"file key of 20 bytes", 6, file_key(iuuid, 'a').substr(0, 20), file_value("x", 0, {}),
       error_code_t::invalid_file_info_key_length},
      {"file value unparsable", 6, file_key(iuuid, 'a'), "\xff", error_code_t::file_info_deserialization_failure},
      {"file naming a missing block", 6, file_key(iuuid, 'a'), file_value("x", 128 << 10, {9}),
       error_code_t::file_info_deserialization_failure},
      {"empty file listing hashes", 6, file_key(iuuid, 'a'), file_value("x", 0, {9}), error_code_t::invalid_block_size},
      {"file escaping its folder", 6, file_key(iuuid, 'a'), file_value("../x", 0, {}),
       error_code_t::file_info_deserialization_failure},
      {"unknown folder value", 7, unknown_key('1'), "\xff", error_code_t::unknown_folder_deserialization_failure},
      {"unknown folder key short", 7, "\x16\x01", unknown_value("u"), error_code_t::invalid_unknown_folder_prefix},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::records_t records{{c.key, c.value}};
    // The array index equals `family`. Each diff is built from the one record, even when the key
    // belongs to another family, so building must not judge it; that is left to apply().
    cluster_diff_ptr_t diffs[] = {new load::devices_t(records),         new load::blocks_t(records),
                                  new load::ignored_devices_t(records), new load::ignored_folders_t(records),
                                  new load::folders_t(records),         new load::folder_infos_t(records),
                                  new load::file_infos_t(records),      new load::unknown_folders_t(records)};
    // A new cluster for each case, since a failed apply taints it and the taint would carry over.
    auto cluster = make_cluster(5);
    apply_ok(modify::update_peer_t(device_record("peer"), digest('P')), *cluster);
    apply_ok(modify::create_folder_t(folder_record("f1")), *cluster);
    auto before = snapshot(*cluster);
    auto r = diffs[c.family]->apply(*cluster);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), model::make_error_code(c.expected)) << r.error().message();
    EXPECT_TRUE(cluster->is_tainted());
    auto after = snapshot(*cluster);
    after.back() = before.back(); // only the taint differs
    EXPECT_EQ(after, before);
  }
}

// File records are parsed some way ahead of their use, yet each is still judged in its turn:
// the first bad record decides the error, and exactly the files before it are loaded, whatever
// follows it.
TEST(DiffLoad, FileRecordsAreJudgedInTheirOrder) {
  // Larger than any index, so it matches no record and drops out of the std::min() that finds the
  // first bad one.
  constexpr std::size_t none = std::size_t(-1);
  struct case_t {
    const char* name;
    std::size_t listing; // a file of no size listing a hash: invalid_block_size
    std::size_t unparsable;
    error_code_t expected;
  };
  // The lower of the two indices decides both the error and the number of files loaded: 3 and 14
  // give three files and the error of record 3, while 5 and 2 give two files and the error of
  // record 2.
  const case_t cases[] = {
      {"unparsable record right behind", 3, 4, error_code_t::invalid_block_size},
      {"unparsable record further behind", 3, 14, error_code_t::invalid_block_size},
      {"unparsable record first", 5, 2, error_code_t::file_info_deserialization_failure},
      {"the very first record", 0, 1, error_code_t::invalid_block_size},
      {"deep into the records", 70, 71, error_code_t::invalid_block_size},
      {"the last record", none, 79, error_code_t::file_info_deserialization_failure},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cluster = make_cluster(5);
    apply_ok(modify::create_folder_t(folder_record("f1")), *cluster);
    auto info = cluster->get_folders().by_id("f1")->get_folder_infos().by_device(*cluster->get_device());
    // The files list block 1, so it has to be in the cluster before they are loaded; otherwise the
    // good records would fail too.
    auto stored = block_key(1), value = block_value(128 << 10);
    db::records_t blocks{{stored, value}};
    ASSERT_TRUE(cluster_diff_ptr_t(new load::blocks_t(blocks))->apply(*cluster));

    std::vector<std::pair<std::string, std::string>> owned;
    for (std::size_t i = 0; i < 80; ++i) {
      // The fill byte runs from 0x20 to 0x6f over the 80 records, so the keys are distinct and
      // ascending.
      auto key = file_key(info->get_uuid(), static_cast<char>(0x20 + i));
      if (i == c.listing)
        owned.emplace_back(key, file_value("x" + std::to_string(i), 0, {1}));
      else if (i == c.unparsable)
        owned.emplace_back(key, "\xff");
      else
        owned.emplace_back(key, file_value("n" + std::to_string(i), 128 << 10, {1}));
    }
    // Filled once `owned` is complete: a growing vector moves its strings, which would invalidate
    // views into them. `owned` also outlives the diff made from these records.
    db::records_t records;
    for (auto& [k, v] : owned)
      records.push_back({k, v});
    auto r = cluster_diff_ptr_t(new load::file_infos_t(records))->apply(*cluster);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), model::make_error_code(c.expected)) << r.error().message();
    auto loaded = std::min(c.listing, c.unparsable);
    EXPECT_EQ(info->get_file_infos().size(), loaded);
    // Each good file links block 1 once, so its usages equal the number of files loaded. The
    // refused file that lists a hash names the same block, and a link it left behind would show
    // here.
    EXPECT_EQ(cluster->get_blocks().by_hash(block_hash(1))->usages(), loaded);
    for (std::size_t i = 0; i < loaded; ++i)
      EXPECT_TRUE(info->get_file_infos().by_name("n" + std::to_string(i))) << i;
  }
}

// Blocks are put in another order than their records', yet the first bad record decides the
// error and exactly the blocks before it are loaded; a record replaces a block of its hash
// already in the map, and the later of two records of one hash wins.
TEST(DiffLoad, BlockRecordsAreJudgedInTheirOrder) {
  constexpr std::size_t none = std::size_t(-1), count = 3000;
  // The index is copied into the front of the hash as it lies in memory. On a little-endian
  // machine 256 starts with the bytes 00 01 and so sorts before 1, which starts with 01 00; index
  // order is therefore not key order.
  auto hash_of = [](std::size_t i) {
    std::string hash(model::digest_size, '\x42');
    std::memcpy(hash.data(), &i, sizeof(i));
    return hash;
  };
  struct case_t {
    const char* name;
    std::size_t bad; // a record whose value does not parse
    std::size_t short_key;
    error_code_t expected;
  };
  // In the fourth case the short key at 1200 comes before the bad value at 2900, so 1200 blocks
  // load and the error is that of the key.
  const case_t cases[] = {
      {"every record good", none, none, error_code_t::success},
      {"the very first record", 0, none, error_code_t::block_deserialization_failure},
      {"deep into the records", 1777, 2500, error_code_t::block_deserialization_failure},
      {"a short key before a bad value", 2900, 1200, error_code_t::invalid_block_key_length},
      {"the last record", none, count - 1, error_code_t::invalid_block_key_length},
  };
  // Into a map that already holds a block, and into an empty one (keys above every earlier
  // key are put without a look-up there; these keys are not in key order).
  for (bool seeded : {true, false})
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(seeded ? "a block already in the map" : "an empty map");
    auto cluster = make_cluster(5);
    // Has the hash of record 7 and an empty BlockInfo. It is made in both rounds but put into the
    // map in the seeded one only, so that the comparisons below can use it either way.
    auto earlier = model::block_info_t::create(static_cast<char>(0x17) + hash_of(7), db::BlockInfo()).value();
    if (seeded)
      cluster->get_blocks().put(earlier);
    std::vector<std::pair<std::string, std::string>> owned;
    // A good record's size is its index plus one, which later tells from which record a block
    // came.
    for (std::size_t i = 0; i < count; ++i) {
      auto key = static_cast<char>(0x17) + hash_of(i);
      if (i == c.bad)
        owned.emplace_back(key, "\xff");
      else if (i == c.short_key)
        owned.emplace_back(key.substr(0, 20), block_value(1));
      else
        owned.emplace_back(key, block_value(static_cast<std::int32_t>(i + 1)));
    }
    // Becomes record 3000 with the hash of record 2998. No other record has the size -5, so the
    // size shows which of the two won.
    owned.emplace_back(static_cast<char>(0x17) + hash_of(count - 2), block_value(-5)); // repeats a hash
    db::records_t records;
    for (auto& [k, v] : owned)
      records.push_back({k, v});
    auto r = cluster_diff_ptr_t(new load::blocks_t(records))->apply(*cluster);
    // With no bad record all 3001 load; otherwise the count is the index of the first bad one.
    auto loaded = std::min({c.bad, c.short_key, count + 1});
    if (c.expected == error_code_t::success)
      ASSERT_TRUE(r) << r.error().message();
    else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), model::make_error_code(c.expected)) << r.error().message();
    }
    auto& blocks = cluster->get_blocks();
    auto kept = seeded && loaded <= 7; // the earlier block, not replaced
    // 3001 records make 3000 blocks, as one hash repeats. When the very first record is bad
    // nothing is loaded, and the seeded round is left with 1, the earlier block.
    EXPECT_EQ(blocks.size(), std::min(loaded, count) + (kept ? 1 : 0));
    for (std::size_t i = 0; i < count; ++i) {
      auto block = blocks.by_hash(hash_of(i));
      // From the first bad record on no block may be found, except the one for hash 7 when it is
      // the seeded block that was never replaced.
      if (i >= loaded && !(kept && i == 7)) {
        EXPECT_FALSE(block) << i;
        continue;
      }
      ASSERT_TRUE(block) << i;
      auto size = i == count - 2 && loaded > count ? -5 : static_cast<std::int32_t>(i + 1);
      if (kept && i == 7) {
        EXPECT_EQ(block, earlier);
        continue;
      }
      // Holds for hash 7 as well: a loaded record puts a new block object in place of the seeded
      // one and does not update the old object.
      EXPECT_NE(block, earlier);
      EXPECT_EQ(block->get_size(), size) << i;
    }
  }
}

// -- loads spread over threads ----------------------------------------------------------------

std::string spread_hash(std::size_t n) {
  // The number starts at byte 8, so these hashes agree in their first eight bytes. A comparison
  // that stopped there would take them all for one block.
  std::string hash(model::digest_size, '\x61');
  std::memcpy(hash.data() + 8, &n, sizeof(n));
  return hash;
}

/// A real store of many records: files in four folder infos (the peer's and ours of two
/// folders), blocks shared between files and positions, files copying a peer's (locked), and
/// records not in our writers' form (protobuf parses those).
struct many_t {
  temp_dir_t dir;
  db::environment_t env = open_store(dir.path());
  model::cluster_ptr_t source = make_cluster(3);
  // Large enough to split into many chunks: 600 files in chunks of 7 make 86, the last of them not
  // full.
  static constexpr std::size_t files = 600, blocks = 150;

  many_t() {
    auto& local = *source->get_device();
    auto txn = db::begin_transaction(db::transaction_type_t::RW, env);
    auto local_value = local.serialize();
    EXPECT_TRUE(db::migrate(0, {local.get_key(), local_value}, txn.value()));
    apply_ok(modify::update_peer_t(device_record("peer"), digest('P')), *source);
    apply_ok(modify::create_folder_t(folder_record("f1", "one")), *source);
    apply_ok(modify::create_folder_t(folder_record("f2", "two")), *source);
    apply_ok(modify::share_folder_t(digest('P'), "f1"), *source);
    apply_ok(modify::share_folder_t(digest('P'), "f2"), *source);
    owned_records_t records;
    auto peer = source->get_devices().by_sha256(digest('P'));
    records.emplace_back(std::string(peer->get_key()), peer->serialize());
    // Uuids of the four folder infos, over which the files are dealt in turn, so that neighbouring
    // files belong to different infos.
    std::vector<std::string> infos;
    for (auto& folder : source->get_folders()) {
      records.emplace_back(std::string(folder->get_key()), folder->serialize());
      for (auto& info : folder->get_folder_infos()) {
        records.emplace_back(std::string(info->get_key()), info->serialize());
        infos.emplace_back(info->get_uuid());
      }
    }
    for (std::size_t b = 0; b < blocks; ++b) {
      db::BlockInfo block;
      block.set_weak_hash(static_cast<std::uint32_t>(b * 3));
      block.set_size(128 << 10);
      auto value = block.SerializeAsString();
      // The size 131072 takes three varint bytes and a tag byte, so the last four bytes are the
      // size field. Moving them to the front keeps the meaning, as protobuf accepts fields in any
      // order.
      if (b % 13 == 0) // size before weak hash: not our writers' order
        value = value.substr(value.size() - 4) + value.substr(0, value.size() - 4);
      records.emplace_back(static_cast<char>(0x17) + spread_hash(b), value);
    }
    for (std::size_t i = 0; i < files; ++i) {
      // The index in the leading bytes makes each uuid unique; the rest stays zero.
      std::string uuid(16, '\0');
      std::memcpy(uuid.data(), &i, sizeof(i));
      auto key = static_cast<char>(0x13) + infos[i % infos.size()] + uuid;
      db::FileInfo file;
      file.set_name("dir" + std::to_string(i % 7) + "/file" + std::to_string(i));
      auto count = i % 4; // empty files too
      file.set_size(static_cast<std::int64_t>(count) * (128 << 10));
      file.set_block_size(128 << 10);
      file.set_sequence(static_cast<std::int64_t>(i + 1));
      // When i is a multiple of 3 the step is 0 and the positions share one block: file 3 lists
      // block 21 three times. File 7 has step 1 and lists 49, 50, 51. The remainder by `blocks`
      // makes later files use the blocks of earlier ones again.
      for (std::size_t b = 0; b < count; ++b)
        file.add_blocks(spread_hash((i * 7 + b * (i % 3)) % blocks)); // some positions repeat a block
      if (i % 11 == 0)
        file.set_source_device(digest('P'));
      auto value = file.SerializeAsString();
      // Protobuf messages joined end to end parse as one merged message. The added field repeats
      // the same sequence, so the file loads with i + 1 as before, although its bytes no longer
      // have the usual form.
      if (i % 17 == 0) { // a second sequence field: protobuf keeps the last
        db::FileInfo again;
        again.set_sequence(static_cast<std::int64_t>(i + 1));
        value += again.SerializeAsString();
      }
      records.emplace_back(key, value);
    }
    store_records(env, records);
  }

  cluster_diff_ptr_t load(load::spread_t spread) {
    auto txn = db::begin_transaction(db::transaction_type_t::RO, env);
    EXPECT_TRUE(txn);
    auto diff = load::make_load_cluster(std::move(txn.value()), spread);
    EXPECT_TRUE(diff) << diff.error().message();
    return diff.value();
  }
};

/// Which file positions each block links, in link order.
std::vector<std::string> block_users(const model::cluster_t& cluster) {
  std::vector<std::string> lines;
  for (auto& block : cluster.get_blocks()) {
    std::string line(block->get_hash());
    for (auto& user : block->get_file_blocks())
      line += "|" + user.file->get_key() + "@" + std::to_string(user.block_index);
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

/// The load of `load`'s records with the blocks and files spread as given; record `at` of
/// `family` (1 blocks, 6 files) replaced by `bad`.
cluster_diff_ptr_t respread(const cluster_diff_t& load, load::spread_t spread, int family = -1, std::size_t at = 0,
                            std::string_view bad = {}) {
  auto& children = static_cast<const load::load_cluster_t&>(load).diffs;
  // Copies the list of pointers: the children other than 1 and 6 are shared with `load`, whose own
  // list stays as it is.
  aggregate_t::diffs_t diffs(children.begin(), children.end());
  auto records_of = [&](int i) {
    // Works on a copy of the records, so the bad value does not reach `load` and one loaded diff
    // can serve many cases. The default family of -1 matches neither call and replaces nothing;
    // at() throws if the index is out of range.
    auto records = static_cast<const load::records_diff_t&>(*children[static_cast<std::size_t>(i)]).records;
    if (i == family)
      records.at(at).value = bad;
    return records;
  };
  diffs[1] = new load::blocks_t(records_of(1), spread);
  diffs[6] = new load::file_infos_t(records_of(6), spread);
  return new load::load_cluster_t(std::move(diffs));
}

TEST(DiffLoad, LoadSpreadOverThreadsEqualsLoadOnOne) {
  many_t store;
  // The reference load. It is kept for the whole test, because respread() takes its children and
  // records again for each spread.
  auto one = store.load({0, 0});
  auto single = make_cluster(3, true);
  apply_ok(*one, *single);
  // The reference is first held against the store's own constants, since two loads that lost the
  // same records would compare as equal.
  ASSERT_EQ(single->get_blocks().size(), many_t::blocks);
  std::size_t files = 0, locked = 0;
  for (auto& folder : single->get_folders())
    for (auto& info : folder->get_folder_infos())
      for (auto& file : info->get_file_infos()) {
        ++files;
        locked += file->is_locked() ? 1 : 0;
      }
  ASSERT_EQ(files, many_t::files);
  // The files 0, 11, up to 594 name a source device, 55 of the 600. Adding 10 before dividing by
  // 11 rounds up: 610 / 11 gives 55.
  EXPECT_EQ(locked, (many_t::files + 10) / 11);

  // The first differs from the reference in the chunk size alone. A chunk of 1 sets each record
  // apart, and 5000 is more than the number of files, so one chunk takes them all.
  const load::spread_t spreads[] = {{0, 7}, {3, 7}, {3, 1}, {1, 64}, {2, 5000}};
  for (auto& spread : spreads) {
    SCOPED_TRACE("workers " + std::to_string(spread.workers) + ", chunk " + std::to_string(spread.chunk));
    auto cluster = make_cluster(3, true);
    // Read anew (the daemon's path) and from the same records.
    apply_ok(*store.load(spread), *cluster);
    EXPECT_EQ(snapshot(*cluster), snapshot(*single));
    EXPECT_EQ(block_users(*cluster), block_users(*single));
    auto again = make_cluster(3, true);
    apply_ok(*respread(*one, spread), *again);
    EXPECT_EQ(snapshot(*again), snapshot(*single));
  }
}

// Whichever chunk holds the first refused record, and whatever later chunks hold, the load
// fails with the error a load on one thread gives, leaving the same (tainted) cluster.
TEST(DiffLoad, RefusedRecordInAnyChunkFailsAsOnOneThread) {
  many_t store;
  auto one = store.load({0, 0});
  // A copy, needed for the index of the last record, which is 599.
  auto files = static_cast<const load::records_diff_t&>(*static_cast<const load::load_cluster_t&>(*one).diffs[6]).records;
  // A file naming a block that is not stored.
  db::FileInfo missing;
  missing.set_name("missing");
  missing.set_size(128 << 10);
  missing.set_block_size(128 << 10);
  // Blocks 0 to 149 are stored, so 151 is not. The record parses and its size fits one block,
  // which leaves the look-up of the block as the reason for refusal.
  missing.add_blocks(spread_hash(many_t::blocks + 1));
  auto missing_value = missing.SerializeAsString();
  struct case_t {
    const char* name;
    int family;
    std::size_t at;
    std::string bad;
    error_code_t expected;
  };
  // The positions go with a chunk of 7: records 0 to 6 form the first chunk, so 6 is its last, and
  // 35 = 5 * 7 opens the sixth.
  const case_t cases[] = {
      {"unparsable file, first record", 6, 0, "\xff", error_code_t::file_info_deserialization_failure},
      {"unparsable file, a chunk's last", 6, 6, "\xff", error_code_t::file_info_deserialization_failure},
      {"unparsable file, a chunk's first", 6, 35, "\xff", error_code_t::file_info_deserialization_failure},
      {"missing block, deep in", 6, 301, missing_value, error_code_t::file_info_deserialization_failure},
      {"file escaping its folder, last record", 6, files.size() - 1, file_value("../x", 0, {}),
       error_code_t::file_info_deserialization_failure},
      {"unparsable block, first record", 1, 0, "\xff", error_code_t::block_deserialization_failure},
      {"unparsable block, deep in", 1, 93, "\xff", error_code_t::block_deserialization_failure},
  };
  const load::spread_t spreads[] = {{0, 7}, {3, 7}, {3, 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto single = make_cluster(3, true);
    // The reference for this case: besides the error, `single` keeps whatever was loaded before
    // the bad record.
    auto expected = respread(*one, {0, 0}, c.family, c.at, c.bad)->apply(*single);
    ASSERT_FALSE(expected);
    EXPECT_EQ(expected.error(), model::make_error_code(c.expected)) << expected.error().message();
    for (auto& spread : spreads) {
      SCOPED_TRACE("workers " + std::to_string(spread.workers) + ", chunk " + std::to_string(spread.chunk));
      auto cluster = make_cluster(3, true);
      auto r = respread(*one, spread, c.family, c.at, c.bad)->apply(*cluster);
      // Error, contents and links must all agree with the reference. Later chunks may already have
      // been worked on when the first bad record is reached, and they must leave no trace in the
      // cluster.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), expected.error());
      EXPECT_EQ(snapshot(*cluster), snapshot(*single));
      EXPECT_EQ(block_users(*cluster), block_users(*single));
    }
  }
}

} // namespace
} // namespace tallowmere::test
