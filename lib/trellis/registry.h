#pragma once
// The registry of named services: a table from service name to actor address. Registration,
// discovery at once (fails for an unknown name) and discovery by promise (answered when somebody
// registers the name).

#include "trellis/actor_base.h"

#include <list>
#include <set>
#include <string>
#include <unordered_map>

namespace trellis {

class registry_t : public actor_base_t {
public:
  using actor_base_t::actor_base_t;

  void configure(plugin::plugin_base_t& plugin) noexcept override;

  virtual void on_registration_request(request_message_t<payload::registration_request_t>& message) noexcept;
  virtual void on_deregistration_service(message_t<payload::deregistration_service_t>& message) noexcept;
  virtual void on_deregistration_notify(message_t<payload::deregistration_notify_t>& message) noexcept;
  virtual void on_discovery_request(request_message_t<payload::discovery_request_t>& message) noexcept;
  virtual void on_discovery_promise(request_message_t<payload::discovery_promise_t>& message) noexcept;
  virtual void on_promise_cancel(message_t<cancellation_t<payload::discovery_promise_t>>& message) noexcept;

  std::unordered_map<std::string, address_ptr_t> services;
  struct names_t {
    address_ptr_t address;
    std::set<std::string> names;
  };
  std::unordered_map<const address_t*, names_t> names_by_address;
  std::list<request_ptr_t<payload::discovery_promise_t>> pending_promises;
};

} // namespace trellis
