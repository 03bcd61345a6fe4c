#pragma once
// Registers a restartable child with its supervisor: a factory plus restart settings. The child
// is registered exactly once, by spawn() or, failing that, by the destructor.

#include "trellis/supervisor.h"

namespace trellis {

class spawner_t {
public:
  spawner_t(supervisor_t& supervisor, actor_factory_t factory) noexcept;
  spawner_t(spawner_t&& other) noexcept;
  spawner_t(const spawner_t&) = delete;
  spawner_t& operator=(const spawner_t&) = delete;
  ~spawner_t();

  spawner_t& restart_period(duration_t value) noexcept;
  spawner_t& restart_policy(restart_policy_t value) noexcept;
  spawner_t& max_attempts(std::uint32_t value) noexcept;
  spawner_t& escalate_failure(bool value = true) noexcept;
  void spawn() noexcept;

private:
  actor_factory_t factory_;
  supervisor_t* supervisor_;
  duration_t restart_period_{15'000'000};
  restart_policy_t restart_policy_ = restart_policy_t::after_normal_shutdown;
  std::uint32_t max_attempts_ = 0;
  bool done_ = false;
  bool escalate_failure_ = false;
};

} // namespace trellis
