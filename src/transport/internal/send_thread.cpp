/*
 * Writes queued byte ranges to a socket on a separate thread and reports how each one ended on the
 * owner's executor. send() queues a range, run() takes one at a time from the front, write()
 * pushes its bytes out and deliver() posts the result. The mutex guards the queue and the stop
 * flag, while the link to the owner is left to the owner's thread and needs no lock.
 */
#include "transport/internal/send_thread.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tallowmere::transport {

send_thread_t::send_thread_t(boost::asio::any_io_executor executor, owner_t& owner,
                             boost::system::error_code& error) noexcept
    : executor_{std::move(executor)} {
  error = {};
  try {
    link_ = std::make_shared<link_t>(link_t{&owner});
  } catch (...) {
    error = boost::asio::error::no_memory;
    return;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    error = e.code();
  } catch (...) {
    error = boost::asio::error::no_memory;
  }
}

send_thread_t::~send_thread_t() {
  // Ends already posted can run after this object is gone; they share the link and find it null.
  if (link_)
    link_->owner = nullptr;
  {
    std::lock_guard lock{mutex_};
    // Set before the wake-up, so a write ended by the descriptor finds the flag when run() loops.
    stop_ = true;
  }
  cv_.notify_one();
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }
  if (thread_.joinable())
    thread_.join();
  if (wake_fd_ >= 0)
    ::close(wake_fd_);
}

void send_thread_t::send(int fd, const char* data, std::size_t size) noexcept {
  range_t range{fd, data, size, work_t(executor_)};
  if (thread_.joinable()) {
    try {
      std::lock_guard lock{mutex_};
      ranges_.push_back(std::move(range));
    } catch (...) {
      return deliver(boost::asio::error::no_memory, 0, std::move(range));
    }
    cv_.notify_one();
    return;
  }
  deliver(boost::asio::error::no_memory, 0, std::move(range));
}

void send_thread_t::deliver(const boost::system::error_code& ec, std::size_t n, range_t&& range) noexcept {
  // The owner's loop serialises the end with everything else of the connection.
  boost::asio::post(executor_, [link = link_, ec, n, size = range.size, work = std::move(range.work)]() noexcept {
    if (link && link->owner)
      link->owner->on_sent(ec, n, size);
  });
}

void send_thread_t::run() noexcept {
  boost::system::error_code failure;
  for (;;) {
    std::unique_lock lock{mutex_};
    cv_.wait(lock, [this] { return stop_ || !ranges_.empty(); });
    // Stopping wins over queued ranges, which are dropped without a delivery.
    if (stop_)
      return;
    auto range = std::move(ranges_.front());
    ranges_.pop_front();
    // Released before the write, which can wait long in poll, so that send() can keep queueing.
    lock.unlock();
    auto ec = failure;
    std::size_t n = 0;
    if (!ec)
      n = write(range, ec);
    if (ec && ec != boost::asio::error::operation_aborted)
      failure = ec;
    deliver(ec, n, std::move(range));
  }
}

std::size_t send_thread_t::write(const range_t& range, boost::system::error_code& ec) noexcept {
  std::size_t done = 0;
  // A partial send only advances the offset: if 65536 of 100000 bytes are taken, the next call
  // offers the remaining 34464.
  while (done < range.size) {
    auto sent = ::send(range.fd, range.data + done, range.size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return done;
    }
    // Waits for room in the socket or for the wake-up; an interrupted poll leaves revents zero, so
    // the send is tried again.
    pollfd fds[2] = {{range.fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return done;
    }
    if (fds[1].revents != 0) {
      ec = boost::asio::error::operation_aborted;
      return done;
    }
  }
  return done;
}

} // namespace tallowmere::transport
