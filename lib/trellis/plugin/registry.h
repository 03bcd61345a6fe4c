#pragma once
// The actor's side of the registry of named services: during initialization it links the actor
// to the registry, registers its names, discovers the names it needs and links to what it finds;
// at shutdown it deregisters the names and cancels pending promises. A name whose registration
// is still unanswered at shutdown holds the shutdown until the answer, and is deregistered then:
// dropped at once, it would stay registered to a gone actor and refuse its successor.

#include "trellis/plugin/link.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace trellis::plugin {

class registry_plugin_t;

class discovery_task_t {
public:
  enum class phase_t { discovering = 0, linking = 1 };
  enum class state_t { fresh, requested, cancelling };
  using callback_t = std::function<void(phase_t, const extended_error_ptr_t&)>;

  discovery_task_t(registry_plugin_t& plugin_, address_ptr_t* target_, std::string name_, bool delayed_) noexcept
      : plugin{&plugin_}, target{target_}, service_name{std::move(name_)}, delayed{delayed_} {}

  /// Links the actor to the discovered address.
  discovery_task_t& link(bool operational_only_ = false) noexcept {
    operational_only = operational_only_;
    link_requested = true;
    return *this;
  }
  discovery_task_t& callback(callback_t fn) noexcept {
    callback_fn = std::move(fn);
    return *this;
  }

  registry_plugin_t* plugin;
  address_ptr_t* target;
  std::string service_name;
  bool delayed;
  state_t state = state_t::fresh;
  request_id_t request_id = 0;
  callback_t callback_fn;
  bool operational_only = false;
  bool link_requested = false;
  address_ptr_t address;
};

class registry_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(registry_plugin_t)

  enum flags_t : std::uint32_t { configured = 1, linking = 2, linked = 4 };

  void activate(actor_base_t* actor) noexcept override;
  bool handle_init(request_message_t<payload::initialize_actor_t>* request) noexcept override;
  bool handle_shutdown(request_message_t<payload::shutdown_request_t>* request) noexcept override;

  virtual void on_registration(response_message_t<payload::registration_request_t>& message) noexcept;
  virtual void on_discovery(response_message_t<payload::discovery_request_t>& message) noexcept;
  virtual void on_promise(response_message_t<payload::discovery_promise_t>& message) noexcept;
  virtual void register_name(const std::string& name, const address_ptr_t& address) noexcept;
  virtual discovery_task_t& discover_name(const std::string& name, address_ptr_t& target, bool delayed = false) noexcept;
  virtual void continue_init(error_code_t code, const extended_error_ptr_t& error) noexcept;

  struct name_state_t {
    /// fresh: not asked yet (the registry link is being made); leaving: asked, then shut down
    /// before the answer, which is followed by a deregistration.
    enum class state_t { fresh, registering, registered, leaving };
    address_ptr_t address;
    state_t state = state_t::fresh;
  };

  std::uint32_t flags = 0;
  std::unordered_map<std::string, name_state_t> names;
  std::unordered_map<std::string, discovery_task_t> discovery_tasks;
  std::unordered_map<const address_t*, std::vector<std::string>> aliases;

private:
  void link_registry() noexcept;
  void send_requests() noexcept;
  void on_found(const std::string& name, const address_ptr_t& address, const extended_error_ptr_t& error) noexcept;
  void on_link(const address_ptr_t& address, const extended_error_ptr_t& error) noexcept;
  void post_discovery(const std::string& name, const extended_error_ptr_t& error) noexcept;
  link_client_plugin_t* link_client() const noexcept;
};

} // namespace trellis::plugin
