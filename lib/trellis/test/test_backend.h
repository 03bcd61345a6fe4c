#pragma once
// A deterministic back end: nothing runs until the test asks. The clock moves only through
// advance, and messages are delivered only in explicit passes. Each root supervisor is one
// locality; messages between localities wait in the destination's inbound queue until its pass.

#include "trellis/builder.h"
#include "trellis/supervisor.h"
#include "trellis/system_context.h"

#include <initializer_list>
#include <list>
#include <string>
#include <vector>

namespace trellis::test {

/// Records fatal errors instead of ending the process.
class system_context_test_t : public system_context_t {
public:
  struct error_record_t {
    std::string text;
    extended_error_ptr_t error;
  };

  void on_error(actor_base_t* actor, const extended_error_ptr_t& error) noexcept override;

  std::vector<error_record_t> errors;
};

class supervisor_test_t : public supervisor_t {
public:
  explicit supervisor_test_t(supervisor_config_t& config);

  void start() noexcept override {}
  void shutdown() noexcept override;
  void enqueue(message_ptr_t message) noexcept override;
  void do_start_timer(duration_t interval, timer_handler_base_t& handler) noexcept override;
  void do_cancel_timer(request_id_t id) noexcept override;
  std::chrono::system_clock::time_point wall_clock() const noexcept override;

  /// One delivery pass of this supervisor's locality: inbound messages first, then the queue
  /// until it is empty. False when there was nothing to do.
  bool process() noexcept;
  /// Moves the locality's clock and fires every timer due by then, in deadline order.
  void advance(duration_t interval) noexcept;
  /// Number of timers armed in this locality.
  std::size_t armed_timers() const noexcept { return leader()->timers_.size(); }
  duration_t now() const noexcept { return leader()->now_; }

  // -- white-box hooks of the runtime's own tests ----------------------
  /// The id the next request id is drawn after.
  void set_last_request_id(request_id_t id) noexcept { last_request_id_ = id; }
  std::unordered_map<request_id_t, pending_request_t>& pending_requests() noexcept { return request_map_; }

private:
  struct timer_entry_t {
    duration_t deadline;
    timer_handler_base_t* handler;
  };
  supervisor_test_t* leader() const noexcept { return static_cast<supervisor_test_t*>(locality_leader_); }

  duration_t now_{0};
  std::list<timer_entry_t> timers_;
};

/// Runs passes over the given localities until none has anything left; returns false when the
/// pass limit was reached (a test that loops forever fails instead of hanging).
bool run(std::initializer_list<supervisor_test_t*> localities, std::size_t max_passes = 100000);

} // namespace trellis::test
