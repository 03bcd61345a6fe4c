/*
 * Drives an actor through its life by walking its plugins and moving state_ along. Activation and
 * initialization go through plugins_ front to back; shutdown and deactivation go back to front.
 * init_continue and shutdown_continue are resumable passes: each stops at the first plugin that is
 * not done, and the bits left in a plugin's reactions record what it still owes. When a pass gets
 * through, init_finish or shutdown_finish answers the stored request, if there is one, and sets
 * the next state.
 */
#include "trellis/actor_base.h"

#include "trellis/plugin/plugin_base.h"
#include "trellis/supervisor.h"

#include <algorithm>
#include <functional>

namespace trellis {

namespace {
// Compares the type_info objects, not their addresses, since one type may have several type_info
// objects in a program. An identity not in the set is ignored.
void erase_identity(std::vector<const std::type_info*>& set, const std::type_info& identity) noexcept {
  auto it = std::find_if(set.begin(), set.end(), [&](const std::type_info* t) { return *t == identity; });
  if (it != set.end())
    set.erase(it);
}
} // namespace

actor_base_t::actor_base_t(actor_config_t& config)
    : supervisor{config.supervisor}, spawner_address_{config.spawner_address}, init_timeout_{config.init_timeout},
      shutdown_timeout_{config.shutdown_timeout} {
  if (!config.make_plugins)
    throw std::bad_function_call();
  // plugins_ holds plain pointers taken from the storage, so the storage has to outlive the list.
  plugin_storage_ = config.make_plugins();
  plugins_ = plugin_storage_->get_plugins();
  if (config.escalate_failure)
    flags_ |= escalate_failure;
  if (config.autoshutdown_supervisor)
    flags_ |= autoshutdown_supervisor;
  for (auto* p : plugins_)
    activating_plugins_.push_back(&p->identity());
}

actor_base_t::~actor_base_t() {
  shutdown_reason_.reset();
  active_requests_.clear();
  timers_map_.clear();
  deactivating_plugins_.clear();
  activating_plugins_.clear();
  plugins_.clear();
  plugin_storage_.reset();
}

void actor_base_t::do_initialize(system_context_t*) noexcept {
  for (auto* p : plugins_)
    p->activate(this);
}

// Only sends a trigger to the supervisor; state_ changes later, in shutdown_start, so calls made
// before that each send another trigger. An empty reason becomes normal_shutdown.
void actor_base_t::do_shutdown(const extended_error_ptr_t& reason) noexcept {
  if (state_ > state_t::operational)
    return;
  auto r = reason ? reason : make_error(shutdown_code_t::normal_shutdown);
  send<payload::shutdown_trigger_t>(supervisor->address, address, r);
}

void actor_base_t::on_start() noexcept { state_ = state_t::operational; }

void actor_base_t::shutdown_start() noexcept {
  state_ = state_t::shutting_down;
  if (spawner_address_)
    return;
  // The root of the reason chain decides: a failure wrapped in further errors still escalates,
  // while a root code of value 0 does not. With both flags set, two triggers go out, each naming
  // the supervisor itself.
  if ((flags_ & escalate_failure) && shutdown_reason_ && shutdown_reason_->root()->ec.value() != 0) {
    auto& sup_addr = supervisor->address;
    send<payload::shutdown_trigger_t>(sup_addr, sup_addr,
                                      make_error(error_code_t::failure_escalation, shutdown_reason_));
  }
  if (flags_ & autoshutdown_supervisor) {
    auto& sup_addr = supervisor->address;
    send<payload::shutdown_trigger_t>(sup_addr, sup_addr,
                                      make_error(shutdown_code_t::child_shutdown_policy, shutdown_reason_));
  }
}

void actor_base_t::shutdown_finish() noexcept {
  if (shutdown_request_) {
    auto request = std::move(shutdown_request_);
    reply_to(*request);
  }
  // Each cancellation must reach on_timer_trigger, which erases the entry; that is what lets this
  // loop end. begin() is read anew each round because a trigger may change the map.
  while (!timers_map_.empty())
    supervisor->do_cancel_timer(timers_map_.begin()->first);
  while (!active_requests_.empty()) {
    auto id = *active_requests_.begin();
    supervisor->do_cancel_timer(id);
    // A request whose timer is already gone must not loop forever.
    active_requests_.erase(id);
  }
  state_ = state_t::shut_down;
}

void actor_base_t::init_start() noexcept { state_ = state_t::initializing; }

// Needs a stored init_request_, which init_continue checks for. Moving it out leaves the member
// null, so the request is answered once.
void actor_base_t::init_finish() noexcept {
  auto request = std::move(init_request_);
  reply_to(*request);
  state_ = state_t::initialized;
}

void actor_base_t::configure(plugin::plugin_base_t&) noexcept {}
bool actor_base_t::wants_restart() const noexcept { return false; }
bool actor_base_t::on_unlink(const address_ptr_t&) noexcept { return true; }

void actor_base_t::cancel_timer(request_id_t id) noexcept { supervisor->do_cancel_timer(id); }

void actor_base_t::on_timer_trigger(request_id_t id, bool cancelled) noexcept {
  auto it = timers_map_.find(id);
  if (it == timers_map_.end())
    return;
  it->second->trigger(cancelled);
  // The trigger may have grown the map: look the entry up again.
  timers_map_.erase(id);
}

extended_error_ptr_t actor_base_t::make_error(const std::error_code& ec, const extended_error_ptr_t& next,
                                              const message_ptr_t& request) const noexcept {
  return trellis::make_error(identity, ec, next, request);
}

plugin::plugin_base_t* actor_base_t::get_plugin(const std::type_info& identity_) const noexcept {
  for (auto* p : plugins_)
    if (p->identity() == identity_)
      return p;
  return nullptr;
}

void actor_base_t::init_continue() noexcept {
  // A pass started from inside another would answer the request twice.
  if (flags_ & init_running)
    return;
  // Something waited for during initialization (a link, a registration) may still arrive once
  // the shutdown has begun: finishing the initialization then would take the actor out of
  // shutting down, and its shutdown would never complete.
  if (state_ != state_t::initializing)
    return;
  flags_ |= init_running;
  // Each call starts from the front but skips plugins whose init bit is cleared. With plugins A, B
  // and C, if B returns false, A is done while B and C keep their bits, and the next call goes
  // straight to B.
  for (auto* p : plugins_) {
    if (!(p->reactions & plugin::plugin_base_t::init))
      continue;
    if (!p->handle_init(init_request_.get())) {
      flags_ &= ~init_running;
      return;
    }
    p->reactions &= ~plugin::plugin_base_t::init;
  }
  flags_ &= ~init_running;
  // The plugins may all be done before the request is there; the actor then stays in initializing
  // until another call finds the request.
  if (init_request_)
    init_finish();
}

void actor_base_t::shutdown_continue() noexcept {
  if (flags_ & shutdown_running)
    return;
  flags_ |= shutdown_running;
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
    auto* p = *it;
    if (!(p->reactions & plugin::plugin_base_t::shutdown))
      continue;
    if (!p->handle_shutdown(shutdown_request_.get())) {
      flags_ &= ~shutdown_running;
      return;
    }
    p->reactions &= ~plugin::plugin_base_t::shutdown;
  }
  flags_ &= ~shutdown_running;
  // shutdown_finish sets shut_down, so a further call does not finish twice.
  if (state_ == state_t::shutting_down)
    shutdown_finish();
}

