/*
 * Supplies the default behaviour of plugins: they report their activation to the actor, hold back
 * neither initialization nor shutdown, and give up their subscriptions when deactivated.
 * deactivate finishes at once if there are none; otherwise it hands each record to the lifetime
 * plugin, and the deactivation completes in forget_subscription when the last record goes.
 */
#include "trellis/plugin/plugin_base.h"

#include "trellis/plugin/lifetime.h"

#include <algorithm>

namespace trellis::plugin {

plugin_base_t::~plugin_base_t() = default;

void plugin_base_t::activate(actor_base_t* actor_) noexcept {
  actor = actor_;
  actor->plugin_activated(*this, true);
  phase_ = phase_t::activated;
}

void plugin_base_t::deactivate() noexcept {
  // A plugin that has finished has a null actor, so a repeated call does nothing.
  if (!actor)
    return;
  if (own_subscriptions.empty()) {
    actor->plugin_deactivated(*this);
    actor = nullptr;
    reactions = 0;
    return;
  }
  // Copy: the lifetime plugin may complete removals synchronously in the future.
  auto records = own_subscriptions;
  // Newest first. The actor member stays set, as forget_subscription still needs it for each
  // record.
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    actor->lifetime_->unsubscribe(*it);
}

bool plugin_base_t::handle_init(request_message_t<payload::initialize_actor_t>*) noexcept { return true; }
bool plugin_base_t::handle_shutdown(request_message_t<payload::shutdown_request_t>*) noexcept { return true; }
void plugin_base_t::handle_start(message_t<payload::start_actor_t>*) noexcept {}
bool plugin_base_t::handle_subscription(message_t<payload::subscription_confirmation_t>&) noexcept { return false; }

bool plugin_base_t::handle_unsubscription(const binding_t& binding, bool external) noexcept {
  // The binding may live in a record this plugin is about to drop: keep a copy.
  binding_t b = binding;
  bool r = forget_subscription(b);
  // Goes through the handler's actor, because forget_subscription may just have set this plugin's
  // own to null.
  if (external)
    b.handler->actor->send<payload::commit_unsubscription_t>(b.address->supervisor.get_address(), b);
  return r;
}

bool plugin_base_t::forget_subscription(const binding_t& binding) noexcept {
  auto record = find_binding(own_subscriptions, binding);
  if (!record)
    return false;
  commit_unsubscription(record);
  own_subscriptions.erase(std::find(own_subscriptions.begin(), own_subscriptions.end(), record));
  if (own_subscriptions.empty()) {
    // An empty list counts as deactivated, and a shutdown in progress may have been waiting for
    // just that.
    auto* a = actor;
    a->plugin_deactivated(*this);
    if (a->state_ == state_t::shutting_down)
      a->shutdown_continue();
    actor = nullptr;
  }
  return true;
}

void plugin_base_t::commit_unsubscription(const binding_record_ptr_t& record) noexcept {
  actor->supervisor->commit_unsubscription(record);
}

} // namespace trellis::plugin
