/*
 * Keeps the books behind a locality's traffic: addresses, subscriptions, request ids, time-outs
 * and reply handlers. The queue, the id counter and the subscription map are reached through the
 * locality leader, while a pending request sits in the request_map_ of the supervisor that sent
 * it. A request ends through cancel_request when its reply arrives, or through on_request_trigger
 * when its timer expires and an error response is made instead. Results travel as messages on the
 * leader's queue, so they take effect when delivery reaches them, not inside the call.
 */
#include "trellis/supervisor.h"

#include "trellis/builder.h"
#include "trellis/plugin/child_manager.h"
#include "trellis/plugin/delivery.h"
#include "trellis/plugin/lifetime.h"
#include "trellis/registry.h"
#include "trellis/spawner.h"
#include "trellis/system_context.h"

namespace trellis {

supervisor_t::supervisor_t(supervisor_config_t& config)
    : actor_base_t(config), parent_{config.supervisor}, inbound_(1),
      inbound_queue_size_{config.inbound_queue_size}, poll_duration_{config.poll_duration},
      shutdown_flag_{config.shutdown_flag}, shutdown_poll_frequency_{config.shutdown_poll_frequency},
      create_registry_{config.create_registry}, synchronize_start_{config.synchronize_start},
      registry_address_{config.registry_address}, policy_{config.policy} {
  // A supervisor is its own supervisor, so inherited code that sends or requests through this
  // pointer works for it as for other actors.
  supervisor = this;
}

supervisor_t::~supervisor_t() { drain_and_drop(); }

// The inbound queue holds bare pointers that each carry a reference, so what is popped without
// being delivered must be released by hand or it leaks.
void supervisor_t::drain_and_drop() noexcept {
  message_base_t* raw = nullptr;
  while (inbound_.pop(raw))
    intrusive_ptr_release(raw);
}

void supervisor_t::do_initialize(system_context_t* ctx) noexcept {
  context_ = ctx;
  actor_base_t::do_initialize(ctx);
  if (!parent_)
    request<payload::initialize_actor_t>(address).send(init_timeout_);
  if (create_registry_) {
    auto registry = create_actor<registry_t>().timeout(init_timeout_).finish();
    if (registry)
      registry_address_ = registry->get_address();
  } else if (parent_ && !registry_address_) {
    registry_address_ = parent_->registry_address_;
  }
}

void supervisor_t::do_shutdown(const extended_error_ptr_t& reason) noexcept {
  if (state_ > state_t::operational)
    return;
  auto r = reason ? reason : make_error(shutdown_code_t::normal_shutdown);
  auto& dest = parent_ ? parent_->address : address;
  send<payload::shutdown_trigger_t>(dest, address, r);
}

void supervisor_t::on_start() noexcept {
  actor_base_t::on_start();
  if (shutdown_flag_)
    start_timer(next_request_id(), shutdown_poll_frequency_, *this, &supervisor_t::on_shutdown_poll);
}

void supervisor_t::shutdown_finish() noexcept { actor_base_t::shutdown_finish(); }

// Climbs to the topmost supervisor and uses its pointer as the locality, so addresses made here
// under one root carry the same value.
address_ptr_t supervisor_t::make_address() noexcept {
  auto* root = this;
  while (root->parent_)
    root = root->parent_;
  return instantiate_address(root);
}

void supervisor_t::commit_unsubscription(const binding_record_ptr_t& record) noexcept {
  locality_leader_->subscription_map_.remove(record);
}

void supervisor_t::on_child_init(actor_base_t*, const extended_error_ptr_t&) noexcept {}

void supervisor_t::on_child_shutdown(actor_base_t*) noexcept {
  if (state_ == state_t::shutting_down)
    shutdown_continue();
}

address_ptr_t supervisor_t::instantiate_address(const void* locality) noexcept {
  return address_ptr_t(new address_t(*this, locality));
}

void supervisor_t::intercept(message_ptr_t&, const void*, const continuation_t& continuation) noexcept {
  continuation();
}

// The record is in the leader's map before a message goes out. An internal address is confirmed to
// the handler's actor directly; otherwise the supervisor of the address is told instead.
binding_record_ptr_t supervisor_t::subscribe(const handler_ptr_t& handler, const address_ptr_t& addr,
                                             const void* owner, owner_tag_t owner_tag) noexcept {
  auto record = locality_leader_->subscription_map_.add(binding_t{handler, addr, owner, owner_tag});
  auto* handler_actor = handler->actor;
  if (record->internal_address)
    put(make_message<payload::subscription_confirmation_t>(handler_actor->address, record->binding));
  else
    put(make_message<payload::external_subscription_t>(addr->supervisor.address, record->binding));
  if (record->internal_handler && handler_actor->lifetime_)
    handler_actor->lifetime_->track(record);
  return record;
}

request_id_t supervisor_t::next_request_id() noexcept {
  auto& leader = *locality_leader_;
  auto& map = leader.request_map_;
  // The counter moves before it is read: from 7, with 8 still pending in the leader's map, the
  // result is 9.
  do {
    ++leader.last_request_id_;
  } while (map.count(leader.last_request_id_));
  return leader.last_request_id_;
}

void supervisor_t::cancel_request(request_id_t id) noexcept {
  // The timer goes first: a back end may report the cancellation at once, and on_request_trigger
  // needs the map entry to strike the id from the requester's active_requests_. The erase below
  // then finds nothing, which is allowed.
  do_cancel_timer(id);
  request_map_.erase(id);
}

void supervisor_t::move_last_to_front() noexcept {
  auto& q = locality_leader_->queue_;
  if (q.size() < 2)
    return;
  // The reply handler puts the forwarded response and then calls this, so a queue of a, b, r
  // becomes r, a, b. Whatever was put last is moved, so nothing else may be queued in between.
  auto last = std::move(q.back());
  q.pop_back();
  q.emplace_front(std::move(last));
}

void supervisor_t::forward_init_response(const address_ptr_t& addr, const extended_error_ptr_t& error,
                                         const init_request_ptr_t& request) noexcept {
  if (error)
    put(make_message<wrapped_response_t<payload::initialize_actor_t>>(addr, error, request));
  else
    put(make_message<wrapped_response_t<payload::initialize_actor_t>>(addr, request));
}

void supervisor_t::on_request_trigger(request_id_t id, bool cancelled) noexcept {
  auto it = request_map_.find(id);
  if (it == request_map_.end())
    return;
  auto& pending = it->second;
  if (!cancelled) {
    auto error = trellis::make_error(pending.requester->identity, error_code_t::request_timeout, {}, pending.request);
    put(pending.maker(pending.origin, pending.request, error));
  }
  // pending refers into the map entry, so erasing that entry must come last.
  pending.requester->active_requests_.erase(id);
  request_map_.erase(it);
}

void supervisor_t::on_shutdown_poll(request_id_t, bool cancelled) noexcept {
  if (cancelled)
    return;
  // A timer fires once, so polling goes on by arming another under a new id.
  if (!shutdown_flag_->load(std::memory_order_acquire))
    start_timer(next_request_id(), shutdown_poll_frequency_, *this, &supervisor_t::on_shutdown_poll);
  else
    do_shutdown();
}

binding_record_ptr_t supervisor_t::find_reply_handler(const actor_base_t* actor_, const void* type) const noexcept {
  auto it = reply_handlers_.find(actor_);
  if (it == reply_handlers_.end())
    return {};
  auto inner = it->second.find(type);
  return inner == it->second.end() ? binding_record_ptr_t{} : inner->second;
}

void supervisor_t::insert_reply_handler(const actor_base_t* actor_, const void* type,
                                        const binding_record_ptr_t& record) noexcept {
  reply_handlers_[actor_].try_emplace(type, record);
}

bool supervisor_t::erase_reply_handler(const binding_t& binding) noexcept {
  auto it = reply_handlers_.find(static_cast<const actor_base_t*>(binding.owner));
  if (it == reply_handlers_.end())
    return false;
  auto& inner = it->second;
  for (auto r = inner.begin(); r != inner.end(); ++r) {
    auto& b = r->second->binding;
    if (b.handler == binding.handler && b.address == binding.address) {
      inner.erase(r);
      // An empty inner map must go too, since has_reply_handlers only tests whether the actor has
      // an entry.
      if (inner.empty())
        reply_handlers_.erase(it);
      return true;
    }
  }
  return false;
}

bool supervisor_t::has_reply_handlers(const actor_base_t* actor_) const noexcept {
  return reply_handlers_.count(actor_) != 0;
}

std::uint32_t supervisor_t::delivery_process() noexcept { return delivery_->process(); }

spawner_t supervisor_t::spawn(actor_factory_t factory) noexcept { return spawner_t(*this, std::move(factory)); }

void supervisor_t::drain_inbound() noexcept {
  auto& leader = *locality_leader_;
  message_base_t* raw = nullptr;
  // Passing false adopts the reference the raw pointer already carries; adding another would leak
  // the message.
  while (leader.inbound_.pop(raw))
    leader.queue_.emplace_back(raw, false);
}

} // namespace trellis
