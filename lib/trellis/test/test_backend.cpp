/*
 * Simulates a locality's event loop with a list of timers sorted by deadline and a clock moved by
 * hand. Both are kept in the locality leader, so its supervisors share one time line. process
 * moves inbound messages to the queue and delivers them; advance only fires timers, and messages
 * put by their callbacks wait for the next process call.
 */
#include "trellis/test/test_backend.h"

#include "trellis/plugin/delivery.h"

namespace trellis::test {

void system_context_test_t::on_error(actor_base_t* actor, const extended_error_ptr_t& error) noexcept {
  errors.push_back(error_record_t{fatal_error_text(actor, error), error});
}

supervisor_test_t::supervisor_test_t(supervisor_config_t& config) : supervisor_t(config) {}

void supervisor_test_t::shutdown() noexcept {
  auto reason = make_error(shutdown_code_t::normal_shutdown);
  enqueue(make_message<payload::shutdown_trigger_t>(address, address, reason));
}

void supervisor_test_t::enqueue(message_ptr_t message) noexcept { locality_leader_->inbound_.push(message.detach()); }

void supervisor_test_t::do_start_timer(duration_t interval, timer_handler_base_t& handler) noexcept {
  auto* l = leader();
  auto deadline = l->now_ + interval;
  auto it = l->timers_.begin();
  // Stepping past equal deadlines keeps arming order: a new 10 goes behind an existing 10 and
  // before a 15.
  while (it != l->timers_.end() && it->deadline <= deadline)
    ++it;
  l->timers_.insert(it, timer_entry_t{deadline, &handler});
}

void supervisor_test_t::do_cancel_timer(request_id_t id) noexcept {
  auto& timers = leader()->timers_;
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->handler->timer_id != id)
      continue;
    // Read the owner now, because the erase invalidates the iterator.
    auto* owner = it->handler->owner;
    timers.erase(it);
    owner->on_timer_trigger(id, true);
    return;
  }
}

std::chrono::system_clock::time_point supervisor_test_t::wall_clock() const noexcept {
  return std::chrono::system_clock::time_point{} + leader()->now_;
}

bool supervisor_test_t::process() noexcept {
  auto* l = leader();
  l->drain_inbound();
  if (l->queue_.empty())
    return false;
  l->delivery_->process();
  return true;
}

void supervisor_test_t::advance(duration_t interval) noexcept {
  auto* l = leader();
  l->now_ += interval;
  // Callbacks arm timers from the new time: one due at 10 that re-arms itself for 10 during an
  // advance from 0 to 25 gets 35 and fires once.
  while (!l->timers_.empty() && l->timers_.front().deadline <= l->now_) {
    auto entry = l->timers_.front();
    l->timers_.pop_front();
    entry.handler->owner->on_timer_trigger(entry.handler->timer_id, false);
  }
}

bool run(std::initializer_list<supervisor_test_t*> localities, std::size_t max_passes) {
  for (std::size_t pass = 0; pass < max_passes; ++pass) {
    bool any = false;
    // process stands first so that the || cannot skip a later locality once any is true.
    for (auto* l : localities)
      any = l->process() || any;
    if (!any)
      return true;
  }
  return false;
}

} // namespace trellis::test
