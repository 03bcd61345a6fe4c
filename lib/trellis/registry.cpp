/*
 * Answers service-name requests from two tables kept in step: services maps a name to its address,
 * and names_by_address maps an address back to its names, so that all names of one actor can be
 * dropped together. Discovery requests are answered at once, while promises for unknown names wait
 * in pending_promises. A waiting promise leaves that list either through a registration of its
 * name, which answers it, or through a cancellation, which fails it.
 */
#include "trellis/registry.h"

#include "trellis/plugin/lifecycle.h"

namespace trellis {

void registry_t::configure(plugin::plugin_base_t& plugin) noexcept {
  actor_base_t::configure(plugin);
  if (plugin.activated() && plugin.identity() == plugin::address_maker_plugin_t::class_identity())
    static_cast<plugin::address_maker_plugin_t&>(plugin).set_identity("registry", true);
  // Subscribed while the starter activates, before ordinary actors subscribe theirs.
  if (plugin.activating() && plugin.identity() == plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&registry_t::on_registration_request);
    starter.subscribe_actor(&registry_t::on_deregistration_service);
    starter.subscribe_actor(&registry_t::on_deregistration_notify);
    starter.subscribe_actor(&registry_t::on_discovery_request);
    starter.subscribe_actor(&registry_t::on_discovery_promise);
    starter.subscribe_actor(&registry_t::on_promise_cancel);
  }
}

// The first registration of a name wins: a second one is refused and the tables stay unchanged,
// even if it gives the same address.
void registry_t::on_registration_request(request_message_t<payload::registration_request_t>& message) noexcept {
  auto& p = message.payload.request_payload;
  if (services.count(p.service_name)) {
    auto error = trellis::make_error(p.service_name, error_code_t::service_already_registered, {},
                                     message_ptr_t(&message));
    return reply_with_error(message, error);
  }
  services.emplace(p.service_name, p.service_address);
  // The map key is a raw pointer, so the entry also holds the counted address, which keeps the key
  // valid while the entry exists.
  auto& entry = names_by_address[p.service_address.get()];
  entry.address = p.service_address;
  entry.names.insert(p.service_name);
  reply_to(message);
  // One registration answers each promise waiting for the name. With promises for "a", "b" and
  // "a", registering "a" answers two and leaves "b". The reply comes before the erase because the
  // list node holds the request.
  for (auto it = pending_promises.begin(); it != pending_promises.end();) {
    if ((*it)->payload.request_payload.service_name == p.service_name) {
      reply_to(**it, p.service_address);
      it = pending_promises.erase(it);
    } else {
      ++it;
    }
  }
}

void registry_t::on_deregistration_service(message_t<payload::deregistration_service_t>& message) noexcept {
  auto it = services.find(message.payload.service_name);
  if (it == services.end())
    return;
  // The address is read through the services iterator, so this lookup has to come before that
  // iterator is erased.
  auto entry = names_by_address.find(it->second.get());
  if (entry != names_by_address.end())
    entry->second.names.erase(message.payload.service_name);
  services.erase(it);
}

void registry_t::on_deregistration_notify(message_t<payload::deregistration_notify_t>& message) noexcept {
  auto entry = names_by_address.find(message.payload.service_address.get());
  if (entry == names_by_address.end())
    return;
  for (auto& name : entry->second.names)
    services.erase(name);
  names_by_address.erase(entry);
}

void registry_t::on_discovery_request(request_message_t<payload::discovery_request_t>& message) noexcept {
  auto& name = message.payload.request_payload.service_name;
  auto it = services.find(name);
  if (it != services.end())
    return reply_to(message, it->second);
  reply_with_error(message, trellis::make_error(name, error_code_t::service_not_registered, {}, message_ptr_t(&message)));
}

void registry_t::on_discovery_promise(request_message_t<payload::discovery_promise_t>& message) noexcept {
  auto it = services.find(message.payload.request_payload.service_name);
  if (it != services.end())
    return reply_to(message, it->second);
  // The counted pointer keeps the request alive after the handler returns, until it can be
  // answered.
  pending_promises.emplace_back(&message);
}

void registry_t::on_promise_cancel(message_t<cancellation_t<payload::discovery_promise_t>>& message) noexcept {
  for (auto it = pending_promises.begin(); it != pending_promises.end(); ++it) {
    auto& request = **it;
    // Both id and origin must match, so a cancellation from another actor with an equal id leaves
    // this promise waiting. If nothing matches, for example because the promise was already
    // answered, no reply is sent.
    if (request.payload.id != message.payload.id || request.payload.origin != message.payload.source)
      continue;
    // Erasing the node drops its reference, while the request is still needed for the name and the
    // reply.
    auto held = *it;
    pending_promises.erase(it);
    auto error = trellis::make_error(request.payload.request_payload.service_name, error_code_t::request_cancelled, {},
                                     message_ptr_t(held));
    reply_with_error(*held, error);
    return;
  }
}

} // namespace trellis
