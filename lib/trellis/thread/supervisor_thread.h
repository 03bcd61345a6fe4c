#pragma once
// A supervisor of the thread back end. Every supervisor of one thread shares the root of its
// parent chain as locality and as locality leader.

#include "trellis/builder.h"
#include "trellis/supervisor.h"
#include "trellis/thread/system_context_thread.h"

namespace trellis::thread {

class supervisor_thread_t : public supervisor_t {
public:
  explicit supervisor_thread_t(supervisor_config_t& config);

  void start() noexcept override;
  void shutdown() noexcept override;
  void enqueue(message_ptr_t message) noexcept override;
  void do_start_timer(duration_t interval, timer_handler_base_t& handler) noexcept override;
  void do_cancel_timer(request_id_t id) noexcept override;
  void intercept(message_ptr_t& message, const void* tag, const continuation_t& continuation) noexcept override;

  /// Handlers tagged with this are run between two checks of the inbound queue and the timers.
  static const void* intercept_tag() noexcept;

  system_context_thread_t& thread_context() const noexcept { return static_cast<system_context_thread_t&>(*context_); }
};

} // namespace trellis::thread
