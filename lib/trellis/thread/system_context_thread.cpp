/*
 * Drives one locality on one thread: each pass delivers queued messages, spins briefly for new
 * inbound ones, then sleeps until a message or the earliest timer deadline. Other threads hand in
 * work through the inbound queue; the message queue, both timer containers and the cached time
 * belong to the loop's thread and take no lock. timers and timer_index describe the same armed
 * timers, so entries are added and removed in pairs.
 */
#include "trellis/thread/system_context_thread.h"

#include "trellis/actor_base.h"
#include "trellis/plugin/delivery.h"
#include "trellis/supervisor.h"

namespace trellis::thread {

system_context_thread_t::system_context_thread_t() noexcept : now{clock_t::now()} {}

system_context_thread_t::~system_context_thread_t() {
  timer_index.clear();
  timers.clear();
}

bool system_context_thread_t::take_one() noexcept {
  auto& root = *supervisor;
  message_base_t* raw = nullptr;
  if (!root.inbound_.pop(raw))
    return false;
  root.queue_.emplace_back(raw, false);
  return true;
}

void system_context_thread_t::run() noexcept {
  auto& root = *supervisor;
  auto poll = std::chrono::duration_cast<clock_t::duration>(root.poll_duration_);
  auto process = [&root] { root.locality_leader_->delivery_->process(); };
  for (;;) {
    if (root.state_ == state_t::shut_down)
      return;
    process();
    // process may have shut the root down; without this second test the loop could first sleep for
    // up to an hour.
    if (root.state_ == state_t::shut_down)
      return;
    auto spin_until = clock_t::now() + poll;
    if (!timers.empty() && timers.begin()->first < spin_until)
      spin_until = timers.begin()->first;
    bool taken = false;
    while (clock_t::now() < spin_until) {
      if (take_one()) {
        taken = true;
        break;
      }
    }
    if (!taken && root.queue_.empty()) {
      std::unique_lock lock(mutex);
      auto deadline = timers.empty() ? spin_until + std::chrono::hours(1) : timers.begin()->first;
      // The inbound queue is checked under the mutex that enqueue notifies under, so a message
      // pushed just before the wait cannot be missed.
      while (!take_one()) {
        condition.wait_until(lock, deadline);
        if (clock_t::now() >= deadline)
          break;
      }
    }
    // Take what else has arrived in one go: the order is kept, and a busy loop need not make one
    // pass per message.
    while (take_one()) {
    }
    update_time();
    process();
  }
}

void system_context_thread_t::update_time() noexcept {
  now = clock_t::now();
  while (!timers.empty() && timers.begin()->first <= now) {
    auto* handler = timers.begin()->second;
    // Both entries go before the callback, which may itself arm or cancel timers; the loop then
    // reads begin() afresh.
    timers.erase(timers.begin());
    timer_index.erase(handler->timer_id);
    handler->owner->on_timer_trigger(handler->timer_id, false);
  }
}

void system_context_thread_t::check() noexcept {
  while (take_one()) {
  }
  update_time();
}

void system_context_thread_t::start_timer(duration_t interval, timer_handler_base_t& handler) noexcept {
  // A 10 ms timer armed 40 ms into a handler would otherwise count from the old time and be
  // overdue at once.
  if (intercepting)
    update_time();
  auto deadline = now + std::chrono::duration_cast<clock_t::duration>(interval);
  auto it = timers.emplace(deadline, &handler);
  timer_index.emplace(handler.timer_id, it);
}

void system_context_thread_t::cancel_timer(request_id_t id) noexcept {
  // The refresh may fire this very timer as expired; the lookup then finds nothing and no second,
  // cancelled call follows.
  if (intercepting)
    update_time();
  auto index = timer_index.find(id);
  if (index == timer_index.end())
    return;
  auto* owner = index->second->second->owner;
  timers.erase(index->second);
  timer_index.erase(index);
  owner->on_timer_trigger(id, true);
}

} // namespace trellis::thread
