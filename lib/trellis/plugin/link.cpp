/*
 * Carries both ends of the link protocol between actors. A client sends a link request and records
 * the server in servers; the server answers at once or, for a client that insists on an
 * operational server, at its start. On shutdown a server asks its linked clients to unlink and
 * waits until clients is empty. An actor that is both lets its own clients go first, then answers
 * queued unlink requests and notifies the servers that are left. Both maps are keyed by the raw
 * address pointer, with the owning address pointer kept in the entry.
 */
#include "trellis/plugin/link.h"

namespace trellis::plugin {

// -- client ----------------------------------------------------------------

void link_client_plugin_t::activate(actor_base_t* actor_) noexcept {
  plugin_base_t::activate(actor_);
  subscribe(&link_client_plugin_t::on_link_response, actor->address);
  subscribe(&link_client_plugin_t::on_unlink_request, actor->address);
  reactions |= init | shutdown;
}

bool link_client_plugin_t::handle_init(request_message_t<payload::initialize_actor_t>*) noexcept {
  if (!configured) {
    configured = true;
    actor->configure(*this);
  }
  // A single server that has not answered yet holds the initialization; without servers the result
  // is true.
  for (auto& [addr, link] : servers)
    if (link.state != 1)
      return false;
  return true;
}

void link_client_plugin_t::link(const address_ptr_t& server, bool operational_only, link_callback_t callback) noexcept {
  reactions |= init;
  auto id = actor->request<payload::link_request_t>(server, operational_only).send(actor->init_timeout_);
  // The request id is kept so that handle_shutdown can cancel an unanswered request. For a server
  // already in the map, try_emplace leaves the first entry as it is.
  servers.try_emplace(server.get(), server_link_t{std::move(callback), 0, id, server});
}

void link_client_plugin_t::on_link_response(response_message_t<payload::link_request_t>& message) noexcept {
  auto it = servers.find(message.payload.request->address.get());
  if (it == servers.end())
    return;
  auto& error = message.payload.error;
  auto* a = actor;
  if (!error) {
    it->second.state = 1;
    // The callback runs from a copy, so it may change servers without destroying itself while it
    // runs.
    if (auto callback = it->second.callback)
      callback({});
    if (a->init_request_)
      a->init_continue();
    return;
  }
  link_callback_t callback;
  if (it->second.state == 1 && error->ec == make_error_code(error_code_t::already_linked)) {
    // The refusal of a repeated request: the link itself stands, and forgetting it would leave
    // the server waiting at its shutdown for an unlink answer that never comes.
    callback = it->second.callback;
  } else {
    callback = std::move(it->second.callback);
    servers.erase(it);
  }
  if (callback)
    callback(error);
  if (a->init_request_) {
    // Taken out of the actor before the answer, so that the same initialize request is not
    // answered a second time.
    auto request = std::move(a->init_request_);
    a->reply_with_error(*request, error);
  }
}

void link_client_plugin_t::on_unlink_request(request_message_t<payload::unlink_request_t>& message) noexcept {
  if (unlink_reaction && unlink_reaction(message))
    return;
  process_unlink_request(message);
}

bool link_client_plugin_t::own_clients() const noexcept {
  return actor->link_server_ && actor->link_server_->has_clients();
}

void link_client_plugin_t::process_unlink_request(request_message_t<payload::unlink_request_t>& message) noexcept {
  if (!servers.count(message.payload.request_payload.server_address.get()))
    return;
  unlink_queue.emplace_back(&message);
  // While this actor has clients of its own the request stays queued; handle_shutdown answers it
  // after they are gone.
  if (!own_clients())
    answer_unlink_requests(true);
}

void link_client_plugin_t::answer_unlink_requests(bool shutdown_allowed) noexcept {
  auto* a = actor;
  bool shutdown = false;
  // The loop runs over a copy, because on_unlink is actor code and could add to the queue.
  auto queue = unlink_queue;
  for (auto& request : queue) {
    auto server = request->payload.request_payload.server_address;
    auto it = servers.find(server.get());
    if (it == servers.end())
      continue;
    a->reply_to(*request, a->address);
    servers.erase(it);
    if (a->on_unlink(server))
      shutdown = true;
  }
  // However many servers asked, at most one shutdown follows. handle_shutdown passes false because
  // it already runs within the shutdown and reports through its own return value.
  if (!shutdown_allowed || !shutdown)
    return;
  if (a->state_ == state_t::shutting_down)
    a->shutdown_continue();
  else
    a->do_shutdown(a->make_error(shutdown_code_t::unlink_request));
}

bool link_client_plugin_t::handle_shutdown(request_message_t<payload::shutdown_request_t>*) noexcept {
  if (servers.empty())
    return true;
  // Dependants go first: this actor keeps its servers until its own clients have left.
  if (own_clients()) {
    actor->link_server_->unlink_clients();
    return false;
  }
  answer_unlink_requests(false);
  // Asked again, since on_unlink may have run in between.
  if (own_clients()) {
    actor->link_server_->unlink_clients();
    return false;
  }
  auto* a = actor;
  // The remaining servers are told without waiting for an answer; a link request still unanswered
  // is cancelled as well.
  for (auto& [addr, link] : servers) {
    a->send<payload::unlink_notify_t>(link.server, a->address);
    if (link.state == 0)
      a->supervisor->cancel_request(link.request_id);
  }
  servers.clear();
  return true;
}

// -- server ----------------------------------------------------------------

void link_server_plugin_t::activate(actor_base_t* actor_) noexcept {
  plugin_base_t::activate(actor_);
  actor->link_server_ = this;
  subscribe(&link_server_plugin_t::on_link_request, actor->address);
  subscribe(&link_server_plugin_t::on_unlink_response, actor->address);
  subscribe(&link_server_plugin_t::on_unlink_notify, actor->address);
  reactions |= shutdown;
}

void link_server_plugin_t::on_link_request(request_message_t<payload::link_request_t>& message) noexcept {
  auto* a = actor;
  auto& origin = message.payload.origin;
  auto fail = [&](error_code_t code) { a->reply_with_error(message, make_error(code, {}, message_ptr_t(&message))); };
  // From shutting_down on this handler adds no client, so none can join while unlink_clients is
  // emptying the map.
  if (a->state_ >= state_t::shutting_down)
    return fail(error_code_t::actor_not_linkable);
  if (clients.count(origin.get()))
    return fail(error_code_t::already_linked);
  // Before the server is operational, a client that insists on it is parked in state 0 without an
  // answer; the start bit makes the starter plugin call handle_start, which replies. A client that
  // does not insist is linked at once in the same situation.
  if (a->state_ < state_t::operational && message.payload.request_payload.operational_only) {
    clients.emplace(origin.get(), client_link_t{0, request_ptr_t<payload::link_request_t>(&message), {}, origin});
    reactions |= start;
    return;
  }
  clients.emplace(origin.get(), client_link_t{1, {}, {}, origin});
  a->reply_to(message);
}

void link_server_plugin_t::handle_start(message_t<payload::start_actor_t>*) noexcept {
  for (auto& [addr, link] : clients) {
    if (link.state != 0)
      continue;
    // Moved out so that the entry does not go on holding a request that has been answered.
    auto request = std::move(link.link_request);
    link.state = 1;
    actor->reply_to(*request);
  }
}

bool link_server_plugin_t::handle_shutdown(request_message_t<payload::shutdown_request_t>*) noexcept {
  unlink_clients();
  return clients.empty();
}

void link_server_plugin_t::unlink_clients() noexcept {
  auto* a = actor;
  for (auto& [addr, link] : clients) {
    // Only linked clients are asked. The step from 1 to 2 keeps later shutdown passes from asking
    // the same client twice.
    if (link.state != 1)
      continue;
    link.unlink_request = a->request<payload::unlink_request_t>(link.client, a->address).send(a->shutdown_timeout_);
    link.state = 2;
  }
}

void link_server_plugin_t::on_unlink_response(response_message_t<payload::unlink_request_t>& message) noexcept {
  auto* a = actor;
  auto& error = message.payload.error;
  // A failed unlink during shutdown ends the wait: the shutdown request is taken out of the actor
  // and answered with the error.
  if (error && a->shutdown_request_) {
    auto request = std::move(a->shutdown_request_);
    a->reply_with_error(*request, error);
    return;
  }
  auto it = clients.find(message.payload.result.client_address.get());
  if (it != clients.end())
    clients.erase(it);
  if (a->state_ == state_t::shutting_down)
    a->shutdown_continue();
}

void link_server_plugin_t::on_unlink_notify(message_t<payload::unlink_notify_t>& message) noexcept {
  auto* a = actor;
  auto it = clients.find(message.payload.client_address.get());
  if (it == clients.end())
    return;
  // The client let go by itself, perhaps while an unlink request to it was under way. That request
  // is cancelled if the supervisor still knows it, and before the entry holding its id is erased.
  if (it->second.unlink_request) {
    auto id = *it->second.unlink_request;
    if (a->supervisor->request_map_.count(id))
      a->supervisor->cancel_request(id);
  }
  clients.erase(it);
  if (a->state_ == state_t::shutting_down)
    a->shutdown_continue();
}

} // namespace trellis::plugin
