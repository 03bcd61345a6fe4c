/*
 * Gives an actor its address and identity, stores its initialize and shutdown requests, keeps a
 * phase open while resources or confirmations are outstanding, and runs the start. The plugins
 * share state through the actor: message handlers here fill init_request_ and shutdown_request_,
 * and the handle_ methods answer whether a phase may finish. Whatever ends a wait, such as the
 * last release or the last confirmation, calls init_continue or shutdown_continue on the actor.
 * Each activate sets the actor member before it uses the actor.
 */
#include "trellis/plugin/lifecycle.h"

#include "trellis/plugin/lifetime.h"

#include <algorithm>
#include <cassert>
#include <sstream>

namespace trellis::plugin {

// -- address maker ---------------------------------------------------------

void address_maker_plugin_t::activate(actor_base_t* actor_) noexcept {
  actor = actor_;
  // An address set earlier is kept. One must exist before the steps below, since the default
  // identity is built from it.
  if (!actor->address)
    actor->address = generate_address();
  actor->address_maker_ = this;
  plugin_base_t::activate(actor_);
  actor->configure(*this);
  // Checked after configure, so an identity set there wins over the default.
  if (actor->identity.empty())
    set_default_identity();
  actor->init_start();
}

void address_maker_plugin_t::deactivate() noexcept {
  // Cleared first, because the base method sets the actor member to null when the plugin has no
  // subscriptions.
  actor->address_maker_ = nullptr;
  plugin_base_t::deactivate();
}

address_ptr_t address_maker_plugin_t::generate_address() noexcept { return actor->supervisor->make_address(); }

void address_maker_plugin_t::set_default_identity() noexcept {
  set_identity(dynamic_cast<supervisor_t*>(actor) ? "supervisor" : "actor", true);
}

void address_maker_plugin_t::set_identity(const std::string& name, bool with_address) noexcept {
  if (!with_address) {
    actor->identity = name;
    return;
  }
  std::ostringstream out;
  out << name << ' ' << static_cast<const void*>(actor->address.get());
  actor->identity = out.str();
}

// -- init/shutdown ---------------------------------------------------------

void init_shutdown_plugin_t::activate(actor_base_t* actor_) noexcept {
  // The base activate is left to on_initialize, so this plugin counts as activated only once an
  // initialize request arrives while the actor is initializing.
  actor = actor_;
  subscribe(&init_shutdown_plugin_t::on_initialize, actor->address);
  subscribe(&init_shutdown_plugin_t::on_shutdown, actor->address);
  reactions |= init | shutdown;
}

void init_shutdown_plugin_t::on_initialize(request_message_t<payload::initialize_actor_t>& message) noexcept {
  // Kept in the actor so that it can be answered later; handle_init returns true while it is held.
  actor->init_request_.reset(&message);
  if (actor->state_ == state_t::initializing) {
    plugin_base_t::activate(actor);
    actor->init_continue();
  }
}

bool init_shutdown_plugin_t::handle_init(request_message_t<payload::initialize_actor_t>*) noexcept {
  return static_cast<bool>(actor->init_request_);
}

void init_shutdown_plugin_t::on_shutdown(request_message_t<payload::shutdown_request_t>& message) noexcept {
  // Deactivation can set the actor member to null, so the calls below go through a local copy.
  auto* a = actor;
  a->shutdown_request_.reset(&message);
  a->assign_shutdown_reason(message.payload.request_payload.reason);
  a->shutdown_start();
  a->shutdown_continue();
}

bool init_shutdown_plugin_t::handle_shutdown(request_message_t<payload::shutdown_request_t>*) noexcept {
  // The true below does not mean that the plugins are gone: one with subscriptions finishes only
  // when its last record is forgotten.
  actor->deactivate_plugins();
  return true;
}

// -- starter ---------------------------------------------------------------

void starter_plugin_t::activate(actor_base_t* actor_) noexcept {
  actor = actor_;
  // Runs before the base activate, so the actor sees this plugin as activating and can already
  // call subscribe_actor; handle_init calls configure again once the plugin is activated.
  actor->configure(*this);
  plugin_base_t::activate(actor_);
  reactions |= init | subscription | start;
  subscribe(&starter_plugin_t::on_start, actor->address);
}

void starter_plugin_t::deactivate() noexcept {
  pending_confirmations.clear();
  plugin_base_t::deactivate();
}

bool starter_plugin_t::handle_init(request_message_t<payload::initialize_actor_t>* request) noexcept {
  if (!configured) {
    configured = true;
    actor->configure(*this);
    // With nothing to confirm, the plugin has no further part in the initialization and drops both
    // reactions.
    if (pending_confirmations.empty())
      reactions &= ~(init | subscription);
  }
  // A null request gives false even when nothing is pending.
  return request && pending_confirmations.empty();
}

bool starter_plugin_t::handle_subscription(message_t<payload::subscription_confirmation_t>& message) noexcept {
  auto& binding = message.payload.binding;
  auto it = std::find_if(pending_confirmations.begin(), pending_confirmations.end(),
                         [&](const binding_record_ptr_t& r) { return r->binding == binding; });
  // A confirmation for a binding made elsewhere matches nothing and leaves the list as it was.
  if (it != pending_confirmations.end())
    pending_confirmations.erase(it);
  // With two pending bindings during initialization, the first confirmation leaves one and returns
  // false; the second empties the list, continues the initialization and returns true.
  if (configured && pending_confirmations.empty() && actor->state_ == state_t::initializing) {
    actor->init_continue();
    return true;
  }
  return false;
}

void starter_plugin_t::on_start(message_t<payload::start_actor_t>& message) noexcept {
  if (actor->state_ != state_t::initialized)
    return;
  auto& list = actor->plugins_;
  // Visits the plugins from the end of the list to its beginning. The start bit is cleared after
  // use, so a second start message passes a plugin by unless it has set the bit again.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    auto* p = *it;
    if (p->reactions & start) {
      p->handle_start(&message);
      p->reactions &= ~start;
    }
  }
}

