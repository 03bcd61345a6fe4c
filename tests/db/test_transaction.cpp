/*
 * Covers what a transaction object promises: when writes become visible, what each way of ending
 * it does to them, and which errors come back afterwards. An object that was committed, aborted or
 * moved from is empty, tests false and answers further use with EINVAL. Other tests push LMDB to
 * its limits with a tiny map or used-up reader slots, and the last ones move transactions between
 * threads or let them share ownership of the environment. Records loaded by prefix are views into
 * the map, so tests copy or use them before the transaction ends.
 */
#include "db/error_code.h"
#include "db/support/store.h"
#include "db/transaction.h"
#include "db/utils.h"

#include <lmdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace tallowmere;
using db::transaction_type_t;
using test::bytes;

namespace {

struct Transaction : ::testing::Test {
  test::temp_dir_t tmp;
  std::filesystem::path dir = tmp.path() / "mbdx-db";
  // Declared last, so it is destroyed first and the store is closed before its directory is
  // removed.
  db::environment_t env = test::open_store(dir);

  db::transaction_t begin(transaction_type_t type) {
    auto txn = db::begin_transaction(type, env);
    EXPECT_TRUE(txn) << txn.error().message();
    // On failure the test goes on with an empty transaction, which its own checks then catch.
    return txn ? std::move(txn.value()) : db::transaction_t{};
  }
};

void expect_code(const boost::system::error_code& ec, int code) {
  EXPECT_EQ(&ec.category(), &db::db_code_category());
  EXPECT_EQ(ec.value(), code) << ec.message();
}

TEST_F(Transaction, CommittedWritesReachLaterReadersOnly) {
  // Begun before the write on purpose, and it stays open beside the writer on the same thread.
  auto before = begin(transaction_type_t::RO);
  auto rw = begin(transaction_type_t::RW);
  EXPECT_EQ(rw.type(), transaction_type_t::RW);
  ASSERT_TRUE(db::put_record({"k", "v"}, rw));
  ASSERT_TRUE(rw.commit());
  EXPECT_FALSE(rw);

  EXPECT_EQ(test::dump(env), (test::owned_records_t{{"k", "v"}}));
  // A reader begun before the commit keeps its snapshot.
  auto cursor = before.cursor();
  ASSERT_TRUE(cursor);
  MDB_val key{}, value{};
  // The older reader still sees an empty store, while dump above, with a newer transaction, sees
  // the record.
  EXPECT_EQ(mdb_cursor_get(cursor.value().get(), &key, &value, MDB_FIRST), MDB_NOTFOUND);
}

TEST_F(Transaction, AbortDiscardsWrites) {
  auto rw = begin(transaction_type_t::RW);
  ASSERT_TRUE(db::put_record({"k", "v"}, rw));
  rw.abort();
  EXPECT_FALSE(rw);
  EXPECT_TRUE(test::dump(env).empty());
}

// Leaving scope without commit or abort stores the writes. Code that returns early must call abort
// if its changes should be dropped.
TEST_F(Transaction, DestroyedReadWriteTransactionKeepsItsWrites) {
  {
    auto rw = begin(transaction_type_t::RW);
    ASSERT_TRUE(db::put_record({"k", "v"}, rw));
  }
  EXPECT_EQ(test::dump(env), (test::owned_records_t{{"k", "v"}}));
}

TEST_F(Transaction, CommitAndBeginSwitchesType) {
  auto ro = begin(transaction_type_t::RO);
  auto rw = ro.commit_and_begin(transaction_type_t::RW);
  ASSERT_TRUE(rw) << rw.error().message();
  // The old object is emptied and the new transaction lives in the returned result.
  EXPECT_FALSE(ro);
  EXPECT_EQ(rw.value().type(), transaction_type_t::RW);
  ASSERT_TRUE(db::put_record({bytes({0x11}), bytes({0})}, rw.value()));
  ASSERT_TRUE(db::put_record({bytes({0x11, 7}), "folder"}, rw.value()));

  // The commit comes before the new begin, so the read-only transaction sees both records.
  auto back = rw.value().commit_and_begin(transaction_type_t::RO);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back.value().type(), transaction_type_t::RO);
  auto records = db::load_prefix(db::key_prefix_t::folder, back.value());
  ASSERT_TRUE(records);
  // The record whose key is the bare prefix {0x11} is left out of the result, though it is in the
  // store.
  EXPECT_EQ(test::copy(records.value()), (test::owned_records_t{{bytes({0x11, 7}), "folder"}}));
}

