/*
 * Sends the messages that end an actor's subscriptions and drops a tracked record once its
 * unsubscription is handled. handle_shutdown starts this through unsubscribe_all and returns false
 * until both tracked and own_subscriptions are empty. This plugin's own handlers receive the
 * confirmations for the actor, so they are given up last, when no other plugin is still
 * deactivating.
 */
#include "trellis/plugin/lifetime.h"

#include <algorithm>

namespace trellis::plugin {

void lifetime_plugin_t::activate(actor_base_t* actor_) noexcept {
  reactions |= init | shutdown;
  actor = actor_;
  actor->lifetime_ = this;
  subscribe(&lifetime_plugin_t::on_unsubscription, actor->address);
  subscribe(&lifetime_plugin_t::on_unsubscription_external, actor->address);
  subscribe(&lifetime_plugin_t::on_subscription, actor->address);
  plugin_base_t::activate(actor_);
}

// The common deactivation does nothing here; unsubscribe_all and handle_unsubscription call the
// base method when this plugin's turn has come.
void lifetime_plugin_t::deactivate() noexcept {}

bool lifetime_plugin_t::only_one_deactivating() const noexcept {
  auto& set = actor->deactivating_plugins_;
  return set.size() == 1 && *set.front() == identity();
}

void lifetime_plugin_t::on_subscription(message_t<payload::subscription_confirmation_t>& message) noexcept {
  actor->on_subscription(message);
}

void lifetime_plugin_t::on_unsubscription(message_t<payload::unsubscription_confirmation_t>& message) noexcept {
  actor->on_unsubscription(message);
}

void lifetime_plugin_t::on_unsubscription_external(message_t<payload::external_unsubscription_t>& message) noexcept {
  actor->on_unsubscription_external(message);
}

void lifetime_plugin_t::unsubscribe(const binding_record_ptr_t& record) noexcept {
  // State 2 marks an unsubscription already begun, so repeated shutdown passes send no second
  // message.
  if (record->state == 2)
    return;
  record->state = 2;
  auto& binding = record->binding;
  // A foreign binding is only marked; its owner gets no message from here.
  if (binding.owner_tag == owner_tag_t::foreign)
    return;
  auto* owner = binding.handler->actor;
  if (record->internal_address)
    owner->send<payload::unsubscription_confirmation_t>(owner->address, binding);
  else
    owner->send<payload::external_unsubscription_t>(owner->address, binding);
}

void lifetime_plugin_t::unsubscribe_all() noexcept {
  auto* a = actor;
  // Walking from the back keeps the indexes still to visit valid: erasing index 2 of three leaves
  // 1 and 0 in place.
  for (auto i = tracked.size(); i-- > 0;) {
    if (i >= tracked.size())
      continue;
    auto record = tracked[i];
    if (record->binding.owner_tag == owner_tag_t::plugin)
      tracked.erase(tracked.begin() + static_cast<std::ptrdiff_t>(i));
    else
      unsubscribe(record);
  }
  if (tracked.empty() && a->lifetime_ == this && only_one_deactivating()) {
    // The base method reaches unsubscribe through actor->lifetime_, so that pointer is cleared
    // only afterwards, and through the local copy because the actor member may be null by then.
    plugin_base_t::deactivate();
    a->lifetime_ = nullptr;
  }
}

bool lifetime_plugin_t::handle_unsubscription(const binding_t& binding, bool external) noexcept {
  if (binding.owner_tag == owner_tag_t::plugin)
    return plugin_base_t::handle_unsubscription(binding, external);
  auto record = find_binding(tracked, binding);
  if (!record)
    return false;
  actor->supervisor->commit_unsubscription(record);
  tracked.erase(std::find(tracked.begin(), tracked.end(), record));
  // Let go of the own handlers only once every other plugin has finished deactivating: a plugin
  // still waiting (foreign subscribers, reply handlers) would otherwise be cut off.
  if (tracked.empty() && only_one_deactivating())
    plugin_base_t::deactivate();
  return true;
}

bool lifetime_plugin_t::handle_shutdown(request_message_t<payload::shutdown_request_t>*) noexcept {
  if (!tracked.empty() || !own_subscriptions.empty()) {
    unsubscribe_all();
    return false;
  }
  return true;
}

} // namespace trellis::plugin