void starter_plugin_t::handle_start(message_t<payload::start_actor_t>*) noexcept { actor->on_start(); }

// -- resources -------------------------------------------------------------

void resources_plugin_t::activate(actor_base_t* actor_) noexcept {
  reactions |= init | shutdown;
  actor = actor_;
  actor->resources_ = this;
  actor->configure(*this);
  plugin_base_t::activate(actor_);
}

bool resources_plugin_t::handle_init(request_message_t<payload::initialize_actor_t>*) noexcept {
  if (!configured) {
    configured = true;
    actor->configure(*this);
  }
  return !any();
}

bool resources_plugin_t::handle_shutdown(request_message_t<payload::shutdown_request_t>*) noexcept { return !any(); }

void resources_plugin_t::acquire(std::uint32_t index) noexcept {
  // The vector grows on demand: index 2 on an empty vector gives three zero counters before the
  // increment.
  if (index >= counters.size())
    counters.resize(index + 1, 0);
  ++counters[index];
  auto s = actor->state_;
  if (s == state_t::initializing)
    reactions |= init;
  else if (s >= state_t::operational)
    reactions |= shutdown;
}

bool resources_plugin_t::release(std::uint32_t index) noexcept {
  // A counter below zero would let an initialization or a shutdown complete early.
  assert(index < counters.size() && counters[index] > 0);
  if (index >= counters.size())
    return any();
  --counters[index];
  bool held = any();
  if (!held) {
    // The last release resumes the phase that was held. While the matching running flag is set,
    // the call is skipped and the caller has only the return value to go by.
    if (actor->state_ == state_t::initializing && !(actor->flags_ & actor_base_t::init_running))
      actor->init_continue();
    else if (actor->state_ == state_t::shutting_down && !(actor->flags_ & actor_base_t::shutdown_running))
      actor->shutdown_continue();
  }
  return held;
}

std::int32_t resources_plugin_t::get(std::uint32_t index) const noexcept {
  return index < counters.size() ? counters[index] : 0;
}

bool resources_plugin_t::any() const noexcept {
  // The counters of all indexes are added: 1, 0 and 2 give 3, so the phase stays held until each
  // of them is released.
  std::int32_t sum = 0;
  for (auto c : counters)
    sum += c;
  return sum > 0;
}

} // namespace trellis::plugin