TEST_F(Transaction, EmptyTransactionRefusesEverything) {
  auto moved_from = begin(transaction_type_t::RW);
  // Moving hands over the open transaction, so holder can commit while moved_from has nothing left
  // to act on.
  auto holder = std::move(moved_from);
  ASSERT_TRUE(holder);
  ASSERT_FALSE(moved_from);

  expect_code(moved_from.commit().error(), EINVAL);
  expect_code(moved_from.commit_and_begin(transaction_type_t::RO).error(), EINVAL);
  expect_code(moved_from.cursor().error(), EINVAL);
  expect_code(db::put_record({"k", "v"}, moved_from).error(), EINVAL);
  expect_code(db::delete_record("k", moved_from).error(), EINVAL);
  expect_code(db::load_prefix(0x10, moved_from).error(), EINVAL);

  ASSERT_TRUE(holder.commit());
  expect_code(holder.commit().error(), EINVAL); // a second commit finds nothing
}

TEST_F(Transaction, MoveAssignmentExchanges) {
  auto a = begin(transaction_type_t::RO);
  auto b = begin(transaction_type_t::RW);
  // The raw handles are noted first, to show later which object owns which transaction.
  auto* txn_a = a.get();
  auto* txn_b = b.get();
  a = std::move(b);
  EXPECT_EQ(a.get(), txn_b);
  EXPECT_EQ(a.type(), transaction_type_t::RW);
  // Assignment swaps the two sides, so the target's old transaction is not ended here. It stays
  // open in b until b ends it or is destroyed.
  EXPECT_EQ(b.get(), txn_a);
  EXPECT_EQ(b.type(), transaction_type_t::RO);
}

TEST_F(Transaction, FailedCommitLeavesNoTransaction) {
  // A store too small for one large value: the write fails and spoils the transaction.
  test::temp_dir_t small_tmp;
  // The map is 65536 bytes, while the large value below needs 1048576.
  auto small = test::open_store(small_tmp.path(), 64 * 1024);
  auto txn = db::begin_transaction(transaction_type_t::RW, small);
  ASSERT_TRUE(txn);
  auto& rw = txn.value();
  // A small write fits, so the later failure comes from size alone. It also gives the failed
  // commit something to discard.
  ASSERT_TRUE(db::put_record({bytes({0x13}), bytes({0})}, rw));

  auto big = db::put_record({bytes({0x13, 1}), std::string(1 << 20, 'x')}, rw);
  ASSERT_FALSE(big);
  expect_code(big.error(), MDB_MAP_FULL);
  EXPECT_EQ(big.error().message(), mdb_strerror(MDB_MAP_FULL));

  // After the failed write even reads are refused, so the first error must be handled and not
  // skipped over.
  auto scan = db::load_prefix(db::key_prefix_t::file_info, rw);
  ASSERT_FALSE(scan);
  expect_code(scan.error(), MDB_BAD_TXN);
  expect_code(db::put_record({"k", "v"}, rw).error(), MDB_BAD_TXN);

  // The commit reports the error and still gives up the transaction, so there is nothing to retry
  // or abort.
  auto commit = rw.commit();
  ASSERT_FALSE(commit);
  expect_code(commit.error(), MDB_BAD_TXN);
  EXPECT_FALSE(rw); // destroying it now touches nothing

  // The write lock went with it and nothing was stored.
  EXPECT_TRUE(test::dump(small).empty());
  // LMDB allows one writer at a time and makes others wait, so a lock left behind would hang here.
  test::store_records(small, {{"k", "v"}});
  EXPECT_EQ(test::dump(small).size(), 1u);
}

TEST_F(Transaction, FailedCommitBeginsNothing) {
  test::temp_dir_t small_tmp;
  auto small = test::open_store(small_tmp.path(), 64 * 1024);
  auto txn = db::begin_transaction(transaction_type_t::RW, small);
  ASSERT_TRUE(txn);
  ASSERT_FALSE(db::put_record({"big", std::string(1 << 20, 'x')}, txn.value()));
  // With the commit refused, no new transaction starts, and the old object ends up empty as well.
  auto next = txn.value().commit_and_begin(transaction_type_t::RW);
  ASSERT_FALSE(next);
  expect_code(next.error(), MDB_BAD_TXN);
  EXPECT_FALSE(txn.value());
  EXPECT_TRUE(db::begin_transaction(transaction_type_t::RW, small)); // the write lock is free
}

