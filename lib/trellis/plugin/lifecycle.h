/*
 * Declares four plugins that work on one actor and report through their handle_ methods whether a
 * phase may go on. The starter and the resources plugin each keep waiting state of their own,
 * pending bindings and counters, which has to run empty before they let the initialization finish.
 * Both pass themselves to the actor's configure in activate and again in the first handle_init,
 * which their configured flags record.
 */
#pragma once
// The plugins that take an actor through its lifecycle: address and identity, the initialize and
// shutdown requests, resources that hold the lifecycle back, and the start.

#include "trellis/plugin/plugin_base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace trellis::plugin {

// Has to be activated before plugins that subscribe at the actor's address, since its activate
// fills in a missing one.
class address_maker_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(address_maker_plugin_t)

  void activate(actor_base_t* actor) noexcept override;
  void deactivate() noexcept override;
  virtual address_ptr_t generate_address() noexcept;
  virtual void set_default_identity() noexcept;
  void set_identity(const std::string& name, bool with_address) noexcept;
};

// Has no deactivate of its own, so its two subscriptions are given up through the base method.
class init_shutdown_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(init_shutdown_plugin_t)

  void activate(actor_base_t* actor) noexcept override;
  bool handle_init(request_message_t<payload::initialize_actor_t>* request) noexcept override;
  bool handle_shutdown(request_message_t<payload::shutdown_request_t>* request) noexcept override;

  void on_initialize(request_message_t<payload::initialize_actor_t>& message) noexcept;
  void on_shutdown(request_message_t<payload::shutdown_request_t>& message) noexcept;
};

// Holds the initialization until the bindings made with subscribe_actor are confirmed, and later
// passes the start on to the plugins that asked for it.
class starter_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(starter_plugin_t)

  void activate(actor_base_t* actor) noexcept override;
  void deactivate() noexcept override;
  bool handle_init(request_message_t<payload::initialize_actor_t>* request) noexcept override;
  void handle_start(message_t<payload::start_actor_t>* message) noexcept override;
  bool handle_subscription(message_t<payload::subscription_confirmation_t>& message) noexcept override;

  void on_start(message_t<payload::start_actor_t>& message) noexcept;

  /// Binds a member of the actor at an address; the actor initializes once it is confirmed.
  template <typename A, typename P>
  binding_record_ptr_t subscribe_actor(void (A::*fn)(message_t<P>&) noexcept, const address_ptr_t& addr) noexcept {
    using handler_type = handler_t<void (A::*)(message_t<P>&) noexcept>;
    // The cast to A is unchecked: fn must belong to the actor's real class or one of its bases.
    handler_ptr_t handler(new handler_type(*actor, static_cast<A&>(*actor), fn));
    auto record = actor->supervisor->subscribe(handler, addr, actor, owner_tag_t::plugin);
    // The record goes into both lists: confirmations empty this one, while own_subscriptions keeps
    // the binding until it is unsubscribed.
    pending_confirmations.push_back(record);
    own_subscriptions.push_back(record);
    return record;
  }
  /// Binds at the actor's own address.
  template <typename A, typename P>
  binding_record_ptr_t subscribe_actor(void (A::*fn)(message_t<P>&) noexcept) noexcept {
    return subscribe_actor(fn, actor->address);
  }

  binding_records_t pending_confirmations;
  // Set by the first handle_init, not by the configure call in activate.
  bool configured = false;
};

class resources_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(resources_plugin_t)

  void activate(actor_base_t* actor) noexcept override;
  bool handle_init(request_message_t<payload::initialize_actor_t>* request) noexcept override;
  bool handle_shutdown(request_message_t<payload::shutdown_request_t>* request) noexcept override;

  // Each acquire needs one release with the same index.
  virtual void acquire(std::uint32_t index = 0) noexcept;
  /// True while any resource of the actor is still held.
  virtual bool release(std::uint32_t index = 0) noexcept;
  virtual std::int32_t get(std::uint32_t index = 0) const noexcept;
  virtual bool any() const noexcept;

  // One counter per index; acquire makes it longer and release does not shorten it.
  std::vector<std::int32_t> counters;
  bool configured = false;
};

} // namespace trellis::plugin
