/*
 * Runs a supervisor on a Boost.Asio strand. Messages from elsewhere enter through enqueue, which
 * pushes them to the locality leader's inbound_ and posts do_process; that drains them into queue_
 * and delivers them. Timers complete on the strand too, and their records leave the timers map
 * before the owner is told. Posted calls hold a counted pointer, so the supervisor outlives them.
 */
#include "trellis/asio/supervisor_asio.h"

#include "trellis/plugin/delivery.h"

#include <boost/asio/bind_executor.hpp>

#include <chrono>

namespace trellis::asio {

supervisor_asio_t::supervisor_asio_t(supervisor_config_asio_t& config)
    : supervisor_t(config), strand{config.strand} {
  timers.max_load_factor(1.0);
  // The guard counts as work, so the context's run loop does not return while the supervisor is
  // idle.
  if (config.guard_context)
    guard.emplace(strand->get_inner_executor());
}

supervisor_asio_t::~supervisor_asio_t() {
  guard.reset();
  timers.clear();
}

void supervisor_asio_t::shutdown_finish() noexcept {
  supervisor_t::shutdown_finish();
  // Released last: the run loop may return as soon as the work count reaches zero.
  guard.reset();
}

address_ptr_t supervisor_asio_t::make_address() noexcept { return instantiate_address(strand.get()); }

void supervisor_asio_t::start() noexcept {
  boost::asio::post(*strand, [self = supervisor_ptr_t(this)] { static_cast<supervisor_asio_t&>(*self).do_process(); });
}

void supervisor_asio_t::shutdown() noexcept {
  boost::asio::post(*strand, [self = supervisor_ptr_t(this)] {
    self->do_shutdown(self->make_error(shutdown_code_t::normal_shutdown));
    static_cast<supervisor_asio_t&>(*self).do_process();
  });
}

void supervisor_asio_t::enqueue(message_ptr_t message) noexcept {
  auto& leader = static_cast<supervisor_asio_t&>(*locality_leader_);
  // detach() passes the message's reference on to the queue. The push must precede the exchange: a
  // sender that finds the flag set relies on the pending call to drain this message.
  leader.inbound_.push(message.detach());
  // One posted call serves a whole burst: the call clears the flag before it drains, so a message
  // pushed after the drain began finds the flag clear and posts again.
  if (leader.scheduled.exchange(true, std::memory_order_acq_rel))
    return;
  boost::asio::post(*leader.strand, [self = supervisor_ptr_t(&leader)] {
    auto& sup = static_cast<supervisor_asio_t&>(*self);
    sup.scheduled.exchange(false, std::memory_order_acq_rel);
    sup.do_process();
  });
}

void supervisor_asio_t::do_process() noexcept {
  auto& leader = *locality_leader_;
  leader.drain_inbound();
  if (leader.queue_.empty())
    return;
  auto forwarded = leader.delivery_->process();
  if (forwarded == 0)
    return;
  // Replies from the other threads often come back within a moment: poll for them.
  auto deadline = std::chrono::steady_clock::now() + poll_duration_;
  for (;;) {
    // Checked before the deadline, so messages drained in the last round are delivered even if
    // time has run out.
    if (!leader.queue_.empty()) {
      leader.delivery_->process();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return;
    leader.drain_inbound();
  }
}

void supervisor_asio_t::do_start_timer(duration_t interval, timer_handler_base_t& handler) noexcept {
  auto id = handler.timer_id;
  auto timer = std::make_unique<boost::asio::steady_timer>(strand->get_inner_executor().context());
  timer->expires_after(interval);
  timer->async_wait(boost::asio::bind_executor(*strand, [self = supervisor_ptr_t(this), id](const boost::system::error_code& ec) {
    // A cancelled wait ends here; do_cancel_timer has already told the owner.
    if (ec)
      return;
    static_cast<supervisor_asio_t&>(*self).on_timer_expired(id);
  }));
  timers.try_emplace(id, timer_record_t{std::move(timer), &handler});
}

void supervisor_asio_t::on_timer_expired(request_id_t id) noexcept {
  auto it = timers.find(id);
  // An expiry already queued when the timer was cancelled finds no record and is dropped.
  if (it == timers.end())
    return;
  // Taken out of the map first, because the trigger may start or cancel timers.
  auto record = std::move(it->second);
  timers.erase(it);
  record.handler->owner->on_timer_trigger(id, false);
  do_process();
}

void supervisor_asio_t::do_cancel_timer(request_id_t id) noexcept {
  auto it = timers.find(id);
  if (it == timers.end())
    return;
  auto record = std::move(it->second);
  timers.erase(it);
  record.timer->cancel();
  record.handler->owner->on_timer_trigger(id, true);
}

} // namespace trellis::asio
