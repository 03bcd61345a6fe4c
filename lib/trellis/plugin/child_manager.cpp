/*
 * Drives children through their life with messages the supervisor sends to its own address and
 * requests it sends to the children. create_child records a ready actor, and on_create and on_init
 * carry it on; spawn records a factory first, and on_spawn runs it. Shutdown goes from
 * request_shutdown through on_shutdown_confirm to remove_child, which also decides whether a
 * spawned child comes back. The supervisor has a record of its own in the same map, so counts of
 * live children include it. The init reaction keeps the supervisor's own initialization open while
 * a child is still initializing.
 */
#include "trellis/plugin/child_manager.h"

#include "trellis/plugin/lifetime.h"
#include "trellis/system_context.h"

#include <algorithm>
#include <vector>

namespace trellis::plugin {

namespace {
// Judges by the root of the error chain, so the codes of wrapping errors do not matter. A null
// reason counts as a normal end.
bool failed_reason(const extended_error_ptr_t& reason) noexcept { return reason && reason->root()->ec.value() != 0; }
} // namespace

// Counts one attempt and resets the per-instance state. Active is cleared already at the last
// permitted attempt: with max_attempts 3 the third call makes attempts 3 and clears it, so that
// instance still runs but on_spawn accepts no fourth. A max_attempts of 0 sets no limit.
void child_record_t::instantiate(std::chrono::system_clock::time_point now) noexcept {
  ++attempts;
  initialized = started = false;
  timer_id = 0;
  shutdown_state = 0;
  last_instantiation = now;
  if (max_attempts != 0 && max_attempts <= attempts)
    active = false;
  // The never policy allows one instance, whatever max_attempts says.
  if (restart_policy == restart_policy_t::never)
    active = false;
}

void child_manager_plugin_t::activate(actor_base_t* actor_) noexcept {
  plugin_base_t::activate(actor_);
  supervisor_ = &static_cast<supervisor_t&>(*actor_);
  auto& s = *supervisor_;
  s.child_manager_ = this;
  s.alive_actors_.insert(&s);
  subscribe(&child_manager_plugin_t::on_create, s.address);
  subscribe(&child_manager_plugin_t::on_spawn, s.address);
  subscribe(&child_manager_plugin_t::on_init, s.address);
  subscribe(&child_manager_plugin_t::on_shutdown_trigger, s.address);
  subscribe(&child_manager_plugin_t::on_shutdown_confirm, s.address);
  reactions |= init | shutdown | start;
  auto record = std::make_shared<child_record_t>();
  record->address = s.address;
  // The record holds a counted reference to the supervisor itself, which remove_child releases.
  record->actor.reset(&s);
  record->instantiate(s.wall_clock());
  children.emplace(s.address.get(), std::move(record));
  // Comes last, when the handlers are subscribed and the supervisor's own record is in the map.
  s.configure(*this);
}

// Takes in an actor that has been constructed. Its initialization request is not sent here but
// from on_create, once the queued message is delivered. An actor with a spawner address takes over
// the record that spawn made; any other gets a fresh record.
void child_manager_plugin_t::create_child(const actor_ptr_t& child) noexcept {
  auto& s = *supervisor_;
  child->do_initialize(s.context_);
  s.send<payload::create_actor_t>(s.address, child, child->init_timeout_);
  if (child->spawner_address_) {
    auto it = children.find(child->spawner_address_.get());
    if (it != children.end()) {
      auto record = it->second;
      // The map is keyed by address, so the record moves to the key of the new instance. With the
      // spawner's address A and instances B and then C, the key goes from A to B to C, while
      // attempts and policy stay with the record. The attempt was counted in on_spawn, so
      // instantiate is not called again.
      children.erase(it);
      record->actor = child;
      record->address = child->address;
      child->spawner_address_ = child->address;
      children.emplace(child->address.get(), std::move(record));
    }
  } else {
    auto record = std::make_shared<child_record_t>();
    record->address = child->address;
    record->actor = child;
    record->instantiate(s.wall_clock());
    children.emplace(child->address.get(), std::move(record));
  }
  s.alive_actors_.insert(child.get());
  // The reaction may have been cleared when earlier children finished; setting it again makes the
  // supervisor's initialization wait for this child too.
  if (s.state_ == state_t::initializing)
    reactions |= init;
}

void child_manager_plugin_t::on_create(message_t<payload::create_actor_t>& message) noexcept {
  auto& s = *supervisor_;
  s.request<payload::initialize_actor_t>(message.payload.actor->address).send(message.payload.timeout);
}

// Handles the answers to the initialization requests, including the supervisor's own, which is
// told apart by its address. The record may already be gone, so both record and child can be null
// from here on.
void child_manager_plugin_t::on_init(response_message_t<payload::initialize_actor_t>& message) noexcept {
  auto& s = *supervisor_;
  auto& error = message.payload.error;
  auto* addr = message.payload.request->address.get();
  auto it = children.find(addr);
  child_record_ptr_t record = it != children.end() ? it->second : nullptr;
  actor_ptr_t child = record ? record->actor : nullptr;
  bool self = addr == s.address.get();
  if (!error) {
    bool initializing_child = has_initializing_child();
    if (record) {
      record->initialized = true;
      if (self) {
        // The supervisor may have begun to shut down before its own answer arrived; it is then not
        // started.
        if (s.state_ <= state_t::operational) {
          s.send<payload::start_actor_t>(s.address);
          record->started = true;
        }
      } else if (!s.synchronize_start_) {
        // With synchronize_start_ set, the child stays unstarted here and handle_start sends the
        // message instead.
        s.send<payload::start_actor_t>(record->address);
        record->started = true;
      }
    }
    if (!initializing_child)
      check_init_complete();
  } else {
    // Three cases under this policy: with no init request held, the supervisor shuts down with a
    // wrapped error; if the failed request is the held one, it shuts down with the error itself;
    // otherwise a child failed, and the held request is answered with an error.
    if (s.state_ == state_t::initializing && s.policy_ == supervisor_policy_t::fail_supervisor_init) {
      if (!s.init_request_)
        s.do_shutdown(s.make_error(shutdown_code_t::child_init_failure, error));
      else if (message.payload.request == s.init_request_)
        s.do_shutdown(error);
      else
        fail_own_init(error);
    } else {
      auto reason = s.make_error(shutdown_code_t::init_failure, error);
      // Outside that case only the failed child is shut down; the supervisor itself goes down when
      // no child is found for the address.
      if (child)
        child->do_shutdown(reason);
      else
        s.do_shutdown(reason);
    }
  }
  if (!self)
    s.on_child_init(child.get(), error);
}

void child_manager_plugin_t::fail_own_init(const extended_error_ptr_t& cause) noexcept {
  auto& s = *supervisor_;
  // Moving the request out before the reply leaves init_request_ empty, so later tests of it, such
  // as those in remove_child, neither answer it twice nor continue the initialization.
  auto request = std::move(s.init_request_);
  s.reply_with_error(*request, s.make_error(error_code_t::failure_escalation, cause));
}

void child_manager_plugin_t::check_init_complete() noexcept {
  auto& s = *supervisor_;
  if (s.state_ == state_t::initializing && s.init_request_ && !has_initializing_child()) {
    // The reaction has to go before init_continue, as this plugin no longer has a reason to hold
    // the initialization.
    reactions &= ~init;
    s.init_continue();
  }
}

bool child_manager_plugin_t::handle_init(request_message_t<payload::initialize_actor_t>*) noexcept {
  // False keeps the supervisor's initialization waiting; check_init_complete or remove_child
  // resumes it when the last child is done.
  return !has_initializing_child();
}

void child_manager_plugin_t::handle_start(message_t<payload::start_actor_t>*) noexcept {
  auto& s = *supervisor_;
  if (!s.synchronize_start_)
    return;
  for (auto& [addr, record] : children) {
    // The supervisor's own start message was already sent from on_init.
    if (addr == s.address.get())
      continue;
    s.send<payload::start_actor_t>(record->address);
    record->started = true;
  }
}

void child_manager_plugin_t::on_shutdown_trigger(message_t<payload::shutdown_trigger_t>& message) noexcept {
  auto it = children.find(message.payload.actor_address.get());
  if (it == children.end())
    return;
  auto record = it->second;
  // A nonzero state means a shutdown is already requested or finished, so a repeated trigger sends
  // no second request.
  if (record->shutdown_state == 0)
    request_shutdown(*record, message.payload.reason);
}

void child_manager_plugin_t::cancel_pending_init(actor_base_t& child) noexcept {
  auto& s = *supervisor_;
  if (!child.init_request_)
    return;
  auto id = child.init_request_->payload.id;
  // The request is cancelled only while both its timer and its map entry exist, that is, while it
  // is still unanswered.
  if (s.timers_map_.count(id) && s.request_map_.count(id))
    s.cancel_request(id);
}

void child_manager_plugin_t::shutdown_children(const extended_error_ptr_t& reason) noexcept {
  // Copy: cancelling a restart timer may continue the shutdown and change the map.
  std::vector<child_record_ptr_t> records;
  records.reserve(children.size());
  for (auto& [addr, record] : children)
    records.push_back(record);
  for (auto& record : records) {
    if (record->actor) {
      // The supervisor's own record is in this list too; its callers set its state to 2 beforehand
      // so that it is passed over here.
      if (record->shutdown_state == 0)
        request_shutdown(*record, reason);
    } else if (record->timer_id) {
      // A record without an actor but with a timer is waiting for a restart. Cancelling brings it
      // to on_spawn_timer, which makes it inactive.
      supervisor_->cancel_timer(record->timer_id);
    }
  }
}

// Shuts down one recorded actor. An ordinary child gets a request, answered in
// on_shutdown_confirm. For the supervisor's own record the way depends on its place: with a parent
// it uses do_shutdown, and without one it runs the shutdown steps itself.
void child_manager_plugin_t::request_shutdown(child_record_t& record, const extended_error_ptr_t& reason) noexcept {
  auto& s = *supervisor_;
  actor_ptr_t child = record.actor;
  if (!child)
    return;
  cancel_pending_init(*child);
  if (child.get() != &s) {
    auto wrapped = s.make_error(shutdown_code_t::requested_by_supervisor, reason);
    s.request<payload::shutdown_request_t>(child->address, wrapped).send(child->shutdown_timeout_);
    record.shutdown_state = 1;
    return;
  }
  if (s.parent_) {
    s.do_shutdown(reason);
    record.shutdown_state = 1;
  } else if (s.state_ == state_t::shutting_down) {
    record.shutdown_state = 1;
  } else {
    // Must precede shutdown_children, which would otherwise find this record at 0 and call back
    // into this method for the supervisor.
    record.shutdown_state = 2;
    s.assign_shutdown_reason(reason);
    s.shutdown_start();
    shutdown_children(reason);
    s.shutdown_continue();
    record.shutdown_state = 1;
  }
}

bool child_manager_plugin_t::handle_shutdown(request_message_t<payload::shutdown_request_t>* request) noexcept {
  auto& s = *supervisor_;
  auto own = children.find(s.address.get());
  // Marks the own record first, so that shutdown_children does not try to shut the supervisor down
  // again.
  if (own != children.end())
    own->second->shutdown_state = 2;
  auto reason = request ? request->payload.request_payload.reason : s.shutdown_reason_;
  shutdown_children(reason);
  // One live record is the supervisor's own, so the shutdown may go on; with two or more it waits
  // until remove_child continues it.
  return count_alive() == 1;
}

void child_manager_plugin_t::on_shutdown_confirm(response_message_t<payload::shutdown_request_t>& message) noexcept {
  auto& s = *supervisor_;
  auto it = children.find(message.payload.request->address.get());
  if (it == children.end())
    return;
  auto record = it->second;
  record->shutdown_state = 2;
  actor_ptr_t child = record->actor;
  if (!child)
    return;
  if (message.payload.error)
    on_shutdown_fail(*child, message.payload.error);
  auto handlers = s.reply_handlers_.find(child.get());
  if (handlers != s.reply_handlers_.end()) {
    // Copied because each unsubscription can lead to handle_unsubscription, which erases from the
    // reply handlers being walked. The child is removed there once its last one is gone, or
    // directly below if it has none.
    std::vector<binding_record_ptr_t> records;
    for (auto& [type, r] : handlers->second)
      records.push_back(r);
    for (auto& r : records)
      s.lifetime_->unsubscribe(r);
  } else {
    remove_child(*child);
  }
  if (child.get() != &s)
    s.on_child_shutdown(child.get());
}

void child_manager_plugin_t::on_shutdown_fail(actor_base_t& child, const extended_error_ptr_t& error) noexcept {
  supervisor_->context_->on_error(&child, error);
}

bool child_manager_plugin_t::handle_unsubscription(const binding_t& binding, bool external) noexcept {
  // Only bindings tagged supervisor are reply handlers kept on behalf of an actor; the rest follow
  // the base plugin.
  if (binding.owner_tag != owner_tag_t::supervisor)
    return plugin_base_t::handle_unsubscription(binding, external);
  auto& s = *supervisor_;
  s.erase_reply_handler(binding);
  auto* owner = static_cast<actor_base_t*>(const_cast<void*>(binding.owner));
  if (!s.has_reply_handlers(owner) && children.count(owner->address.get()))
    remove_child(*owner);
  bool deactivating = std::any_of(s.deactivating_plugins_.begin(), s.deactivating_plugins_.end(),
                                  [&](const std::type_info* t) { return *t == identity(); });
  // Completes a deactivation that deactivate had to put off because reply handlers remained.
  if (actor && deactivating && (count_alive() == 0 || s.reply_handlers_.empty()))
    plugin_base_t::deactivate();
  return false;
}

void child_manager_plugin_t::deactivate() noexcept {
  auto& s = *supervisor_;
  if (!s.reply_handlers_.empty())
    return;
  // The supervisor's own record goes only when no other record counts as alive.
  if (count_alive() == 1 && children.count(s.address.get()))
    remove_child(s);
  plugin_base_t::deactivate();
}

// Ends one instance of a child. The record is dropped unless a restart is due at once or by timer,
// in which case it stays in the map without an actor.
void child_manager_plugin_t::remove_child(actor_base_t& child_ref) noexcept {
  auto& s = *supervisor_;
  // Keeps the actor alive to the end of the method, since resetting the record's pointer may drop
  // the last other reference.
  actor_ptr_t child(&child_ref);
  auto it = children.find(child->address.get());
  if (it == children.end())
    return;
  auto record = it->second;
  if (s.state_ == state_t::initializing && !record->started) {
    if (s.policy_ == supervisor_policy_t::shutdown_failed_child)
      s.do_shutdown(s.make_error(shutdown_code_t::child_shutdown_policy));
    else if (s.init_request_)
      fail_own_init({});
  }
  cancel_pending_init(*child);
  auto reason = child->shutdown_reason_;
  s.alive_actors_.erase(child.get());
  bool failed = failed_reason(reason);
  bool stays = false;
  // Only a record with a factory can be restarted, and only while the supervisor is not shutting
  // down.
  if (s.state_ <= state_t::operational && record->factory) {
    switch (decide_restart(*record, failed)) {
    case restart_decision_t::none: break;
    case restart_decision_t::now:
      // The record's address is still its map key, so on_spawn finds the record by it.
      s.send<payload::spawn_actor_t>(s.address, record->address);
      stays = true;
      break;
    case restart_decision_t::escalate:
      // Sent to and about the supervisor itself: on_shutdown_trigger finds its own record and
      // starts its shutdown.
      s.send<payload::shutdown_trigger_t>(s.address, s.address, s.make_error(error_code_t::failure_escalation, reason));
      break;
    case restart_decision_t::later: {
      auto id = s.next_request_id();
      s.start_timer(id, record->restart_period, *this, &child_manager_plugin_t::on_spawn_timer);
      record->timer_id = id;
      spawn_timers.emplace(id, record);
      stays = true;
      break;
    }
    }
  }
  // Comes after decide_restart, which may ask the actor whether it wants a restart.
  record->actor.reset();
  if (!stays)
    children.erase(child->address.get());
  if (s.state_ == state_t::shutting_down && count_alive() <= 1)
    s.shutdown_continue();
  if (s.state_ == state_t::initializing && s.init_request_ && !has_initializing_child()) {
    reactions &= ~init;
    s.init_continue();
  }
}

std::size_t child_manager_plugin_t::count_alive() const noexcept {
  auto& s = *supervisor_;
  std::size_t n = 0;
  // A record without an actor still counts while its restart timer runs, or while it is active and
  // the supervisor has not passed shutting_down.
  for (auto& [addr, r] : children)
    if (r->actor || r->timer_id != 0 || (r->active && s.state_ <= state_t::shutting_down))
      ++n;
  return n;
}

bool child_manager_plugin_t::has_initializing_child() const noexcept {
  auto& s = *supervisor_;
  for (auto& [addr, r] : children)
    if (r->actor && addr != s.address.get() && r->actor->state_ <= state_t::initializing && !r->initialized)
      return true;
  return false;
}

// -- spawners --------------------------------------------------------------

void child_manager_plugin_t::spawn(actor_factory_t factory, duration_t restart_period,
                                   restart_policy_t restart_policy, std::uint32_t max_attempts,
                                   bool escalate_failure) noexcept {
  auto& s = *supervisor_;
  auto record = std::make_shared<child_record_t>();
  // The record has no actor yet, so a fresh address serves as its key until the first instance
  // replaces it.
  record->address = s.make_address();
  record->factory = std::move(factory);
  record->restart_period = restart_period;
  record->restart_policy = restart_policy;
  record->max_attempts = max_attempts;
  record->escalate_failure = escalate_failure;
  auto addr = record->address;
  children.emplace(addr.get(), std::move(record));
  s.send<payload::spawn_actor_t>(s.address, addr);
}

void child_manager_plugin_t::on_spawn(message_t<payload::spawn_actor_t>& message) noexcept {
  auto& s = *supervisor_;
  auto it = children.find(message.payload.spawner_address.get());
  if (it == children.end())
    return;
  auto record = it->second;
  // An inactive record has used up its attempts or was stopped, so a spawn message still in the
  // queue is ignored.
  if (!record->active)
    return;
  // Done before the factory runs, so an attempt that throws counts as well.
  record->instantiate(s.wall_clock());
  try {
    auto child = record->factory(s, message.payload.spawner_address);
    if (child)
      record->actor = std::move(child);
  } catch (...) {
    // The method is noexcept, so an exception that got past this handler would end the process.
    if (s.state_ == state_t::initializing && s.policy_ == supervisor_policy_t::fail_supervisor_init) {
      if (s.init_request_)
        fail_own_init({});
      else
        s.do_shutdown(s.make_error(shutdown_code_t::child_init_failure));
      record->active = false;
    } else if (record->restart_policy == restart_policy_t::always ||
               record->restart_policy == restart_policy_t::after_failure) {
      auto id = s.next_request_id();
      s.start_timer(id, record->restart_period, *this, &child_manager_plugin_t::on_spawn_timer);
      record->timer_id = id;
      spawn_timers.emplace(id, record);
    } else {
      record->active = false;
    }
  }
}

// Called with the ended actor still in the record. Escalation rules come first, then the restart
// policy, and last the restart period, which chooses between now and later.
restart_decision_t child_manager_plugin_t::decide_restart(child_record_t& r, bool failed) noexcept {
  if (r.timer_id != 0)
    return restart_decision_t::none;
  bool policy_step = true;
  if (r.escalate_failure) {
    // With escalate_failure and max_attempts 3, the end of the third instance escalates, since 3
    // <= 3.
    if (r.max_attempts != 0 && r.max_attempts <= r.attempts)
      return restart_decision_t::escalate;
    if (failed) {
      if (r.restart_policy == restart_policy_t::after_normal_shutdown) {
        r.active = false;
        return restart_decision_t::escalate;
      }
      if (r.restart_policy == restart_policy_t::always) {
        if (!r.active)
          return restart_decision_t::escalate;
        // A failed child under always is due for a restart whatever the policy switch says, so
        // only the timing is left to decide.
        policy_step = false;
      }
    }
  }
  if (policy_step) {
    if (!r.active)
      return restart_decision_t::none;
    bool restart = true;
    switch (r.restart_policy) {
    case restart_policy_t::after_failure: restart = failed; break;
    case restart_policy_t::after_normal_shutdown: restart = !failed; break;
    case restart_policy_t::ask_child: restart = r.actor && r.actor->wants_restart(); break;
    default: break;
    }
    if (!restart) {
      r.active = false;
      return restart_decision_t::none;
    }
  }
  if (!r.last_instantiation)
    return restart_decision_t::now;
  auto elapsed = supervisor_->wall_clock() - *r.last_instantiation;
  // Measured from the start of the last instance, not its end: with a period of 10 s, one that
  // ended after 4 s gives later, and one that ended after exactly 10 s gives now.
  return elapsed < r.restart_period ? restart_decision_t::later : restart_decision_t::now;
}

void child_manager_plugin_t::on_spawn_timer(request_id_t id, bool cancelled) noexcept {
  auto& s = *supervisor_;
  auto it = spawn_timers.find(id);
  if (it == spawn_timers.end())
    return;
  auto record = it->second;
  // Cleared before anything else runs, because count_alive treats a nonzero id as a live child and
  // would hold up the shutdown continued below.
  record->timer_id = 0;
  spawn_timers.erase(it);
  if (cancelled) {
    record->active = false;
    if (s.state_ == state_t::shutting_down)
      s.shutdown_continue();
  } else if (s.state_ <= state_t::operational) {
    s.send<payload::spawn_actor_t>(s.address, record->address);
  }
}

} // namespace trellis::plugin
