#pragma once

/// Transactions and cursors on the store's one unnamed table.
///
/// Caveats (LMDB's rules, kept here):
/// - a read-write transaction and its cursors are used, and ended, on the thread that began
///   it; only one exists at a time in the environment;
/// - a read-only transaction may move to, and end on, another thread when its users take
///   turns; the views it produced stay valid until it ends;
/// - a cursor must be destroyed before its transaction ends;
/// - every transaction ends before its environment is closed; one begun on a shared
///   environment keeps that environment open until it has ended.

#include "utils/outcome.h"

#include <cstdint>
#include <memory>

struct MDB_env;
struct MDB_txn;
struct MDB_cursor;

namespace tallowmere::db {

enum class transaction_type_t { RO = 0, RW = 1 };

class cursor_t {
public:
  cursor_t() noexcept = default;
  explicit cursor_t(MDB_cursor* cursor) noexcept : cursor_{cursor} {}
  cursor_t(cursor_t&& other) noexcept;
  cursor_t& operator=(cursor_t&& other) noexcept;
  cursor_t(const cursor_t&) = delete;
  cursor_t& operator=(const cursor_t&) = delete;
  ~cursor_t();

  MDB_cursor* get() const noexcept { return cursor_; }

private:
  MDB_cursor* cursor_ = nullptr;
};

/// One transaction in use. Destroying one that still holds its transaction commits it, so
/// an abandoned read-write transaction keeps its writes.
class transaction_t {
public:
  transaction_t() noexcept = default;
  transaction_t(MDB_txn* txn, unsigned dbi, transaction_type_t type) noexcept
      : txn_{txn}, dbi_{dbi}, type_{type} {}
  transaction_t(transaction_t&& other) noexcept;
  /// Exchanges the two transactions.
  transaction_t& operator=(transaction_t&& other) noexcept;
  transaction_t(const transaction_t&) = delete;
  transaction_t& operator=(const transaction_t&) = delete;
  ~transaction_t();

  /// Commits; afterwards the object holds no transaction, whether the commit succeeded or not.
  utils::outcome::result<void> commit() noexcept;

  /// Commits, then begins a new transaction of `type` on the same environment.
  utils::outcome::result<transaction_t> commit_and_begin(transaction_type_t type) noexcept;

  /// Discards the transaction (its writes are lost); afterwards the object holds none.
  void abort() noexcept;

  /// A cursor on the main table.
  utils::outcome::result<cursor_t> cursor() noexcept;

  MDB_txn* get() const noexcept { return txn_; }
  unsigned dbi() const noexcept { return dbi_; }
  transaction_type_t type() const noexcept { return type_; }
  explicit operator bool() const noexcept { return txn_ != nullptr; }

  /// Keeps `owner` alive until this object is destroyed (after its transaction has ended).
  void keep_alive(std::shared_ptr<const void> owner) noexcept { owner_ = std::move(owner); }

private:
  MDB_txn* txn_ = nullptr;
  unsigned dbi_ = 0;
  transaction_type_t type_ = transaction_type_t::RO;
  std::shared_ptr<const void> owner_; // released after txn_ has ended
};

class environment_t;

/// Begins a transaction on an open environment and opens the main table in it.
utils::outcome::result<transaction_t> begin_transaction(transaction_type_t type, MDB_env* env) noexcept;
/// The same; refuses an environment that is not open.
utils::outcome::result<transaction_t> begin_transaction(transaction_type_t type,
                                                        const environment_t& env) noexcept;
/// The same on a shared environment, which the transaction keeps open: its views stay valid
/// however long it lives and on whichever thread it ends, also after the owner let go.
utils::outcome::result<transaction_t> begin_transaction(transaction_type_t type,
                                                        const std::shared_ptr<const environment_t>& env) noexcept;

} // namespace tallowmere::db
