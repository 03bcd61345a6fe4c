#include "trellis/actor_base.h"

#include "trellis/plugin/plugin_base.h"
#include "trellis/supervisor.h"

#include <algorithm>
#include <functional>

namespace trellis {

namespace {
void erase_identity(std::vector<const std::type_info*>& set, const std::type_info& identity) noexcept {
  auto it = std::find_if(set.begin(), set.end(), [&](const std::type_info* t) { return *t == identity; });
  if (it != set.end())
    set.erase(it);
}
} // namespace

actor_base_t::actor_base_t(actor_config_t& config)
    : spawner_address{config.spawner_address}, supervisor{config.supervisor}, init_timeout{config.init_timeout},
      shutdown_timeout{config.shutdown_timeout} {
  if (!config.make_plugins)
    throw std::bad_function_call();
  plugin_storage = config.make_plugins();
  plugins = plugin_storage->get_plugins();
  if (config.escalate_failure)
    flags |= escalate_failure;
  if (config.autoshutdown_supervisor)
    flags |= autoshutdown_supervisor;
  for (auto* p : plugins)
    activating_plugins.push_back(&p->identity());
}

actor_base_t::~actor_base_t() {
  shutdown_reason.reset();
  active_requests.clear();
  timers_map.clear();
  deactivating_plugins.clear();
  activating_plugins.clear();
  plugins.clear();
  plugin_storage.reset();
}

void actor_base_t::do_initialize(system_context_t*) noexcept {
  for (auto* p : plugins)
    p->activate(this);
}

void actor_base_t::do_shutdown(const extended_error_ptr_t& reason) noexcept {
  if (state > state_t::operational)
    return;
  auto r = reason ? reason : make_error(shutdown_code_t::normal_shutdown);
  send<payload::shutdown_trigger_t>(supervisor->address, address, r);
}

void actor_base_t::on_start() noexcept { state = state_t::operational; }

void actor_base_t::shutdown_start() noexcept {
  state = state_t::shutting_down;
  if (spawner_address)
    return;
  if ((flags & escalate_failure) && shutdown_reason && shutdown_reason->root()->ec.value() != 0) {
    auto& sup_addr = supervisor->address;
    send<payload::shutdown_trigger_t>(sup_addr, sup_addr, make_error(error_code_t::failure_escalation, shutdown_reason));
  }
  if (flags & autoshutdown_supervisor) {
    auto& sup_addr = supervisor->address;
    send<payload::shutdown_trigger_t>(sup_addr, sup_addr,
                                      make_error(shutdown_code_t::child_shutdown_policy, shutdown_reason));
  }
}

void actor_base_t::shutdown_finish() noexcept {
  if (shutdown_request) {
    auto request = std::move(shutdown_request);
    reply_to(*request);
  }
  while (!timers_map.empty())
    supervisor->do_cancel_timer(timers_map.begin()->first);
  while (!active_requests.empty()) {
    auto id = *active_requests.begin();
    supervisor->do_cancel_timer(id);
    // A request whose timer is already gone must not loop forever.
    active_requests.erase(id);
  }
  state = state_t::shut_down;
}

void actor_base_t::init_start() noexcept { state = state_t::initializing; }

void actor_base_t::init_finish() noexcept {
  auto request = std::move(init_request);
  reply_to(*request);
  state = state_t::initialized;
}

void actor_base_t::configure(plugin::plugin_base_t&) noexcept {}
bool actor_base_t::wants_restart() const noexcept { return false; }
bool actor_base_t::on_unlink(const address_ptr_t&) noexcept { return true; }

void actor_base_t::cancel_timer(request_id_t id) noexcept { supervisor->do_cancel_timer(id); }

void actor_base_t::on_timer_trigger(request_id_t id, bool cancelled) noexcept {
  auto it = timers_map.find(id);
  if (it == timers_map.end())
    return;
  it->second->trigger(cancelled);
  // The trigger may have grown the map: look the entry up again.
  timers_map.erase(id);
}

extended_error_ptr_t actor_base_t::make_error(const std::error_code& ec, const extended_error_ptr_t& next,
                                              const message_ptr_t& request) const noexcept {
  return trellis::make_error(identity, ec, next, request);
}

plugin::plugin_base_t* actor_base_t::get_plugin(const std::type_info& identity_) const noexcept {
  for (auto* p : plugins)
    if (p->identity() == identity_)
      return p;
  return nullptr;
}

void actor_base_t::init_continue() noexcept {
  // A pass started from inside another would answer the request twice.
  if (flags & init_running)
    return;
  // Something waited for during initialization (a link, a registration) may still arrive once
  // the shutdown has begun: finishing the initialization then would take the actor out of
  // shutting down, and its shutdown would never complete.
  if (state != state_t::initializing)
    return;
  flags |= init_running;
  for (auto* p : plugins) {
    if (!(p->reactions & plugin::plugin_base_t::init))
      continue;
    if (!p->handle_init(init_request.get())) {
      flags &= ~init_running;
      return;
    }
    p->reactions &= ~plugin::plugin_base_t::init;
  }
  flags &= ~init_running;
  if (init_request)
    init_finish();
}

void actor_base_t::shutdown_continue() noexcept {
  if (flags & shutdown_running)
    return;
  flags |= shutdown_running;
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
    auto* p = *it;
    if (!(p->reactions & plugin::plugin_base_t::shutdown))
      continue;
    if (!p->handle_shutdown(shutdown_request.get())) {
      flags &= ~shutdown_running;
      return;
    }
    p->reactions &= ~plugin::plugin_base_t::shutdown;
  }
  flags &= ~shutdown_running;
  if (state == state_t::shutting_down)
    shutdown_finish();
}

void actor_base_t::plugin_activated(plugin::plugin_base_t& plugin, bool success) noexcept {
  erase_identity(activating_plugins, plugin.identity());
  if (!success)
    deactivate_plugins();
}

void actor_base_t::plugin_deactivated(plugin::plugin_base_t& plugin) noexcept {
  erase_identity(deactivating_plugins, plugin.identity());
}

void actor_base_t::deactivate_plugins() noexcept {
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
    auto* p = *it;
    if (!p->actor)
      continue;
    auto& id = p->identity();
    if (std::none_of(deactivating_plugins.begin(), deactivating_plugins.end(),
                     [&](const std::type_info* t) { return *t == id; }))
      deactivating_plugins.push_back(&id);
    p->deactivate();
  }
}

void actor_base_t::on_subscription(message_t<payload::subscription_confirmation_t>& message) noexcept {
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
    auto* p = *it;
    if ((p->reactions & plugin::plugin_base_t::subscription) && p->handle_subscription(message))
      p->reactions &= ~plugin::plugin_base_t::subscription;
  }
}

void actor_base_t::on_unsubscription(message_t<payload::unsubscription_confirmation_t>& message) noexcept {
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it)
    if ((*it)->handle_unsubscription(message.payload.binding, false))
      return;
}

void actor_base_t::on_unsubscription_external(message_t<payload::external_unsubscription_t>& message) noexcept {
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it)
    if ((*it)->handle_unsubscription(message.payload.binding, true))
      return;
}

void actor_base_t::assign_shutdown_reason(const extended_error_ptr_t& reason) noexcept {
  if (!shutdown_reason)
    shutdown_reason = reason;
}

} // namespace trellis
