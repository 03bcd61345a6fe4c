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
#include <mutex>
#include <string>
#include <vector>
#include <thread>

namespace trellis_test {

using namespace trellis;

/// Waits for the predicate; false when the deadline passed first.
bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds deadline = std::chrono::seconds(60));

/// Records fatal errors of the actor system instead of ending the process.
struct error_log_t {
  void add(const actor_base_t* actor, const extended_error_ptr_t& error);
  std::vector<std::string> texts() const;

  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

class thread_context_t : public thread::system_context_thread_t {
public:
  void on_error(actor_base_t* actor, const extended_error_ptr_t& error) noexcept override { log.add(actor, error); }
  error_log_t log;
};

class asio_context_t : public asio::system_context_asio_t {
public:
  using asio::system_context_asio_t::system_context_asio_t;
  void on_error(actor_base_t* actor, const extended_error_ptr_t& error) noexcept override { log.add(actor, error); }
  error_log_t log;
};

/// Thread back end: a context whose run() goes on a thread of its own.
struct thread_loop_t {
  explicit thread_loop_t(const address_ptr_t& registry = {});
  ~thread_loop_t();
  void start();
  /// True when run() returned before the deadline.
  bool join(std::chrono::milliseconds deadline = std::chrono::seconds(60));

  boost::intrusive_ptr<thread_context_t> ctx;
  boost::intrusive_ptr<thread::supervisor_thread_t> sup;
  std::thread thread;
  std::future<void> done;
};

/// asio back end: an I/O context run by a thread of its own, one strand.
struct asio_loop_t {
  explicit asio_loop_t(bool create_registry = false);
  ~asio_loop_t();
  void start();
  bool join(std::chrono::milliseconds deadline = std::chrono::seconds(60));

  boost::asio::io_context io;
  asio::strand_ptr_t strand;
  boost::intrusive_ptr<asio_context_t> ctx;
  boost::intrusive_ptr<asio::supervisor_asio_t> sup;
  std::thread thread;
  std::future<void> done;
};

} // namespace trellis_test
