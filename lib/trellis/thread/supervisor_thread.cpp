/*
 * Connects a supervisor to the event loop of its thread. Messages go into the locality leader's
 * inbound queue, which the loop drains, followed by a wake-up under the context's mutex; timers
 * pass straight to the context. Shutdown is itself a queued message, so the loop's thread handles
 * it whichever thread asked.
 */
#include "trellis/thread/supervisor_thread.h"

namespace trellis::thread {

supervisor_thread_t::supervisor_thread_t(supervisor_config_t& config) : supervisor_t(config) {}

void supervisor_thread_t::start() noexcept {}

void supervisor_thread_t::shutdown() noexcept {
  auto reason = make_error(shutdown_code_t::normal_shutdown);
  enqueue(make_message<payload::shutdown_trigger_t>(address, address, reason));
}

void supervisor_thread_t::enqueue(message_ptr_t message) noexcept {
  locality_leader_->inbound_.push(message.detach());
  auto& ctx = thread_context();
  std::lock_guard lock(ctx.mutex);
  ctx.condition.notify_one();
}

void supervisor_thread_t::do_start_timer(duration_t interval, timer_handler_base_t& handler) noexcept {
  thread_context().start_timer(interval, handler);
}

void supervisor_thread_t::do_cancel_timer(request_id_t id) noexcept { thread_context().cancel_timer(id); }

const void* supervisor_thread_t::intercept_tag() noexcept {
  static const char tag = 0;
  return &tag;
}

void supervisor_thread_t::intercept(message_ptr_t& message, const void* tag,
                                    const continuation_t& continuation) noexcept {
  if (tag != intercept_tag())
    return supervisor_t::intercept(message, tag, continuation);
  auto& ctx = thread_context();
  // While this is set, start_timer and cancel_timer refresh the time first, since the handler may
  // run long after the check below.
  ctx.intercepting = true;
  ctx.check();
  supervisor_t::intercept(message, tag, continuation);
  ctx.intercepting = false;
  ctx.check();
}

} // namespace trellis::thread
