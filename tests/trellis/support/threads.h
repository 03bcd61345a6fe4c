#pragma once
// Real loops for runtime tests: thread and asio back ends on threads of their own, with deadlines
// on every wait.

#include "trellis/asio/supervisor_asio.h"
#include "trellis/thread/supervisor_thread.h"
#include "trellis/trellis.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace trellis_test {

using namespace trellis;

/// Waits for the predicate; false when the deadline passed first.
bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds deadline = std::chrono::seconds(60));

/// Thread back end: a context whose run() goes on a thread of its own.
struct thread_loop_t {
  thread_loop_t();
  ~thread_loop_t();
  void start();
  /// True when run() returned before the deadline.
  bool join(std::chrono::milliseconds deadline = std::chrono::seconds(60));

  boost::intrusive_ptr<thread::system_context_thread_t> ctx;
  boost::intrusive_ptr<thread::supervisor_thread_t> sup;
  std::thread thread;
  std::future<void> done;
};

/// asio back end: an I/O context run by a thread of its own, one strand.
struct asio_loop_t {
  asio_loop_t();
  ~asio_loop_t();
  void start();
  bool join(std::chrono::milliseconds deadline = std::chrono::seconds(60));

  boost::asio::io_context io;
  asio::strand_ptr_t strand;
  boost::intrusive_ptr<asio::system_context_asio_t> ctx;
  boost::intrusive_ptr<asio::supervisor_asio_t> sup;
  std::thread thread;
  std::future<void> done;
};

} // namespace trellis_test
