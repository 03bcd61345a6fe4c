#pragma once
// A locality on a dedicated thread: run() delivers the locality's messages, takes in messages
// other threads enqueue, fires timers from an ordered list and sleeps on a condition variable
// when there is nothing to do. Only enqueue and shutdown of its supervisors may be called from
// other threads.

#include "trellis/system_context.h"
#include "trellis/timer_handler.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <unordered_map>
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
  /// Armed timers in deadline order; equal deadlines fire in arming order.
  using timers_t = std::multimap<clock_t::time_point, timer_handler_base_t*>;
  timers_t timers;
  bool intercepting = false;

private:
  /// Where each armed timer sits in timers, so that a cancel does not walk the list.
  std::unordered_map<request_id_t, timers_t::iterator> timer_index;
  /// Moves one waiting inbound message to the queue; false when there was none.
  bool take_one() noexcept;
};

} // namespace trellis::thread