TEST_F(Transaction, BeginFailsWhenReaderSlotsRunOut) {
  unsigned max_readers = 0;
  // The limit is asked of the environment, so the test holds if the setting changes.
  ASSERT_EQ(mdb_env_get_maxreaders(env.get(), &max_readers), 0);
  std::vector<db::transaction_t> readers;
  // One thread can hold all these readers because each slot belongs to a transaction and not to a
  // thread.
  for (unsigned i = 0; i < max_readers; ++i) {
    readers.push_back(begin(transaction_type_t::RO));
    ASSERT_TRUE(readers.back());
  }
  // One more than the limit allows.
  auto refused = db::begin_transaction(transaction_type_t::RO, env);
  ASSERT_FALSE(refused);
  expect_code(refused.error(), MDB_READERS_FULL);
  EXPECT_EQ(refused.error().message(), mdb_strerror(MDB_READERS_FULL));

  ASSERT_TRUE(readers.back().commit()); // frees its slot
  EXPECT_TRUE(db::begin_transaction(transaction_type_t::RO, env));
}

TEST_F(Transaction, ReadTransactionEndsOnAnotherThread) {
  // The first record has the bare prefix as its key and will not appear in the loaded results.
  test::store_records(env, {{bytes({0x17}), bytes({0})}, {bytes({0x17, 1}), "one"}, {bytes({0x17, 2}), "two"}});
  auto ro = begin(transaction_type_t::RO);
  auto records = db::load_prefix(db::key_prefix_t::block_info, ro);
  ASSERT_TRUE(records);

  std::promise<test::owned_records_t> seen;
  auto result = seen.get_future();
  // The transaction and the views that depend on it move together. The lambda is mutable because
  // it clears the records and commits.
  std::thread reader([txn = std::move(ro), records = std::move(records.value()), &seen]() mutable {
    // Copied while the transaction is open, since the views lose their memory once it ends.
    auto copied = test::copy(records);
    auto more = db::load_prefix(db::key_prefix_t::block_info, txn); // still usable here
    if (!more || more.value().size() != records.size()) {
      // An empty result stands for failure, because it cannot match the two records expected
      // below.
      copied.clear();
    }
    // The views are dropped before the commit that would leave them dangling.
    records.clear();
    auto done = txn.commit(); // ends on this thread
    if (!done) {
      copied.clear();
    }
    seen.set_value(std::move(copied));
  });
  // Meanwhile the writer goes on here.
  test::store_records(env, {{bytes({0x17, 3}), "three"}});

  // A bounded wait turns a stuck thread into a failed check.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  reader.join();
  // The record "three" is absent whenever the writer ran, because the reader's snapshot was taken
  // before the thread started.
  EXPECT_EQ(result.get(), (test::owned_records_t{{bytes({0x17, 1}), "one"}, {bytes({0x17, 2}), "two"}}));
  // The bare prefix record, "one", "two" and "three" make four.
  EXPECT_EQ(test::dump(env).size(), 4u);
}

// A transaction begun on a shared environment keeps it open after its owner let go, until the
// transaction ends (here on another thread); then the environment closes and unlocks.
TEST_F(Transaction, TransactionKeepsASharedEnvironmentOpen) {
  test::store_records(env, {{bytes({0x17}), bytes({0})}, {bytes({0x17, 1}), "one"}});
  auto shared = std::make_shared<db::environment_t>(std::move(env));
  auto txn = db::begin_transaction(transaction_type_t::RO, std::shared_ptr<const db::environment_t>(shared));
  ASSERT_TRUE(txn);
  auto records = db::load_prefix(db::key_prefix_t::block_info, txn.value());
  ASSERT_TRUE(records);
  // A weak pointer watches the environment without keeping it alive.
  std::weak_ptr<db::environment_t> watch = shared;
  shared.reset();
  // The test's own pointer is gone, so the transaction must be holding the environment.
  EXPECT_FALSE(watch.expired());
  // Moves keep the environment with the transaction, as does commit_and_begin.
  db::transaction_t moved = std::move(txn.value());
  std::string seen;
  std::thread other([&, moved = std::move(moved), records = std::move(records.value())]() mutable {
    seen = std::string(records.front().value); // the views are still mapped
    // The committed transaction hands its hold on the environment to the next one, so there is no
    // gap in which it could close.
    auto next = moved.commit_and_begin(transaction_type_t::RO);
    if (next) {
      moved = std::move(next.value());
    }
  });
  other.join();
  EXPECT_EQ(seen, "one");
  // The objects left in this function were moved from and hold nothing, so the environment went
  // away with the lambda's copy.
  EXPECT_TRUE(watch.expired()) << "the last transaction object is gone with the thread";
  // If the store were still locked, this open would be refused.
  auto again = test::open_store(dir); // closed and unlocked
  EXPECT_EQ(test::dump(again).size(), 2u);
}

TEST_F(Transaction, SharedEnvironmentMustExist) {
  // A null pointer is answered with an error and is not dereferenced.
  auto txn = db::begin_transaction(transaction_type_t::RO, std::shared_ptr<const db::environment_t>());
  ASSERT_FALSE(txn);
  expect_code(txn.error(), EINVAL);
}

} // namespace
