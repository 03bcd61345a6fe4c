/*
 * Wraps LMDB transactions and cursors so that each handle has a single owner and is ended once.
 * The begin_transaction overloads funnel into the one that takes a raw environment pointer, which
 * also opens the main table; the shared overload then attaches the environment to the result. A
 * null txn_ marks a finished or moved-from transaction, and commit() and cursor() refuse it with
 * EINVAL.
 */
#include "transaction.h"

#include "environment.h"
#include "error_code.h"

#include <lmdb.h>

#include <cerrno>
#include <utility>

namespace tallowmere::db {

// The header declares the table handle as plain unsigned without including lmdb.h; this stops the
// build if the two types ever differ.
static_assert(std::is_same_v<MDB_dbi, unsigned>);

cursor_t::cursor_t(cursor_t&& other) noexcept : cursor_{std::exchange(other.cursor_, nullptr)} {}

cursor_t& cursor_t::operator=(cursor_t&& other) noexcept {
  // After the swap the old cursor lives on in `other` and is closed when that is destroyed, which
  // must still happen before its transaction ends.
  std::swap(cursor_, other.cursor_);
  return *this;
}

cursor_t::~cursor_t() {
  if (cursor_) {
    mdb_cursor_close(cursor_);
  }
}

transaction_t::transaction_t(transaction_t&& other) noexcept
    : txn_{std::exchange(other.txn_, nullptr)}, dbi_{other.dbi_}, type_{other.type_},
      owner_{std::move(other.owner_)} {}

transaction_t& transaction_t::operator=(transaction_t&& other) noexcept {
  std::swap(txn_, other.txn_);
  std::swap(dbi_, other.dbi_);
  std::swap(type_, other.type_);
  // The owner travels with its transaction; otherwise an environment could close while the other
  // object still uses it.
  std::swap(owner_, other.owner_);
  return *this;
}

transaction_t::~transaction_t() {
  // The main table's handle needs no closing; committing also releases a reader's slot.
  if (txn_) {
    mdb_txn_commit(txn_);
  }
}

utils::outcome::result<void> transaction_t::commit() noexcept {
  if (!txn_) {
    return make_error_code(EINVAL);
  }
  // LMDB frees the transaction whatever the outcome.
  auto rc = mdb_txn_commit(std::exchange(txn_, nullptr));
  if (rc != MDB_SUCCESS) {
    return make_error_code(rc);
  }
  return utils::outcome::success();
}

utils::outcome::result<transaction_t> transaction_t::commit_and_begin(transaction_type_t type) noexcept {
  if (!txn_) {
    return make_error_code(EINVAL);
  }
  // Read now, because commit() frees the transaction that knows its environment.
  auto env = mdb_txn_env(txn_);
  BOOST_OUTCOME_TRY(commit());
  BOOST_OUTCOME_TRY(auto next, begin_transaction(type, env));
  next.owner_ = owner_;
  return next;
}

void transaction_t::abort() noexcept {
  if (txn_) {
    mdb_txn_abort(std::exchange(txn_, nullptr));
  }
}

utils::outcome::result<cursor_t> transaction_t::cursor() noexcept {
  if (!txn_) {
    return make_error_code(EINVAL);
  }
  MDB_cursor* cursor = nullptr;
  if (auto rc = mdb_cursor_open(txn_, dbi_, &cursor); rc != MDB_SUCCESS) {
    return make_error_code(rc);
  }
  return cursor_t(cursor);
}

utils::outcome::result<transaction_t> begin_transaction(transaction_type_t type, MDB_env* env) noexcept {
  if (!env) {
    return make_error_code(EINVAL);
  }
  MDB_txn* txn = nullptr;
  unsigned flags = type == transaction_type_t::RO ? MDB_RDONLY : 0u;
  if (auto rc = mdb_txn_begin(env, nullptr, flags, &txn); rc != MDB_SUCCESS) {
    return make_error_code(rc);
  }
  MDB_dbi dbi = 0;
  if (auto rc = mdb_dbi_open(txn, nullptr, 0, &dbi); rc != MDB_SUCCESS) {
    // Without the abort a failed open would leak the transaction, and a read-write one would keep
    // blocking other writers.
    mdb_txn_abort(txn);
    return make_error_code(rc);
  }
  return transaction_t(txn, dbi, type);
}

utils::outcome::result<transaction_t> begin_transaction(transaction_type_t type,
                                                        const environment_t& env) noexcept {
  if (!env.is_open()) {
    return make_error_code(EINVAL);
  }
  return begin_transaction(type, env.get());
}

utils::outcome::result<transaction_t> begin_transaction(transaction_type_t type,
                                                        const std::shared_ptr<const environment_t>& env) noexcept {
  if (!env) {
    return make_error_code(EINVAL);
  }
  BOOST_OUTCOME_TRY(auto txn, begin_transaction(type, *env));
  txn.keep_alive(env);
  return txn;
}

} // namespace tallowmere::db
