/*
 * Collects restart settings through chainable setters, then passes them with the factory to the
 * supervisor's child manager. A temporary spawner therefore registers its child at the end of the
 * statement, when its destructor runs.
 */
#include "trellis/spawner.h"

#include "trellis/plugin/child_manager.h"

namespace trellis {

spawner_t::spawner_t(supervisor_t& supervisor, actor_factory_t factory) noexcept
    : factory_{std::move(factory)}, supervisor_{&supervisor} {}

spawner_t::spawner_t(spawner_t&& other) noexcept
    : factory_{std::move(other.factory_)}, supervisor_{other.supervisor_}, restart_period_{other.restart_period_},
      restart_policy_{other.restart_policy_}, max_attempts_{other.max_attempts_}, done_{other.done_},
      escalate_failure_{other.escalate_failure_} {
  // The moved-from spawner has lost its factory; marking it done stops its destructor from
  // registering a second child.
  other.done_ = true;
}

spawner_t::~spawner_t() { spawn(); }

spawner_t& spawner_t::restart_period(duration_t value) noexcept {
  restart_period_ = value;
  return *this;
}
spawner_t& spawner_t::restart_policy(restart_policy_t value) noexcept {
  restart_policy_ = value;
  return *this;
}
spawner_t& spawner_t::max_attempts(std::uint32_t value) noexcept {
  max_attempts_ = value;
  return *this;
}
spawner_t& spawner_t::escalate_failure(bool value) noexcept {
  escalate_failure_ = value;
  return *this;
}

void spawner_t::spawn() noexcept {
  if (done_)
    return;
  // spawn() gives the factory away, so later calls, including the destructor's, must return early.
  done_ = true;
  supervisor_->child_manager_->spawn(std::move(factory_), restart_period_, restart_policy_, max_attempts_,
                                    escalate_failure_);
}

} // namespace trellis