void actor_base_t::plugin_activated(plugin::plugin_base_t& plugin, bool success) noexcept {
  erase_identity(activating_plugins_, plugin.identity());
  if (!success)
    deactivate_plugins();
}

void actor_base_t::plugin_deactivated(plugin::plugin_base_t& plugin) noexcept {
  erase_identity(deactivating_plugins_, plugin.identity());
}

void actor_base_t::deactivate_plugins() noexcept {
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
    auto* p = *it;
    if (!p->actor)
      continue;
    auto& id = p->identity();
    // The identity is listed before deactivate(), which may report back through plugin_deactivated
    // at once. The check keeps a plugin whose deactivation is still pending from being listed
    // twice.
    if (std::none_of(deactivating_plugins_.begin(), deactivating_plugins_.end(),
                     [&](const std::type_info* t) { return *t == id; }))
      deactivating_plugins_.push_back(&id);
    p->deactivate();
  }
}

void actor_base_t::on_subscription(message_t<payload::subscription_confirmation_t>& message) noexcept {
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
    auto* p = *it;
    // Unlike the unsubscription handlers below, this does not stop at the first plugin that
    // returns true; that result only ends the plugin's own interest.
    if ((p->reactions & plugin::plugin_base_t::subscription) && p->handle_subscription(message))
      p->reactions &= ~plugin::plugin_base_t::subscription;
  }
}

void actor_base_t::on_unsubscription(message_t<payload::unsubscription_confirmation_t>& message) noexcept {
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it)
    if ((*it)->handle_unsubscription(message.payload.binding, false))
      return;
}

void actor_base_t::on_unsubscription_external(message_t<payload::external_unsubscription_t>& message) noexcept {
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it)
    if ((*it)->handle_unsubscription(message.payload.binding, true))
      return;
}

void actor_base_t::assign_shutdown_reason(const extended_error_ptr_t& reason) noexcept {
  // The first reason wins; a null one leaves the place open for a later call.
  if (!shutdown_reason_)
    shutdown_reason_ = reason;
}

} // namespace trellis
