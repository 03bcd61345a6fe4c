/*
 * Exercises the record layer over LMDB: building keys, inserting, replacing and deleting records,
 * and scanning by prefix. The tests write through a transaction, commit it, and compare the whole
 * store or a scan with an expected list. An anchor is a record whose key is the bare prefix byte;
 * a scan needs it to find the prefix's records but leaves it out of the result. Scans return views
 * into the database, so they have to be used or copied before their transaction ends.
 */
#include "db/error_code.h"
#include "db/support/store.h"
#include "db/utils.h"

#include <lmdb.h>

#include <gtest/gtest.h>

#include <cstdint>

using namespace tallowmere;
using test::bytes;

namespace {

struct Records : ::testing::Test {
  test::temp_dir_t tmp;
  // Declared after tmp, because members are built in order and destroyed in reverse: the directory
  // exists before the store opens and outlives it.
  db::environment_t env = test::open_store(tmp.path() / "mbdx-db");

  test::owned_records_t scan(std::uint8_t prefix) {
    auto txn = db::begin_transaction(db::transaction_type_t::RO, env);
    EXPECT_TRUE(txn);
    auto records = db::load_prefix(prefix, txn.value());
    EXPECT_TRUE(records) << records.error().message();
    // Copied while txn is alive, since the views would dangle after the return. A failed load
    // yields an empty list, but the expectation above has then already failed the test.
    return records ? test::copy(records.value()) : test::owned_records_t{};
  }
};

TEST_F(Records, MiscKeyIsThePrefixAndTheName) {
  auto key = db::make_misc_key("db_version");
  // The literal is split because a hex escape takes in all the hex digits that follow: in
  // \x01db_version it would swallow the d and the b.
  EXPECT_EQ(key.view(), std::string("\x01") + "db_version");
  EXPECT_EQ(db::make_misc_key("").view(), bytes({0x01}));
  auto moved = std::move(key); // the view follows the bytes
  EXPECT_EQ(moved.view().size(), 11u);
}

// An insert over a stored key writes nothing: the transaction stays clean, and its commit
// does not even start a new LMDB transaction id.
TEST_F(Records, InsertKeepsAStoredValueAndTouchesNothing) {
  test::store_records(env, {{bytes({0x17, 1}), "first"}});
  auto last_txn = [&] {
    MDB_envinfo info{};
    EXPECT_EQ(mdb_env_info(env.get(), &info), MDB_SUCCESS);
    return info.me_last_txnid;
  };
  auto before = last_txn();
  auto txn = db::begin_transaction(db::transaction_type_t::RW, env);
  ASSERT_TRUE(txn);
  auto kept = db::insert_record({bytes({0x17, 1}), "second"}, txn.value());
  ASSERT_TRUE(kept);
  // False says that the key was already there; it is a result, not an error.
  EXPECT_FALSE(kept.value());
  ASSERT_TRUE(txn.value().commit());
  EXPECT_EQ(last_txn(), before);
  EXPECT_EQ(test::dump(env), (test::owned_records_t{{bytes({0x17, 1}), "first"}}));

  auto add = db::begin_transaction(db::transaction_type_t::RW, env);
  ASSERT_TRUE(add);
  auto added = db::insert_record({bytes({0x17, 2}), "new"}, add.value());
  ASSERT_TRUE(added);
  EXPECT_TRUE(added.value());
  ASSERT_TRUE(add.value().commit());
  EXPECT_EQ(last_txn(), before + 1);
  EXPECT_EQ(test::dump(env).size(), 2u);

  db::transaction_t none;
  auto refused = db::insert_record({bytes({0x17, 3}), "x"}, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value(), EINVAL);
}

TEST_F(Records, PutReplacesAndDeleteRemoves) {
  auto txn = db::begin_transaction(db::transaction_type_t::RW, env);
  ASSERT_TRUE(txn);
  auto& t = txn.value();
  const auto key = bytes({0x10, 0xaa});
  ASSERT_TRUE(db::put_record({key, "first"}, t));
  ASSERT_TRUE(db::put_record({key, "second"}, t));
  ASSERT_TRUE(db::put_record({bytes({0x10, 0xbb}), ""}, t)); // an empty value is a value
  ASSERT_TRUE(t.commit());

  EXPECT_EQ(test::dump(env), (test::owned_records_t{{key, "second"}, {bytes({0x10, 0xbb}), ""}}));

  auto del = db::begin_transaction(db::transaction_type_t::RW, env);
  ASSERT_TRUE(del);
  ASSERT_TRUE(db::delete_record(key, del.value()));
  // The first delete is visible inside its own transaction, so the second finds nothing. Unlike an
  // insert over a stored key, this is reported as an error.
  auto missing = db::delete_record(key, del.value());
  ASSERT_FALSE(missing);
  // The raw value of MDB_NOTFOUND: LMDB codes pass through unchanged, and the category supplies
  // the text that mdb_strerror gives.
  EXPECT_EQ(missing.error().value(), -30798);
  EXPECT_EQ(&missing.error().category(), &db::db_code_category());
  EXPECT_EQ(missing.error().message(), mdb_strerror(MDB_NOTFOUND));
  ASSERT_TRUE(del.value().commit());
  EXPECT_EQ(test::dump(env), (test::owned_records_t{{bytes({0x10, 0xbb}), ""}}));
}

TEST_F(Records, WritesAreRefusedWhereTheLibraryRefusesThem) {
  struct refusal_case_t {
    const char* name;
    std::string key;
    db::transaction_type_t type;
    int code;
  };
  // LMDB refuses empty keys and keys above its limit, 511 bytes by default, so 512 is the shortest
  // that is too long. The read-only case has a valid key, which leaves the transaction type as the
  // reason for EACCES.
  const refusal_case_t cases[] = {
      {"empty key", "", db::transaction_type_t::RW, MDB_BAD_VALSIZE},
      {"key above the size limit", std::string(512, 'k'), db::transaction_type_t::RW, MDB_BAD_VALSIZE},
      {"read-only transaction", bytes({0x10, 1}), db::transaction_type_t::RO, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto txn = db::begin_transaction(c.type, env);
    ASSERT_TRUE(txn);
    auto put = db::put_record({c.key, "v"}, txn.value());
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().value(), c.code) << put.error().message();
    EXPECT_EQ(&put.error().category(), &db::db_code_category());
    txn.value().abort();
  }
  EXPECT_TRUE(test::dump(env).empty());
}

TEST_F(Records, PrefixScanStopsAtItsBoundaries) {
  // Anchors for 0x10 .. 0x17 except 0x15; records around every boundary, 0xff bytes included.
  test::owned_records_t stored;
  for (int p = 0x10; p <= 0x17; ++p) {
    if (p != 0x15) {
      stored.emplace_back(bytes({p}), bytes({0}));
    }
  }
  // File c goes in ahead of file b, so the expected order has to come from the store. LMDB
  // compares keys byte by byte and puts a key before its longer extensions: {0x13, 0x01} precedes
  // {0x13, 0x01, 0x02}.
  stored.insert(stored.end(), {
                                  {bytes({0x01, 'd', 'b'}), "misc"},
                                  {bytes({0x0f, 0xff, 0xff}), "below"},
                                  {bytes({0x12, 0xff, 0xff, 0xff}), "last folder info"},
                                  {bytes({0x13, 0x00}), "file a"},
                                  {bytes({0x13, 0x01, 0x02}), "file c"},
                                  {bytes({0x13, 0x01}), "file b"},
                                  {bytes({0x13, 0xff}), "file d"},
                                  {bytes({0x13, 0xff, 0xff}), "file e"},
                                  {bytes({0x15, 'x'}), "orphan"},
                                  {bytes({0x17, 0xff}), "block"},
                                  {bytes({0xff, 0xff}), "above"},
                              });
  test::store_records(env, stored);

  struct scan_case_t {
    const char* name;
    std::uint8_t prefix;
    test::owned_records_t expected;
  };
  // A scan ends at the first key of another prefix, anchor or not. For 0x12 that is the anchor
  // {0x13}; for 0x17 it is {0xff, 0xff}, as nothing is stored under 0x18. For 0x10 it is {0x11},
  // directly after the anchor, so the result is empty.
  const scan_case_t cases[] = {
      {"records in byte-wise order up to the next anchor",
       0x13,
       {{bytes({0x13, 0x00}), "file a"},
        {bytes({0x13, 0x01}), "file b"},
        {bytes({0x13, 0x01, 0x02}), "file c"},
        {bytes({0x13, 0xff}), "file d"},
        {bytes({0x13, 0xff, 0xff}), "file e"}}},
      {"a key of 0xff bytes is the last of its prefix", 0x12, {{bytes({0x12, 0xff, 0xff, 0xff}), "last folder info"}}},
      {"anchor without records", 0x10, {}},
      {"records without anchor", 0x15, {}},
      {"a scan that reaches the end of the table", 0x17, {{bytes({0x17, 0xff}), "block"}}},
      {"prefix without anchor or records", 0x18, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.prefix), c.expected);
  }
  EXPECT_EQ(scan(static_cast<std::uint8_t>(db::key_prefix_t::file_info)).size(), 5u);
}

