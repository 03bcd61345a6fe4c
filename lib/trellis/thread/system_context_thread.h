#pragma once
// A locality on a dedicated thread: run() delivers the locality's messages, takes in messages
// other threads enqueue, fires timers from an ordered list and sleeps on a condition variable
// when there is nothing to do. Only enqueue and shutdown of its supervisors may be called from
// other threads.

#include "trellis/system_context.h"
#include "trellis/timer_handler.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

namespace trellis::thread {

class supervisor_thread_t;

class system_context_thread_t : public system_context_t {
public:
  using clock_t = std::chrono::steady_clock;

  system_context_thread_t() noexcept;
  ~system_context_thread_t() override;

  /// The event loop; returns when the root supervisor has shut down. Called once, on the thread
  /// that serves the locality.
  virtual void run() noexcept;

  void start_timer(duration_t interval, timer_handler_base_t& handler) noexcept;
  void cancel_timer(request_id_t id) noexcept;
  /// Refreshes the cached time and fires every due timer.
  void update_time() noexcept;
  /// Takes everything from the root's inbound queue into its queue, then update_time.
  void check() noexcept;

  std::mutex mutex;
  std::condition_variable condition;
  clock_t::time_point now;
  struct timer_entry_t {
    timer_handler_base_t* handler;
    clock_t::time_point deadline;
  };
  std::list<timer_entry_t> timers;
  bool intercepting = false;

private:
  /// Moves one waiting inbound message to the queue; false when there was none.
  bool take_one() noexcept;
};

} // namespace trellis::thread
