/*
 * Registers an actor's names with the registry and looks up the addresses of services it needs.
 * register_name and discover_name only record the work and ask for a link to the registry; once
 * that link stands, send_requests sends out what has been recorded. The answers come back to
 * on_registration, on_discovery and on_promise, and during initialization a found address is
 * linked to before its task is dropped. handle_init holds the initialization until no task is left
 * and each name is registered, while handle_shutdown gives the names back and cancels delayed
 * lookups.
 */
#include "trellis/plugin/registry.h"

#include <algorithm>

namespace trellis::plugin {

void registry_plugin_t::activate(actor_base_t* actor_) noexcept {
  plugin_base_t::activate(actor_);
  subscribe(&registry_plugin_t::on_registration, actor->address);
  subscribe(&registry_plugin_t::on_discovery, actor->address);
  subscribe(&registry_plugin_t::on_promise, actor->address);
  reactions |= init | shutdown;
}

link_client_plugin_t* registry_plugin_t::link_client() const noexcept {
  return static_cast<link_client_plugin_t*>(actor->get_plugin(link_client_plugin_t::class_identity()));
}

bool registry_plugin_t::handle_init(request_message_t<payload::initialize_actor_t>*) noexcept {
  // configure may add names and tasks, so it runs before they are examined; the flag limits this
  // to the first call.
  if (!(flags & configured)) {
    flags |= configured;
    actor->configure(*this);
  }
  if (!discovery_tasks.empty())
    return false;
  // all_of is true for an empty map, so an actor without names or lookups is not held up here.
  return std::all_of(names.begin(), names.end(),
                     [](auto& n) { return n.second.state == name_state_t::state_t::registered; });
}

void registry_plugin_t::link_registry() noexcept {
  if (flags & (linking | linked))
    return;
  flags |= linking;
  auto& registry = actor->supervisor->registry_address_;
  if (!registry)
    return; // nothing to link to: the requests wait, and the initialization times out
  // The link client runs this callback before it continues the initialization, so the requests are
  // already out when handle_init is asked again. On an error nothing is sent, and the link client
  // itself answers a pending initialize request.
  link_client()->link(registry, false, [this](const extended_error_ptr_t& error) {
    flags &= ~linking;
    flags |= linked;
    if (!error)
      send_requests();
  });
}

void registry_plugin_t::register_name(const std::string& name, const address_ptr_t& address) noexcept {
  link_registry();
  // The name waits as fresh until send_requests; registering it a second time keeps the first
  // address.
  names.try_emplace(name, name_state_t{address, name_state_t::state_t::fresh});
}

discovery_task_t& registry_plugin_t::discover_name(const std::string& name, address_ptr_t& target,
                                                   bool delayed) noexcept {
  link_registry();
  // The task keeps a pointer to target, so the caller's variable must live as long as the task.
  // For a name already recorded the existing task comes back with its first target.
  auto [it, inserted] = discovery_tasks.try_emplace(name, *this, &target, name, delayed);
  return it->second;
}

void registry_plugin_t::send_requests() noexcept {
  auto* a = actor;
  if (a->state_ >= state_t::shutting_down)
    return; // linked too late: nothing is asked for any more
  auto& registry = a->supervisor->registry_address_;
  for (auto& [name, state] : names) {
    // A name that was sent before is passed over, so the registry is not asked twice.
    if (state.state != name_state_t::state_t::fresh)
      continue;
    a->request<payload::registration_request_t>(registry, name, state.address).send(a->init_timeout_);
    state.state = name_state_t::state_t::registering;
  }
  for (auto& [name, task] : discovery_tasks) {
    task.state = discovery_task_t::state_t::requested;
    // Only a delayed lookup keeps its request id, which handle_shutdown needs for the
    // cancellation.
    if (task.delayed)
      task.request_id = a->request<payload::discovery_promise_t>(registry, name).send(a->init_timeout_);
    else
      a->request<payload::discovery_request_t>(registry, name).send(a->init_timeout_);
  }
}

void registry_plugin_t::on_registration(response_message_t<payload::registration_request_t>& message) noexcept {
  // Refers to the name in the original request, not to the map key, so it stays valid after the
  // entry is erased.
  auto& name = message.payload.request->payload.request_payload.service_name;
  auto it = names.find(name);
  if (it == names.end())
    return;
  auto& error = message.payload.error;
  if (it->second.state == name_state_t::state_t::leaving) {
    // Only a name the registry took is ours to deregister: after a refusal it is another's.
    if (!error)
      actor->send<payload::deregistration_service_t>(actor->supervisor->registry_address_, name);
    names.erase(it);
    if (actor->state_ == state_t::shutting_down)
      actor->shutdown_continue();
    return;
  }
  if (error) {
    names.erase(it);
    return continue_init(error_code_t::registration_failed, error);
  }
  it->second.state = name_state_t::state_t::registered;
  // With two names, the first answer finds the other still registering and stops here; the second
  // lets the initialization go on, where handle_init also checks the lookups.
  if (std::any_of(names.begin(), names.end(),
                  [](auto& n) { return n.second.state != name_state_t::state_t::registered; }))
    return;
  continue_init(error_code_t::registration_failed, {});
}

void registry_plugin_t::continue_init(error_code_t code, const extended_error_ptr_t& error) noexcept {
  auto* a = actor;
  if (!error)
    return a->init_continue();
  if (!a->init_request_)
    return;
  // Taken out of the actor, so a later failure finds no request and sends no second answer.
  auto request = std::move(a->init_request_);
  a->reply_with_error(*request, make_error(code, error, request));
}

void registry_plugin_t::on_discovery(response_message_t<payload::discovery_request_t>& message) noexcept {
  on_found(message.payload.request->payload.request_payload.service_name, message.payload.result.service_address,
           message.payload.error);
}

void registry_plugin_t::on_promise(response_message_t<payload::discovery_promise_t>& message) noexcept {
  on_found(message.payload.request->payload.request_payload.service_name, message.payload.result.service_address,
           message.payload.error);
}

void registry_plugin_t::on_found(const std::string& name, const address_ptr_t& address,
                                 const extended_error_ptr_t& error) noexcept {
  auto it = discovery_tasks.find(name);
  if (it == discovery_tasks.end())
    return;
  auto& task = it->second;
  if (error)
    return post_discovery(name, error);
  // Stored before the callback runs, so the callback can already use the address through the
  // caller's variable.
  task.address = address;
  *task.target = address;
  if (task.callback_fn)
    task.callback_fn(discovery_task_t::phase_t::discovering, {});
  // Outside the initialization no link is made, and the lookup ends with the address alone.
  if (actor->state_ != state_t::initializing)
    return post_discovery(name, {});
  // While a link to this address is pending, another name that resolves to it joins the list: two
  // names then lead to one link request and share its answer in on_link.
  auto alias = aliases.find(address.get());
  if (alias != aliases.end()) {
    alias->second.push_back(name);
    return;
  }
  aliases.emplace(address.get(), std::vector<std::string>{name});
  link_client()->link(address, task.operational_only,
                      [this, address](const extended_error_ptr_t& e) { on_link(address, e); });
}

void registry_plugin_t::on_link(const address_ptr_t& address, const extended_error_ptr_t& error) noexcept {
  auto alias = aliases.find(address.get());
  if (alias == aliases.end())
    return;
  // Copied, because the callbacks and post_discovery can change the maps.
  auto names_waiting = alias->second;
  for (auto& name : names_waiting) {
    auto it = discovery_tasks.find(name);
    if (it != discovery_tasks.end() && it->second.callback_fn)
      it->second.callback_fn(discovery_task_t::phase_t::linking, error);
  }
  // One name is enough, since post_discovery erases the tasks of all names listed for the address.
  if (!names_waiting.empty())
    post_discovery(names_waiting.front(), error);
}

void registry_plugin_t::post_discovery(const std::string& name, const extended_error_ptr_t& error) noexcept {
  auto it = discovery_tasks.find(name);
  if (it == discovery_tasks.end())
    return;
  // A failed lookup has no address, so only its own task is erased.
  auto alias = it->second.address ? aliases.find(it->second.address.get()) : aliases.end();
  if (alias != aliases.end()) {
    for (auto& n : alias->second)
      discovery_tasks.erase(n);
  } else {
    discovery_tasks.erase(it);
  }
  // Without an error the remaining tasks are waited for; an error is passed on at once, even with
  // others still open.
  if (!discovery_tasks.empty() && !error)
    return;
  if (actor->state_ == state_t::initializing)
    continue_init(error_code_t::discovery_failed, error);
  else if (actor->state_ == state_t::shutting_down)
    actor->shutdown_continue();
}

bool registry_plugin_t::handle_shutdown(request_message_t<payload::shutdown_request_t>*) noexcept {
  auto* a = actor;
  auto& registry = a->supervisor->registry_address_;
  // With one fresh, one registering and one registered name, the first and the last leave the map
  // in this pass, and the middle one holds the shutdown until on_registration gets its answer.
  for (auto it = names.begin(); it != names.end();) {
    auto& state = it->second.state;
    if (state == name_state_t::state_t::registering)
      state = name_state_t::state_t::leaving; // deregistered once the answer comes
    if (state == name_state_t::state_t::leaving) {
      ++it;
      continue;
    }
    // A fresh name was never sent, so it is erased without a message to the registry.
    if (state == name_state_t::state_t::registered)
      a->send<payload::deregistration_service_t>(registry, it->first);
    it = names.erase(it);
  }
  for (auto it = discovery_tasks.begin(); it != discovery_tasks.end();) {
    auto& task = it->second;
    // The registry has this request and may not answer it for a long time, so it gets a
    // cancellation, while a lookup that is not delayed is simply forgotten.
    if (task.delayed && task.state == discovery_task_t::state_t::requested) {
      a->send<cancellation_t<payload::discovery_promise_t>>(registry, task.request_id, a->address);
      task.state = discovery_task_t::state_t::cancelling;
      ++it;
    } else {
      it = discovery_tasks.erase(it);
    }
  }
  // False keeps the shutdown open; on_registration and post_discovery call shutdown_continue as
  // the outstanding answers come in.
  if (!discovery_tasks.empty() || !names.empty())
    return false;
  aliases.clear();
  return true;
}

} // namespace trellis::plugin
