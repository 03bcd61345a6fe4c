/*
 * Applies submitted lists of writes in order, normally on one background thread, gathering them in
 * a read-write transaction that stays open until a list asks for a commit. submit() fills queue_,
 * run() takes the whole queue and hands it to apply(), and stop() waits for the rest and for the
 * final commit. mutex_ guards the queue, the flags and the commit count; the transaction and the
 * error belong to the thread that applies the lists, so stop() joins before reading the error. The
 * first failure discards the uncommitted batch, and later lists are dropped.
 */
#include "db/writer.h"

#include "db/error_code.h"
#include "db/structs.pb.h"
#include "db/utils.h"

#include <lmdb.h>

#include <algorithm>
#include <system_error>

namespace tallowmere::db {

writer_t::writer_t(std::shared_ptr<environment_t> env, on_failure_t on_failure, before_commit_t before_commit)
    : env_{std::move(env)}, on_failure_{std::move(on_failure)}, before_commit_{std::move(before_commit)} {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // no thread: submit applies on the caller's thread
  }
}

writer_t::~writer_t() { (void)stop(); }

void writer_t::submit(write_list_t list) {
  if (!thread_.joinable()) {
    std::deque<write_list_t> one;
    one.push_back(std::move(list));
    apply(one);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(list));
  }
  work_.notify_one();
}

utils::outcome::result<void> writer_t::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable())
    thread_.join();
  else
    finish(); // no thread: the transaction is this one's
  // The thread has ended: what it left is this thread's to read.
  if (error_)
    return error_;
  return utils::outcome::success();
}

// Runs on the thread that applied the lists, as LMDB wants a read-write transaction ended where it
// began. A failure here skips on_failure_; stop() returns it.
void writer_t::finish() noexcept {
  if (!txn_ || error_) {
    txn_.reset();
    return;
  }
  if (before_commit_)
    before_commit_();
  {
    std::lock_guard lock(mutex_);
    ++commits_;
  }
  auto r = txn_->commit();
  txn_.reset();
  if (!r)
    failed(r.error(), false);
}

bool writer_t::wait_idle() noexcept {
  std::unique_lock lock(mutex_);
  // busy_ covers lists already taken from the queue but still being applied. Idle does not mean
  // committed: the transaction may still be open.
  if (queue_.empty() && !busy_)
    return false;
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  return true;
}

std::uint64_t writer_t::commits() const noexcept {
  std::lock_guard lock(mutex_);
  return commits_;
}

void writer_t::run() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // An empty queue here can only mean stopping_; with lists still queued the loop goes on until
    // they are taken.
    if (queue_.empty()) {
      // Stopping, and everything submitted is applied: the batch is committed where it began.
      lock.unlock();
      finish();
      return;
    }
    // Everything queued by now goes into one commit.
    std::deque<write_list_t> lists;
    lists.swap(queue_);
    busy_ = true;
    lock.unlock();
    apply(lists);
    lists.clear(); // the strings go here, not under the lock
    lock.lock();
    busy_ = false;
    if (queue_.empty())
      idle_.notify_all();
  }
}

void writer_t::apply(std::deque<write_list_t>& lists) noexcept {
  bool commit = false;
  for (auto& list : lists) {
    if (error_)
      return;
    if (list.end == write_list_t::end_t::abort) {
      failed(make_error_code(MDB_BAD_TXN), false);
      return;
    }
    for (auto& write : list.writes)
      if (auto r = apply(write); !r) {
        failed(r.error(), true);
        return;
      }
    // One commit request covers the whole round: with lists A, B and C taken together and only B
    // asking, the writes of all three are committed.
    commit = commit || list.end == write_list_t::end_t::commit;
  }
  if (!commit || !txn_)
    return;
  if (before_commit_)
    before_commit_();
  auto r = txn_->commit();
  txn_.reset();
  {
    std::lock_guard lock(mutex_);
    // Counted before the result is checked, so a failed commit counts too.
    ++commits_;
  }
  if (!r)
    failed(r.error(), true);
}

utils::outcome::result<void> writer_t::apply(const write_t& write) noexcept {
  if (!txn_) {
    BOOST_OUTCOME_TRY(auto txn, begin_transaction(transaction_type_t::RW, *env_));
    txn_.emplace(std::move(txn));
  }
  using kind_t = write_t::kind_t;
  switch (write.kind) {
  case kind_t::put:
    return put_record({write.key, write.value}, *txn_);
  case kind_t::insert: {
    BOOST_OUTCOME_TRY(insert_record({write.key, write.value}, *txn_));
    return utils::outcome::success();
  }
  case kind_t::erase:
    return delete_record(write.key, *txn_);
  case kind_t::erase_present: {
    auto r = delete_record(write.key, *txn_);
    if (!r && r.error() == make_error_code(MDB_NOTFOUND))
      return utils::outcome::success();
    return r;
  }
  case kind_t::erase_offers:
    return erase_offers(write);
  }
  return make_error_code(EINVAL);
}

utils::outcome::result<void> writer_t::erase_offers(const write_t& write) noexcept {
  BOOST_OUTCOME_TRY(auto records, load_prefix(key_prefix_t::unknown_folder, *txn_));
  auto& peer = write.key;
  std::vector<std::string> taken;
  for (auto& record : records) {
    // The second size test keeps the subtraction from wrapping: a 3-byte key minus a 5-byte peer
    // would send substr far past the end, and its exception would end the process in this noexcept
    // method.
    if (record.key.size() != write.key_size || record.key.size() < peer.size() ||
        record.key.substr(record.key.size() - peer.size()) != peer)
      continue;
    UnknownFolder offer;
    if (!offer.ParseFromArray(record.value.data(), static_cast<int>(record.value.size())) ||
        offer.folder().id() != write.value)
      continue;
    if (std::find(write.keep.begin(), write.keep.end(), record.key) == write.keep.end())
      taken.emplace_back(record.key); // owned: the views may not survive a delete
  }
  for (auto& key : taken) {
    BOOST_OUTCOME_TRY(delete_record(key, *txn_));
  }
  return utils::outcome::success();
}

void writer_t::failed(const boost::system::error_code& ec, bool report) noexcept {
  // Half a list, or the batch before it, must never reach the store.
  if (txn_)
    txn_->abort();
  // Must follow abort(): destroying a transaction that is still live commits it.
  txn_.reset();
  error_ = ec;
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    stopping = stopping_;
  }
  // Called without the mutex, so the callback may call commits(), which locks it. During a stop
  // the error comes back from stop() instead.
  if (report && !stopping && on_failure_)
    on_failure_(ec);
}

} // namespace tallowmere::db
