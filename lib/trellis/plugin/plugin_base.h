#pragma once
// Plugins do the concrete work of an actor's lifecycle. Each actor owns one instance of each class
// of its plugin set, in a fixed order; all plugin code runs on the actor's locality thread.

#include "trellis/messages.h"
#include "trellis/supervisor.h"

#include <cstdint>
#include <typeinfo>

namespace trellis::plugin {

class plugin_base_t {
public:
  enum reaction_t : std::uint32_t {
    init = 1,
    shutdown = 2,
    subscription = 4,
    start = 8,
  };

  plugin_base_t() = default;
  plugin_base_t(const plugin_base_t&) = delete;
  plugin_base_t& operator=(const plugin_base_t&) = delete;
  virtual ~plugin_base_t();

  virtual const std::type_info& identity() const noexcept = 0;
  virtual void activate(actor_base_t* actor) noexcept;
  virtual void deactivate() noexcept;
  /// True when the plugin no longer holds the actor's initialization back.
  virtual bool handle_init(request_message_t<payload::initialize_actor_t>* request) noexcept;
  /// True when the plugin no longer holds the actor's shutdown back.
  virtual bool handle_shutdown(request_message_t<payload::shutdown_request_t>* request) noexcept;
  virtual void handle_start(message_t<payload::start_actor_t>* message) noexcept;
  /// True when the plugin wants no more subscription confirmations.
  virtual bool handle_subscription(message_t<payload::subscription_confirmation_t>& message) noexcept;
  /// True when this plugin took care of the unsubscription.
  virtual bool handle_unsubscription(const binding_t& binding, bool external) noexcept;
  virtual bool forget_subscription(const binding_t& binding) noexcept;
  virtual void commit_unsubscription(const binding_record_ptr_t& record) noexcept;

  /// Subscribes a member of this plugin at an address, on the actor's behalf.
  template <typename Plugin, typename P>
  binding_record_ptr_t subscribe(void (Plugin::*fn)(message_t<P>&) noexcept, const address_ptr_t& addr) noexcept {
    using handler_type = handler_t<void (Plugin::*)(message_t<P>&) noexcept>;
    handler_ptr_t handler(new handler_type(*actor, static_cast<Plugin&>(*this), fn));
    auto record = actor->supervisor->subscribe(handler, addr, actor, owner_tag_t::plugin);
    own_subscriptions.push_back(record);
    return record;
  }

  extended_error_ptr_t make_error(const std::error_code& ec, const extended_error_ptr_t& next = {},
                                  const message_ptr_t& request = {}) const noexcept {
    return actor->make_error(ec, next, request);
  }

  /// An actor's configure() sees a plugin while it activates and again once it is activated.
  bool activating() const noexcept { return phase_ == phase_t::activating; }
  bool activated() const noexcept { return phase_ == phase_t::activated; }

  actor_base_t* actor = nullptr;
  binding_records_t own_subscriptions;
  std::uint32_t reactions = 0;

private:
  enum class phase_t : std::uint8_t { activating, activated };
  phase_t phase_ = phase_t::activating;
};

/// Identity boilerplate: the static identity of each plugin class is its type information.
#define TRELLIS_PLUGIN_IDENTITY(cls)                                                                                   \
  static const std::type_info& class_identity() noexcept { return typeid(cls); }                                       \
  const std::type_info& identity() const noexcept override { return typeid(cls); }

} // namespace trellis::plugin
