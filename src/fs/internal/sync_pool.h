#pragma once

// Persistent threads that sync bursts of descriptors in the background, so that the thread that
// hands a burst over goes on with other work while the disk answers. Bursts are taken in the
// order given; the syncs of one burst, and of the next, run side by side on every thread.
//
// Owned by one actor on its thread: `submit`, `stop` and the destructor are called there, and a
// burst's `done` and `wait` by whoever holds it. The threads touch nothing but the bursts'
// descriptors, outcomes and the pool's own state, and call `notify` (with no lock held) once a
// burst is done, which must be safe on any thread. The caller keeps every descriptor of a burst
// open and unused until the burst is done.
//
// A pool that has no thread (none could be started, or it was stopped) syncs a burst on the
// caller's thread and a few short-lived helpers before `submit` returns.
//
// The threads also start the write-out of written spans of files still being written, ahead of
// any burst, one span at a time (more at once only queue up behind each other at the disk and
// hold back everyone else's writes): each on a duplicate of the caller's descriptor, which the
// caller may close at once.

#include "fs/internal/sync_all.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tallowmere::fs::internal {

class sync_pool_t {
public:
  class burst_t {
  public:
    /// Whether every sync of the burst is back; never blocks.
    [[nodiscard]] bool done() const noexcept;
    /// Blocks until every sync is back: 0 or the errno of each descriptor, in the order given.
    const std::vector<int>& wait() noexcept;

  private:
    friend class sync_pool_t;
    std::vector<int> fds_;     // fixed before the threads see the burst
    std::vector<int> errors_;  // slot i written by the thread that synced fds_[i], under the lock
    std::size_t next_ = 0;     // under the lock
    std::size_t left_ = 0;     // under the lock
    bool done_ = false;        // under the lock
    sync_pool_t* pool_ = nullptr;
  };
  using burst_ptr_t = std::shared_ptr<burst_t>;
  using notify_t = std::function<void()>;

  /// Starts up to `threads` threads (fewer when the system refuses more).
  sync_pool_t(std::size_t threads, notify_t notify, sync_fn_t sync = {});
  /// Stops the pool.
  ~sync_pool_t();
  sync_pool_t(const sync_pool_t&) = delete;
  sync_pool_t& operator=(const sync_pool_t&) = delete;

  /// Hands a burst to the threads; done at once when it is empty or no thread runs.
  burst_ptr_t submit(std::vector<int> fds);
  /// Has a thread start the write-out of `size` bytes at `offset` of `fd`, without waiting for
  /// it: a hint, dropped when it cannot be handed over or too many wait already. With no
  /// thread it is started here.
  void start_writeback(int fd, std::uint64_t offset, std::uint64_t size) noexcept;
  /// Lets every burst handed over finish, then joins the threads; later bursts are synced by
  /// the caller.
  void stop() noexcept;
  [[nodiscard]] std::size_t threads() const noexcept { return threads_.size(); }

private:
  void run() noexcept;

  sync_fn_t sync_;
  notify_t notify_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // a burst or a write-out queued, or stop
  std::condition_variable done_;  // a burst done
  std::deque<burst_ptr_t> queue_; // bursts with syncs not yet taken
  struct writeback_t {
    int fd; // the pool's own duplicate, closed once the write-out is started
    std::uint64_t offset;
    std::uint64_t size;
  };
  std::deque<writeback_t> writebacks_; // taken before any sync
  bool writing_back_ = false;          // a thread is starting one
  static constexpr std::size_t max_writebacks = 16; // each holds a descriptor
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace tallowmere::fs::internal
