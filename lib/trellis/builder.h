/*
 * Gathers settings in a temporary object and turns them into an installed actor. Mandatory setters
 * clear bits in a requirement mask, and finish goes on only when validation accepts the result.
 * What installing means is left to a callback: supervisor_t::create_actor passes the new object to
 * the child manager, while system_context_t::create_supervisor makes it the root of the context
 * and initializes it. Builders for more specific classes extend the chain with setters,
 * requirement bits and checks of their own.
 */
#pragma once
// Configuration builders: every actor and supervisor is built by a chain of setters ending in
// finish, which validates the configuration, constructs the actor and installs it with its owner.

#include "trellis/plugins.h"
#include "trellis/supervisor.h"
#include "trellis/system_context.h"

#include <functional>
#include <type_traits>
#include <utility>

namespace trellis {

// X names its own builder and configuration types. Base setters return that builder type, so the
// setters of a derived builder stay reachable after a base setter in the same chain.
template <typename X> class actor_config_builder_t {
public:
  using builder_t = typename X::template config_builder_t<X>;
  using config_t = typename X::config_t;
  using actor_ptr_type = boost::intrusive_ptr<X>;
  using install_action_t = std::function<bool(actor_ptr_type&)>;

  // One bit for each mandatory setting. The time-outs are required by default; the strand bit
  // counts only when a derived builder adds it to the mask.
  enum requirement_t : std::uint32_t { init_timeout = 1, shutdown_timeout = 2, strand = 4 };

  actor_config_builder_t(install_action_t action, supervisor_t* supervisor_, system_context_t* ctx)
      : install_action{std::move(action)}, supervisor{supervisor_}, system_context{ctx}, config{supervisor_} {
    // Stores the function, not a storage object, so the plugins are created only when make_plugins
    // is called.
    config.make_plugins = &init_ctor;
  }
  virtual ~actor_config_builder_t() = default;

  static plugin_storage_ptr_t init_ctor() {
    if constexpr (std::is_base_of_v<supervisor_t, X>)
      return std::make_unique<supervisor_plugins_t>();
    else
      return std::make_unique<actor_plugins_t>();
  }

  // Satisfies both time-out requirements at once: 3 & ~(1 | 2) = 0.
  builder_t&& timeout(duration_t value) && noexcept {
    config.init_timeout = config.shutdown_timeout = value;
    requirement_mask &= ~(init_timeout | shutdown_timeout);
    return std::move(self());
  }
  // Clears bit 1 only: a mask of 3 becomes 2, and finish still fails until the shutdown time-out
  // is given too.
  builder_t&& init_timeout_value(duration_t value) && noexcept {
    config.init_timeout = value;
    requirement_mask &= ~init_timeout;
    return std::move(self());
  }
  builder_t&& shutdown_timeout_value(duration_t value) && noexcept {
    config.shutdown_timeout = value;
    requirement_mask &= ~shutdown_timeout;
    return std::move(self());
  }
  builder_t&& spawner_address(const address_ptr_t& value) && noexcept {
    config.spawner_address = value;
    return std::move(self());
  }
  builder_t&& escalate_failure(bool value = true) && noexcept {
    config.escalate_failure = value;
    return std::move(self());
  }
  builder_t&& autoshutdown_supervisor(bool value = true) && noexcept {
    config.autoshutdown_supervisor = value;
    return std::move(self());
  }

  // Virtual, so that finish also applies the conditions of derived builders.
  virtual bool validate() noexcept { return requirement_mask == 0; }

  /// The built actor, or empty when the configuration was invalid (reported to on_error).
  actor_ptr_type finish() && {
    // Checked before construction, so a bad configuration creates no actor; the error therefore
    // goes out with a null actor.
    if (!validate()) {
      auto error = make_error(system_context->identity(), error_code_t::actor_misconfigured);
      system_context->on_error(nullptr, error);
      return {};
    }
    // The counted pointer owns the object before the install action sees it. If the action
    // refuses, this reference is dropped on return and the caller gets an empty pointer.
    auto actor = actor_ptr_type(new X(config));
    if (!install_action(actor))
      return {};
    return actor;
  }

  install_action_t install_action;
  supervisor_t* supervisor;
  system_context_t* system_context;
  config_t config;
  std::uint32_t requirement_mask = init_timeout | shutdown_timeout;

protected:
  // Valid only when the object really is a builder_t, so X must name the builder class that is
  // actually instantiated.
  builder_t& self() noexcept { return static_cast<builder_t&>(*this); }
};

template <typename X> class supervisor_config_builder_t : public actor_config_builder_t<X> {
  using parent_t = actor_config_builder_t<X>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& policy(supervisor_policy_t value) && noexcept {
    this->config.policy = value;
    return std::move(this->self());
  }
  builder_t&& create_registry(bool value = true) && noexcept {
    this->config.create_registry = value;
    return std::move(this->self());
  }
  builder_t&& synchronize_start(bool value = true) && noexcept {
    this->config.synchronize_start = value;
    return std::move(this->self());
  }
  builder_t&& registry_address(const address_ptr_t& value) && noexcept {
    this->config.registry_address = value;
    return std::move(this->self());
  }
  builder_t&& inbound_queue_size(std::uint32_t value) && noexcept {
    this->config.inbound_queue_size = value;
    return std::move(this->self());
  }
  builder_t&& poll_duration(duration_t value) && noexcept {
    this->config.poll_duration = value;
    return std::move(this->self());
  }
  // Keeps the address of the flag, not its value, so the flag must outlive every use of the
  // configuration's pointer.
  builder_t&& shutdown_flag(const std::atomic_bool& flag, duration_t frequency) && noexcept {
    this->config.shutdown_flag = &flag;
    this->config.shutdown_poll_frequency = frequency;
    return std::move(this->self());
  }

  // A supervisor may create a registry, use an existing one or do without, but asking for both is
  // rejected even when the requirement mask is 0.
  bool validate() noexcept override {
    return parent_t::validate() && !(this->config.registry_address && this->config.create_registry);
  }
};

// The builder holds raw pointers to this supervisor and its context, so finish must be called
// while both are alive. The install action always reports success, so a valid configuration yields
// a non-empty pointer.
template <typename X> auto supervisor_t::create_actor() {
  using builder_t = typename X::template config_builder_t<X>;
  auto* self = this;
  return builder_t(
      [self](auto& actor) {
        self->child_manager_->create_child(actor);
        return true;
      },
      this, context_);
}

template <typename X> auto system_context_t::create_supervisor() {
  using builder_t = typename X::template config_builder_t<X>;
  auto* self = this;
  return builder_t(
      [self](auto& sup) {
        // The test runs in finish, not when the builder is made: of two open builders the first to
        // finish becomes the root, and the second reports an error and returns empty.
        if (self->supervisor) {
          auto error = make_error(self->identity(), error_code_t::supervisor_already_defined);
          self->on_error(sup.get(), error);
          return false;
        }
        // Stored before initialization, so the context already knows its supervisor while
        // do_initialize runs.
        self->supervisor = sup;
        sup->do_initialize(self);
        return true;
      },
      nullptr, this);
}

} // namespace trellis
