/*
 * Checks how the store's version record is read and how an empty store is migrated to the current
 * layout. The version is read first and handed to the migration together with a write transaction.
 * Starting from version 0 the migration commits that transaction itself, or aborts it when a write
 * fails; if the store is already current it leaves the transaction open. The tests then compare
 * the stored records, so a partial migration would show.
 */
#include "db/error_code.h"
#include "db/support/store.h"
#include "db/version.h"

#include <lmdb.h>

#include <gtest/gtest.h>

#include <cstdint>

using namespace tallowmere;
using db::transaction_type_t;
using test::bytes;

namespace {

// Two literals, because \x01db_version would read the d and the b as hex digits.
const std::string version_key = std::string("\x01") + "db_version";

struct Version : ::testing::Test {
  test::temp_dir_t tmp;
  db::environment_t env = test::open_store(tmp.path() / "mbdx-db");
  const std::string device_key = bytes({0x10}) + std::string(32, '\x5a');
  const std::string device_value = "serialised local device";

  db::transaction_t begin(transaction_type_t type) {
    auto txn = db::begin_transaction(type, env);
    EXPECT_TRUE(txn) << txn.error().message();
    return txn ? std::move(txn.value()) : db::transaction_t{};
  }

  utils::outcome::result<std::uint32_t> read() {
    auto ro = begin(transaction_type_t::RO);
    return db::read_version(ro);
  }
};

TEST_F(Version, EmptyStoreIsMigratedInOneCommit) {
  auto ro = begin(transaction_type_t::RO);
  auto found = db::read_version(ro);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value(), 0u);

  auto rw = ro.commit_and_begin(transaction_type_t::RW);
  ASSERT_TRUE(rw);
  auto migrated = db::migrate(found.value(), {device_key, device_value}, rw.value());
  ASSERT_TRUE(migrated) << migrated.error().message();
  EXPECT_FALSE(rw.value()); // committed

  // In key order: the version record, then eight anchors, with the device record between {0x10}
  // and {0x11} because its key begins with 0x10. That makes ten records.
  test::owned_records_t expected = {{version_key, bytes({0, 0, 0, 1})}};
  for (int p = 0x10; p <= 0x17; ++p) {
    expected.emplace_back(bytes({p}), bytes({0}));
    if (p == 0x10) {
      expected.emplace_back(device_key, device_value);
    }
  }
  EXPECT_EQ(test::dump(env), expected);
  auto again = read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), db::version);
}

TEST_F(Version, CurrentStoreIsLeftAlone) {
  test::store_records(env, {{version_key, bytes({0, 0, 0, 1})}});
  auto rw = begin(transaction_type_t::RW);
  ASSERT_TRUE(db::migrate(1, {device_key, device_value}, rw));
  EXPECT_TRUE(rw); // not committed, still usable
  EXPECT_EQ(test::dump(env).size(), 1u);
  ASSERT_TRUE(db::put_record({"k", "v"}, rw));
}

TEST_F(Version, StoredValueIsBigEndian) {
  struct value_case_t {
    std::string stored;
    std::uint32_t version;
  };
  // {1, 0, 0, 0} is 1 * 2^24 = 16777216; read in the opposite byte order it would be 1, so the
  // first two cases tell the orders apart.
  const value_case_t cases[] = {
      {bytes({0, 0, 0, 1}), 1},
      {bytes({1, 0, 0, 0}), 16777216},
      {bytes({0, 0, 0, 0}), 0},
      {bytes({0x12, 0x34, 0x56, 0x78}), 0x12345678},
      {bytes({0xff, 0xff, 0xff, 0xff}), 0xffffffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    test::store_records(env, {{version_key, c.stored}});
    auto found = read();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found.value(), c.version);
  }
}

TEST_F(Version, RecordOfTheWrongLengthIsRefused) {
  // Three, five and zero bytes. An empty value is a stored record of the wrong length, unlike a
  // missing record, which reads as version 0.
  for (const auto& stored : {bytes({0, 0, 1}), bytes({0, 0, 0, 0, 1}), std::string()}) {
    SCOPED_TRACE(stored.size());
    test::store_records(env, {{version_key, stored}});
    auto found = read();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), db::make_error_code(db::error_code_t::db_version_size_mismatch));
    EXPECT_EQ(found.error().message(), "db version size mismatch (1)");
  }
}

TEST_F(Version, LaterVersionIsNotMigrated) {
  test::store_records(env, {{version_key, bytes({0, 0, 0, 2})}});
  auto found = read();
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value(), 2u);

  auto rw = begin(transaction_type_t::RW);
  auto migrated = db::migrate(found.value(), {device_key, device_value}, rw);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error(), db::make_error_code(db::error_code_t::unsupported_db_version));
  EXPECT_EQ(migrated.error().message(), "unsupported db version (2)");
  rw.abort();
  EXPECT_EQ(test::dump(env), (test::owned_records_t{{version_key, bytes({0, 0, 0, 2})}}));
}

TEST_F(Version, FailedMigrationLeavesTheStoreUninitialised) {
  test::temp_dir_t small_tmp;
  // A 64 KiB map can't take the 1 MiB value (1 << 20 = 1048576 bytes), which forces MDB_MAP_FULL
  // after smaller writes have succeeded.
  auto small = test::open_store(small_tmp.path(), 64 * 1024);
  {
    // The inner scope destroys the transaction before the dump, so whatever its destructor does is
    // part of what is checked.
    auto rw = db::begin_transaction(transaction_type_t::RW, small);
    ASSERT_TRUE(rw);
    // The version record and the anchors fit; the device record does not.
    auto migrated = db::migrate(0, {device_key, std::string(1 << 20, 'd')}, rw.value());
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error(), db::make_error_code(MDB_MAP_FULL));
    EXPECT_FALSE(rw.value()); // aborted, so its destructor cannot commit the first writes
  }
  EXPECT_TRUE(test::dump(small).empty());
}

TEST_F(Version, ReadFailureIsAStorageError) {
  test::temp_dir_t small_tmp;
  auto small = test::open_store(small_tmp.path(), 64 * 1024);
  auto rw = db::begin_transaction(transaction_type_t::RW, small);
  ASSERT_TRUE(rw);
  // A failed write leaves an LMDB transaction unusable, and later operations on it return
  // MDB_BAD_TXN. The read must pass that on: taken for a missing record it would give version 0,
  // which calls for a migration.
  ASSERT_FALSE(db::put_record({"big", std::string(1 << 20, 'x')}, rw.value()));
  auto found = db::read_version(rw.value());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), db::make_error_code(MDB_BAD_TXN));
  EXPECT_EQ(found.error().message(), mdb_strerror(MDB_BAD_TXN));
  rw.value().abort();
}

} // namespace
