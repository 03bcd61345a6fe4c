/*
 * Gives the database tests a temporary directory, an opened environment and ways to write and read
 * back whole stores. Reading back goes through raw LMDB cursor calls instead of the project's own
 * loading code, so a fault there cannot hide in the comparison. Failures are reported to the
 * running test.
 */
#include "db/support/store.h"

#include <lmdb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <system_error>

namespace tallowmere::test {

temp_dir_t::temp_dir_t() {
  auto pattern = (std::filesystem::temp_directory_path() / "tallowmere-db-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer and the final
  // name ends up in pattern.
  if (!::mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = pattern;
}

temp_dir_t::~temp_dir_t() {
  if (!path_.empty()) {
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

db::environment_t open_store(const std::filesystem::path& dir, std::int64_t upper_limit) {
  auto env = db::environment_t::create();
  EXPECT_TRUE(env) << env.error().message();
  if (!env) {
    // Without an environment there is nothing to return, and a recorded failure alone would not
    // stop the code.
    std::abort();
  }
  // The limit is set before opening, so the store is opened with the requested map size.
  auto sized = env.value().set_upper_limit(upper_limit);
  EXPECT_TRUE(sized) << sized.error().message();
  auto opened = env.value().open(dir.string());
  EXPECT_TRUE(opened) << opened.error().message();
  return std::move(env.value());
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (auto v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

owned_records_t copy(const db::records_t& records) {
  owned_records_t out;
  for (const auto& r : records) {
    out.emplace_back(std::string(r.key), std::string(r.value));
  }
  return out;
}

void store_records(const db::environment_t& env, const owned_records_t& records) {
  auto txn = db::begin_transaction(db::transaction_type_t::RW, env);
  // ASSERT returns from this helper only; the calling test carries on after the recorded failure.
  ASSERT_TRUE(txn) << txn.error().message();
  for (const auto& [k, v] : records) {
    auto r = db::put_record({k, v}, txn.value());
    ASSERT_TRUE(r) << r.error().message();
  }
  auto r = txn.value().commit();
  ASSERT_TRUE(r) << r.error().message();
}

owned_records_t dump(const db::environment_t& env) {
  owned_records_t out;
  auto txn = db::begin_transaction(db::transaction_type_t::RO, env);
  EXPECT_TRUE(txn) << txn.error().message();
  if (!txn) {
    return out;
  }
  // Declared after the transaction, the cursor is destroyed before it.
  auto cursor = txn.value().cursor();
  EXPECT_TRUE(cursor);
  if (!cursor) {
    return out;
  }
  MDB_val key{}, value{};
  auto rc = mdb_cursor_get(cursor.value().get(), &key, &value, MDB_FIRST);
  while (rc == MDB_SUCCESS) {
    // LMDB returns pointers into its map that are valid only during the transaction, hence the
    // copies.
    out.emplace_back(std::string(static_cast<const char*>(key.mv_data), key.mv_size),
                     std::string(static_cast<const char*>(value.mv_data), value.mv_size));
    rc = mdb_cursor_get(cursor.value().get(), &key, &value, MDB_NEXT);
  }
  // Running off the end is the one normal way out, and an empty store gets here at once; another
  // code means the scan broke.
  EXPECT_EQ(rc, MDB_NOTFOUND);
  return out;
}

} // namespace tallowmere::test
