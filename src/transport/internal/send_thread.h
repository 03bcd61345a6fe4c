#pragma once

// A thread of one connection's own that writes byte ranges to the connection's socket, so that
// the kernel's work of sending (on a local link this includes the receiving side's TCP work)
// runs beside the thread that encrypts the next records. Ranges queue and go whole, one after
// another, in the order given; the end of each (the bytes written and the error that ended it,
// if any) is posted to the executor given at construction, which owns everything else of the
// connection. After a failure the ranges behind it end at once with the same error.
//
// The thread only calls send and poll on the descriptor: it never touches the socket object,
// the TLS engine or its buffers' bookkeeping. The bytes of a range must stay untouched until
// its end has been delivered. Destruction (on the owner's thread) stops a range part way, joins
// the thread, and drops the end of a range not yet delivered: nothing posted afterwards reaches
// the owner.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <deque>
#include <thread>

namespace tallowmere::transport {

class send_thread_t {
public:
  /// Called on the owner's executor, once per range in order, with the failure (if any), the
  /// bytes written and the range's size.
  struct owner_t {
    virtual void on_sent(const boost::system::error_code& ec, std::size_t n, std::size_t size) noexcept = 0;

  protected:
    ~owner_t() = default;
  };

  /// Starts the thread; on failure (no thread, no wake-up descriptor) `error` is set and every
  /// range ends at once with it.
  send_thread_t(boost::asio::any_io_executor executor, owner_t& owner, boost::system::error_code& error) noexcept;
  ~send_thread_t();
  send_thread_t(const send_thread_t&) = delete;
  send_thread_t& operator=(const send_thread_t&) = delete;

  /// Writes `size` bytes at `data` to `fd` after the ranges before it.
  void send(int fd, const char* data, std::size_t size) noexcept;

private:
  using work_t = boost::asio::executor_work_guard<boost::asio::any_io_executor>;
  struct range_t {
    int fd;
    const char* data;
    std::size_t size;
    /// Keeps the owner's loop running until the range's end is delivered.
    work_t work;
  };
  /// Cleared by the owner's thread at destruction; read only on that thread.
  struct link_t {
    owner_t* owner;
  };

  void run() noexcept;
  void deliver(const boost::system::error_code& ec, std::size_t n, range_t&& range) noexcept;
  /// Writes one range until done, failed or stopped.
  std::size_t write(const range_t& range, boost::system::error_code& ec) noexcept;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<link_t> link_;
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<range_t> ranges_;
  bool stop_ = false;
  std::thread thread_;
};

} // namespace tallowmere::transport
