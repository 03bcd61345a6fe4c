/*
 * Sets up the queue and subscription map that a delivery pass works on, calls the handlers, and
 * serves handlers living in other localities. A handler elsewhere is not called directly: its call
 * is wrapped in handler_call_t, and on_call runs it on the target's side. Foreign subscriptions
 * are recorded here and released by commit messages, and deactivation waits for the last of them.
 * The locality leader must be chosen before activate_delivery, which takes the leader's queue.
 */
#include "trellis/plugin/delivery.h"

#include "trellis/plugin/lifetime.h"
#include "trellis/system_context.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace trellis::plugin {

void locality_plugin_t::activate(actor_base_t* actor_) noexcept {
  auto& sup = static_cast<supervisor_t&>(*actor_);
  auto* parent = sup.parent_;
  // Supervisors of one locality share the topmost one's queue: the leader is copied from the
  // parent, so a grandchild gets the same one. Another locality, or no parent, makes the
  // supervisor its own leader.
  if (parent && parent->get_address()->locality == sup.get_address()->locality) {
    sup.locality_leader_ = parent->locality_leader_;
  } else {
    sup.locality_leader_ = &sup;
    sup.inbound_.reserve(sup.inbound_queue_size_);
  }
  plugin_base_t::activate(actor_);
}

void activate_delivery(delivery_plugin_base_t& plugin, actor_base_t* actor) noexcept {
  // The qualified call is needed: a virtual one would come back here through
  // delivery_plugin_t::activate without end.
  plugin.plugin_base_t::activate(actor);
  auto& sup = static_cast<supervisor_t&>(*actor);
  plugin.queue = &sup.locality_leader_->queue_;
  plugin.address = sup.address.get();
  plugin.subscriptions = &sup.subscription_map_;
  sup.subscription_map_.owner_address = sup.address.get();
  sup.delivery_ = &plugin;
  if (sup.context_)
    plugin.stringifier = &sup.context_->get_stringifier();
}

void local_delivery_t::delivery(message_ptr_t& message, const handler_lists_t& lists) noexcept {
  for (auto* handler : lists.external_handlers) {
    auto& sup = handler->actor->get_supervisor();
    // Each external handler gets a message of its own, which wraps the original and shares it.
    sup.enqueue(make_message<payload::handler_call_t>(sup.get_address(), message, handler_ptr_t(handler)));
  }
  auto& internal = lists.internal_handlers;
  auto n = internal.size();
  if (n == 1) {
    // The common case: no copy needed, but keep the handler alive while it runs.
    handler_ptr_t h(internal.front());
    h->call(message);
    return;
  }
  // Handlers subscribed or removed while this message is delivered do not change its calls.
  constexpr std::size_t inline_size = 8;
  if (n <= inline_size) {
    std::array<handler_ptr_t, inline_size> copy;
    // All references are taken before the first call, as a handler may change the list. Up to 8
    // handlers fit in the array; a ninth moves the copy to the heap.
    for (std::size_t i = 0; i < n; ++i)
      copy[i] = internal[i];
    for (std::size_t i = 0; i < n; ++i)
      copy[i]->call(message);
  } else {
    std::vector<handler_ptr_t> copy(internal.begin(), internal.end());
    for (auto& h : copy)
      h->call(message);
  }
}

// -- foreigners support ----------------------------------------------------

void foreigners_support_plugin_t::activate(actor_base_t* actor_) noexcept {
  // Set before the base activate because the subscriptions below read its address.
  actor = actor_;
  subscribe(&foreigners_support_plugin_t::on_call, actor->address);
  subscribe(&foreigners_support_plugin_t::on_commit_unsubscription, actor->address);
  subscribe(&foreigners_support_plugin_t::on_subscription_external, actor->address);
  plugin_base_t::activate(actor_);
}

void foreigners_support_plugin_t::on_call(message_t<payload::handler_call_t>& message) noexcept {
  auto& sup = static_cast<supervisor_t&>(*actor);
  auto& handler = message.payload.handler;
  auto* target = handler->actor;
  // Comes before any read of the target, which may have left this supervisor while the call was in
  // transit.
  if (!sup.alive_actors_.count(target))
    return;
  if (target->state_ == state_t::shut_down)
    return;
  auto* lifetime = target->lifetime_;
  if (!lifetime)
    return;
  // The subscription may have been removed meanwhile, so the call runs only if the target still
  // tracks this handler at the message's original address.
  binding_t probe{handler, message.payload.message->address, nullptr, owner_tag_t::plugin};
  if (find_binding(lifetime->tracked, probe))
    handler->call(message.payload.message);
}

void foreigners_support_plugin_t::on_subscription_external(
    message_t<payload::external_subscription_t>& message) noexcept {
  auto& b = message.payload.binding;
  auto record = actor->supervisor->subscribe(b.handler, b.address, b.owner, owner_tag_t::foreign);
  foreign_subscriptions.push_back(record);
}

void foreigners_support_plugin_t::on_commit_unsubscription(
    message_t<payload::commit_unsubscription_t>& message) noexcept {
  auto record = find_binding(foreign_subscriptions, message.payload.binding);
  if (!record || !actor)
    return; // a second commit for the same binding
  auto* a = actor;
  a->supervisor->commit_unsubscription(record);
  // The record is committed first, then forgotten here.
  foreign_subscriptions.erase(std::find(foreign_subscriptions.begin(), foreign_subscriptions.end(), record));
  // Completes the deactivation that was put off while foreign subscriptions remained.
  if (foreign_subscriptions.empty() && a->state_ == state_t::shutting_down)
    plugin_base_t::deactivate();
}

void foreigners_support_plugin_t::deactivate() noexcept {
  if (actor && actor->lifetime_)
    for (auto& record : foreign_subscriptions)
      actor->lifetime_->unsubscribe(record);
  // Keep the commit handler until every foreign subscriber has let go: a commit that arrives
  // after it is gone would leave the foreign handler in the map for good.
  if (foreign_subscriptions.empty())
    plugin_base_t::deactivate();
}

} // namespace trellis::plugin
