#pragma once

/// The store's writing thread: it owns the one read-write transaction, begins it, applies lists
/// of writes to it and commits it, so that the disk flush of a commit never holds up the thread
/// that decides what to write.
///
/// Owned by one actor on its thread: `submit`, `stop`, `wait_idle` and the destructor are
/// called there. Lists are applied in the order submitted. A list that asks for a commit is
/// committed once it is applied; lists already queued behind it are applied first and share
/// that commit (group commit), so the store always holds a prefix of the submitted changes,
/// in order, and a commit covers every change submitted before the list that asked for it.
///
/// A failed write or commit aborts the pending transaction (what it held since the last commit
/// is lost, never half a list), is reported once through `on_failure` (called on the writing
/// thread, with no lock held; it must be safe there), and every later list is dropped. A list
/// that ends with `abort` does the same without a report: its submitter saw the failure.
///
/// When no thread can be started, lists are applied on the caller's thread inside `submit`.
/// What is queued and not yet committed is lost when the process dies.

#include "db/environment.h"
#include "db/transaction.h"
#include "utils/outcome.h"

#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallowmere::db {

/// One change of the store, owned.
struct write_t {
  enum class kind_t : std::uint8_t {
    put,           ///< insert, or replace the value of an existing key
    insert,        ///< insert unless the key is stored
    erase,         ///< delete; a key that is not stored is a failure
    erase_present, ///< delete when stored
    erase_offers,  ///< delete the unknown-folder records of one peer and folder not in `keep`
  };
  kind_t kind = kind_t::put;
  std::string key;   ///< erase_offers: the bytes the offers' keys end with (the peer)
  std::string value; ///< erase_offers: the folder id
  std::vector<std::string> keep; ///< erase_offers: keys to leave in place
  std::size_t key_size = 0;      ///< erase_offers: the length of an offer's key
};

struct write_list_t {
  enum class end_t : std::uint8_t { none, commit, abort };
  std::vector<write_t> writes;
  end_t end = end_t::none;
};

class writer_t {
public:
  using on_failure_t = std::function<void(const boost::system::error_code&)>;
  using before_commit_t = std::function<void()>;

  /// Starts the thread; `env` must be open and stays so while this object exists.
  /// `before_commit`, when given, runs before each commit on the thread that commits.
  writer_t(std::shared_ptr<environment_t> env, on_failure_t on_failure, before_commit_t before_commit = {});
  /// Stops the writer.
  ~writer_t();
  writer_t(const writer_t&) = delete;
  writer_t& operator=(const writer_t&) = delete;

  void submit(write_list_t list);

  /// Applies every list submitted, commits what is pending and joins the thread. The first
  /// failure since the writer started when there was one (reported through `on_failure` only
  /// when it happened before the stop). Later lists are dropped.
  utils::outcome::result<void> stop() noexcept;

  /// Blocks until every list submitted so far has been applied (and committed where asked);
  /// true when there was anything to wait for. For tests, which read the store meanwhile.
  bool wait_idle() noexcept;

  /// Commits made so far, successful or not.
  std::uint64_t commits() const noexcept;

private:
  void run() noexcept;
  /// Applies the lists, then commits once when one of them asked for it.
  void apply(std::deque<write_list_t>& lists) noexcept;
  utils::outcome::result<void> apply(const write_t& write) noexcept;
  utils::outcome::result<void> erase_offers(const write_t& write) noexcept;
  void failed(const boost::system::error_code& ec, bool report) noexcept;
  /// Commits the pending transaction at the stop.
  void finish() noexcept;

  std::shared_ptr<environment_t> env_;
  on_failure_t on_failure_;
  before_commit_t before_commit_;

  // The writing thread's own (the caller's when no thread runs, and after it has ended).
  std::optional<transaction_t> txn_;
  boost::system::error_code error_; ///< the first failure; nothing is written after it

  mutable std::mutex mutex_;
  std::condition_variable work_; // a list queued, or stop
  std::condition_variable idle_; // the queue applied
  std::deque<write_list_t> queue_;
  bool busy_ = false;     ///< lists taken off the queue are being applied
  bool stopping_ = false; ///< failures are returned by stop, not reported
  std::uint64_t commits_ = 0;
  std::thread thread_;
};

} // namespace tallowmere::db
