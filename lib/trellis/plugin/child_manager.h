/*
 * Declares the record kept for each child and the plugin that moves records through their states.
 * Records are found by address in children and, while a restart is delayed, also by timer id in
 * spawn_timers. The overrides tie the children to the supervisor's own phases, and the on_ methods
 * react to messages at its address.
 */
#pragma once
// A supervisor's children: takes new children in, initializes and starts them, holds the
// supervisor's own initialization and shutdown for them, applies its failure policy, and restarts
// spawned children.

#include "trellis/plugin/plugin_base.h"

#include <chrono>
#include <optional>
#include <unordered_map>

namespace trellis::plugin {

// Outcome for an ended child: leave it, respawn it at once, shut the supervisor down, or respawn
// it after a timer.
enum class restart_decision_t { none, now, escalate, later };

/// One child's record; shared only inside one event loop, so the count is plain.
struct child_record_t {
  // Keeps the address behind the raw map key alive, and must change together with that key.
  address_ptr_t address;
  // Empty for a child that was not spawned; such a child is never restarted.
  actor_factory_t factory;
  actor_ptr_t actor;
  restart_policy_t restart_policy = restart_policy_t::after_normal_shutdown;
  duration_t restart_period{15'000'000};
  // 0 is no shutdown yet, 1 requested, 2 confirmed; the supervisor's own record also takes 2 while
  // its children are being shut down.
  std::uint32_t shutdown_state = 0;
  std::uint32_t max_attempts = 0;
  std::uint32_t attempts = 0;
  // Says whether a further instance may be made, not whether one is running.
  bool active = true;
  bool escalate_failure = false;
  // Nonzero only while a restart timer is pending.
  request_id_t timer_id = 0;
  std::optional<std::chrono::system_clock::time_point> last_instantiation;
  bool initialized = false;
  bool started = false;

  void instantiate(std::chrono::system_clock::time_point now) noexcept;
};

using child_record_ptr_t = std::shared_ptr<child_record_t>;

class child_manager_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(child_manager_plugin_t)

  void activate(actor_base_t* actor) noexcept override;
  void deactivate() noexcept override;
  bool handle_init(request_message_t<payload::initialize_actor_t>* request) noexcept override;
  bool handle_shutdown(request_message_t<payload::shutdown_request_t>* request) noexcept override;
  void handle_start(message_t<payload::start_actor_t>* message) noexcept override;
  // Drops reply handlers and removes an actor from children when its last one goes.
  bool handle_unsubscription(const binding_t& binding, bool external) noexcept override;

  virtual void create_child(const actor_ptr_t& child) noexcept;
  virtual void spawn(actor_factory_t factory, duration_t restart_period, restart_policy_t restart_policy,
                     std::uint32_t max_attempts, bool escalate_failure) noexcept;
  virtual void remove_child(actor_base_t& child) noexcept;
  virtual void on_shutdown_fail(actor_base_t& child, const extended_error_ptr_t& error) noexcept;
  virtual void on_create(message_t<payload::create_actor_t>& message) noexcept;
  virtual void on_init(response_message_t<payload::initialize_actor_t>& message) noexcept;
  virtual void on_shutdown_trigger(message_t<payload::shutdown_trigger_t>& message) noexcept;
  virtual void on_shutdown_confirm(response_message_t<payload::shutdown_request_t>& message) noexcept;
  virtual void on_spawn(message_t<payload::spawn_actor_t>& message) noexcept;

  void on_spawn_timer(request_id_t id, bool cancelled) noexcept;

  std::unordered_map<const address_t*, child_record_ptr_t> children;
  // Shares its records with children; an entry leaves when its timer fires or is cancelled.
  std::unordered_map<request_id_t, child_record_ptr_t> spawn_timers;

private:
  supervisor_t& sup() const noexcept { return static_cast<supervisor_t&>(*actor); }
  void request_shutdown(child_record_t& record, const extended_error_ptr_t& reason) noexcept;
  void check_init_complete() noexcept;
  std::size_t count_alive() const noexcept;
  bool has_initializing_child() const noexcept;
  void cancel_pending_init(actor_base_t& child) noexcept;
  restart_decision_t decide_restart(child_record_t& record, bool failed) noexcept;
  void fail_own_init(const extended_error_ptr_t& cause) noexcept;
  void shutdown_children(const extended_error_ptr_t& reason) noexcept;

  // Set in activate; the same object as the plugin's actor, already cast.
  supervisor_t* supervisor_ = nullptr;
};

} // namespace trellis::plugin
