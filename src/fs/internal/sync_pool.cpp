#include "fs/internal/sync_pool.h"

#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tallowmere::fs::internal {

bool sync_pool_t::burst_t::done() const noexcept {
  if (!pool_)
    return true;
  std::lock_guard lock(pool_->mutex_);
  return done_;
}

const std::vector<int>& sync_pool_t::burst_t::wait() noexcept {
  if (pool_) {
    std::unique_lock lock(pool_->mutex_);
    pool_->done_.wait(lock, [this] { return done_; });
  }
  return errors_;
}

sync_pool_t::sync_pool_t(std::size_t threads, notify_t notify, sync_fn_t sync)
    : sync_{std::move(sync)}, notify_{std::move(notify)} {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break; // the threads already started share the work
    }
  }
}

sync_pool_t::~sync_pool_t() { stop(); }

sync_pool_t::burst_ptr_t sync_pool_t::submit(std::vector<int> fds) {
  auto burst = std::make_shared<burst_t>();
  burst->errors_.assign(fds.size(), 0);
  burst->fds_ = std::move(fds);
  burst->left_ = burst->fds_.size();
  if (burst->fds_.empty() || threads_.empty()) {
    // Nothing to hand over: synced here, done before anyone else sees it.
    burst->errors_ = sync_all(burst->fds_, sync_helpers, sync_);
    burst->left_ = 0;
    burst->done_ = true;
    return burst;
  }
  burst->pool_ = this;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(burst);
  }
  // As many threads as the burst can keep busy: a small burst leaves the others asleep.
  if (burst->fds_.size() >= threads_.size())
    work_.notify_all();
  else
    for (std::size_t i = 0; i < burst->fds_.size(); ++i)
      work_.notify_one();
  return burst;
}

void sync_pool_t::start_writeback(int fd, std::uint64_t offset, std::uint64_t size) noexcept {
  if (threads_.empty()) {
    (void)internal::start_writeback(fd, offset, size);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || writebacks_.size() >= max_writebacks)
      return; // the disk is behind already: the sync will write these pages
  }
  // A duplicate, so that the caller may close its descriptor (and the number be reused) before
  // a thread comes to it.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0)
    return;
  {
    std::lock_guard lock(mutex_);
    writebacks_.push_back({own, offset, size});
  }
  work_.notify_one();
}

void sync_pool_t::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_)
    thread.join();
  threads_.clear();
  for (auto& w : writebacks_) // hints only: the syncs to come write these pages anyway
    ::close(w.fd);
  writebacks_.clear();
}

void sync_pool_t::run() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto writeback_due = [this] { return !writebacks_.empty() && !writing_back_ && !stopping_; };
    work_.wait(lock, [&] { return stopping_ || !queue_.empty() || writeback_due(); });
    if (writeback_due()) {
      auto w = writebacks_.front();
      writebacks_.pop_front();
      writing_back_ = true;
      lock.unlock();
      (void)internal::start_writeback(w.fd, w.offset, w.size); // a failure is the sync's to report
      ::close(w.fd);
      lock.lock();
      writing_back_ = false; // this thread takes the next one, if any
      continue;
    }
    if (queue_.empty())
      return; // stopping, and every burst handed over is taken
    auto burst = queue_.front();
    auto index = burst->next_++;
    if (burst->next_ == burst->fds_.size())
      queue_.pop_front();
    lock.unlock();
    auto fd = burst->fds_[index];
    auto error = sync_ ? sync_(fd) : sync_one(fd);
    lock.lock();
    burst->errors_[index] = error;
    if (--burst->left_ != 0)
      continue;
    burst->done_ = true;
    lock.unlock();
    done_.notify_all();
    if (notify_)
      notify_();
    lock.lock();
  }
}

} // namespace tallowmere::fs::internal