TEST_F(Records, EmptyStoreScansEmpty) {
  // An int counter, since a std::uint8_t would wrap from 0xff to 0 and the loop would not end.
  for (int p = 0x00; p <= 0xff; ++p) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(scan(static_cast<std::uint8_t>(p)).empty());
  }
}

TEST_F(Records, ScannedViewsStayValidWhileTheTransactionLives) {
  test::store_records(env, {{bytes({0x17}), bytes({0})}, {bytes({0x17, 1}), std::string(10000, 'b')}});
  auto txn = db::begin_transaction(db::transaction_type_t::RO, env);
  ASSERT_TRUE(txn);
  auto records = db::load_prefix(db::key_prefix_t::block_info, txn.value());
  ASSERT_TRUE(records);
  ASSERT_EQ(records.value().size(), 1u);
  // Later writes go to new pages and leave this snapshot alone.
  test::store_records(env, {{bytes({0x17, 1}), "replaced"}, {bytes({0x17, 2}), "new"}});
  EXPECT_EQ(records.value()[0].value, std::string(10000, 'b'));
  // A fresh scan in the same transaction also sees the old snapshot: one record, without the new
  // key {0x17, 2}.
  EXPECT_EQ(db::load_prefix(db::key_prefix_t::block_info, txn.value()).value().size(), 1u);
}

} // namespace
