/*
 * Plain settings that a builder fills in and an actor's constructor receives; the supervisor's
 * settings extend those of an ordinary actor.
 */
#pragma once
// Configurations every actor and supervisor class extends.

#include "trellis/address.h"
#include "trellis/plugin/storage.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace trellis {

struct actor_config_t {
  using plugins_constructor_t = std::function<plugin_storage_ptr_t()>;

  explicit actor_config_t(supervisor_t* supervisor_ = nullptr) noexcept : supervisor{supervisor_} {}

  plugins_constructor_t make_plugins;
  // Not owned; null for a root supervisor.
  supervisor_t* supervisor;
  // The builders do not accept this zero silently: both time-outs must be set explicitly.
  duration_t init_timeout{0};
  duration_t shutdown_timeout{0};
  address_ptr_t spawner_address;
  bool escalate_failure = false;
  bool autoshutdown_supervisor = false;
};

struct supervisor_config_t : actor_config_t {
  using actor_config_t::actor_config_t;

  supervisor_policy_t policy = supervisor_policy_t::fail_supervisor_init;
  bool create_registry = false;
  bool synchronize_start = false;
  address_ptr_t registry_address;
  std::uint32_t inbound_queue_size = 64;
  // In microseconds: 1000 is one millisecond, and the 100000 below is a tenth of a second.
  duration_t poll_duration{1000};
  // Borrowed from the caller; null when no flag was given.
  const std::atomic_bool* shutdown_flag = nullptr;
  duration_t shutdown_poll_frequency{100000};
};

} // namespace trellis
