#pragma once
// A supervisor owns child actors and serves the traffic of its locality. All supervisors of one
// locality share the queue, inbound queue, request ids and subscription map of their locality
// leader. Everything here runs on the locality's thread except enqueue and shutdown, which any
// thread may call. Back ends supply the operations that touch an event loop. The locality's
// queues, request and subscription maps are private to the runtime's own classes.

#include "trellis/actor_base.h"
#include "trellis/inbound_queue.h"
#include "trellis/request.h"
#include "trellis/subscription.h"


#include <chrono>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace trellis {

template <typename X> class supervisor_config_builder_t;
class spawner_t;

namespace plugin {
class locality_plugin_t;
} // namespace plugin
namespace thread {
class supervisor_thread_t;
} // namespace thread
namespace asio {
class supervisor_asio_t;
} // namespace asio
namespace test {
class supervisor_test_t;
} // namespace test

using actor_factory_t = std::function<actor_ptr_t(supervisor_t&, const address_ptr_t&)>;

class supervisor_t : public actor_base_t {
public:
  using config_t = supervisor_config_t;
  template <typename X> using config_builder_t = supervisor_config_builder_t<X>;
  using inbound_t = inbound_queue_t;

  explicit supervisor_t(supervisor_config_t& config);
  ~supervisor_t() override;

  void do_initialize(system_context_t* ctx) noexcept override;
  void do_shutdown(const extended_error_ptr_t& reason = {}) noexcept override;
  void on_start() noexcept override;
  void shutdown_finish() noexcept override;

  virtual address_ptr_t make_address() noexcept;
  virtual void commit_unsubscription(const binding_record_ptr_t& record) noexcept;
  /// Begins processing on the loop.
  virtual void start() noexcept = 0;
  /// Requests the supervisor's shutdown; callable from any thread.
  virtual void shutdown() noexcept = 0;
  virtual void on_child_init(actor_base_t* child, const extended_error_ptr_t& error) noexcept;
  virtual void on_child_shutdown(actor_base_t* child) noexcept;
  /// Accepts a message from another locality; callable from any thread.
  virtual void enqueue(message_ptr_t message) noexcept = 0;
  address_ptr_t instantiate_address(const void* locality) noexcept;
  virtual void do_start_timer(duration_t interval, timer_handler_base_t& handler) noexcept = 0;
  virtual void do_cancel_timer(request_id_t id) noexcept = 0;
  virtual void intercept(message_ptr_t& message, const void* tag, const continuation_t& continuation) noexcept;

  /// Appends to the locality leader's queue; nothing else happens now.
  void put(message_ptr_t message) noexcept { locality_leader_->queue_.emplace_back(std::move(message)); }
  binding_record_ptr_t subscribe(const handler_ptr_t& handler, const address_ptr_t& addr, const void* owner,
                                 owner_tag_t owner_tag) noexcept;
  request_id_t next_request_id() noexcept;
  void cancel_request(request_id_t id) noexcept;
  void move_last_to_front() noexcept;
  void forward_init_response(const address_ptr_t& addr, const extended_error_ptr_t& error,
                             const init_request_ptr_t& request) noexcept;
  void on_request_trigger(request_id_t id, bool cancelled) noexcept;
  void on_shutdown_poll(request_id_t id, bool cancelled) noexcept;

  template <typename X> auto create_actor();

  system_context_t* get_context() const noexcept { return context_; }
  const address_ptr_t& get_registry_address() const noexcept { return registry_address_; }

  // -- reply handler bookkeeping -----------------------------------------
  binding_record_ptr_t find_reply_handler(const actor_base_t* actor, const void* response_type) const noexcept;
  void insert_reply_handler(const actor_base_t* actor, const void* response_type,
                            const binding_record_ptr_t& record) noexcept;
  /// Erases the record of a removed subscription; true when it was a reply handler.
  bool erase_reply_handler(const binding_t& binding) noexcept;
  bool has_reply_handlers(const actor_base_t* actor) const noexcept;

  /// A delivery pass of this supervisor's delivery plugin (use on the locality leader).
  std::uint32_t delivery_process() noexcept;
  spawner_t spawn(actor_factory_t factory) noexcept;
  /// Takes every message out of the leader's inbound queue into its queue.
  void drain_inbound() noexcept;
  /// Drops every message still waiting in this supervisor's inbound queue.
  void drain_and_drop() noexcept;
  /// The clock restart periods are measured with.
  virtual std::chrono::system_clock::time_point wall_clock() const noexcept {
    return std::chrono::system_clock::now();
  }

  // -- what the runtime reads of a supervisor from outside ---------------
  supervisor_t* get_locality_leader() const noexcept { return locality_leader_; }
  plugin::child_manager_plugin_t* get_child_manager() const noexcept { return child_manager_; }
  /// The actors of this supervisor that have not yet finished their shutdown, itself included.
  const std::unordered_set<actor_base_t*>& get_alive_actors() const noexcept { return alive_actors_; }
  const subscription_map_t& get_subscription_map() const noexcept { return subscription_map_; }
  const std::unordered_map<request_id_t, pending_request_t>& get_request_map() const noexcept { return request_map_; }
  bool has_reply_handlers() const noexcept { return !reply_handlers_.empty(); }
  bool has_inbound() const noexcept { return !inbound_.empty(); }

private:
  // Kept by the runtime's own classes: its plugins, builders, the requests and their replies, and
  // the event-loop back ends.
  template <typename R> friend class request_builder_t;
  template <typename R> friend struct reply_handler_t;
  template <typename X> friend class actor_config_builder_t;
  friend class spawner_t;
  friend struct binding_record_t;
  friend class plugin::plugin_base_t;
  friend class plugin::link_client_plugin_t;
  friend class plugin::link_server_plugin_t;
  friend class plugin::registry_plugin_t;
  friend class plugin::locality_plugin_t;
  friend class plugin::child_manager_plugin_t;
  friend class plugin::foreigners_support_plugin_t;
  friend void plugin::activate_delivery(plugin::delivery_plugin_base_t& plugin, actor_base_t* actor) noexcept;
  friend class thread::system_context_thread_t;
  friend class thread::supervisor_thread_t;
  friend class asio::supervisor_asio_t;
  friend class test::supervisor_test_t;

  system_context_t* context_ = nullptr;
  std::deque<message_ptr_t> queue_;
  request_id_t last_request_id_ = 0;
  std::unordered_map<request_id_t, pending_request_t> request_map_;
  subscription_map_t subscription_map_;
  supervisor_t* parent_;
  plugin::delivery_plugin_base_t* delivery_ = nullptr;
  plugin::child_manager_plugin_t* child_manager_ = nullptr;
  supervisor_t* locality_leader_ = nullptr;
  inbound_t inbound_;
  std::uint32_t inbound_queue_size_;
  duration_t poll_duration_;
  const std::atomic_bool* shutdown_flag_;
  duration_t shutdown_poll_frequency_;
  bool create_registry_;
  bool synchronize_start_;
  address_ptr_t registry_address_;
  std::unordered_set<actor_base_t*> alive_actors_;
  supervisor_policy_t policy_;
  /// Reply handlers of the actors' requests: actor -> response type -> record.
  std::unordered_map<const actor_base_t*, std::unordered_map<const void*, binding_record_ptr_t>> reply_handlers_;
};

/// Request of payload R from one actor: made by actor_base_t::request, consumed by send.
template <typename R> class request_builder_t {
public:
  using response_message_type = response_message_t<R>;

  template <typename... Args>
  request_builder_t(supervisor_t& supervisor_, actor_base_t& actor_, const address_ptr_t& destination_,
                    const address_ptr_t& reply_to_, Args&&... args)
      : supervisor{supervisor_}, actor{actor_}, request_id{supervisor_.next_request_id()}, destination{destination_},
        reply_to{reply_to_} {
    auto record = supervisor.find_reply_handler(&actor, response_message_type::message_type);
    if (record) {
      reply_address = record->binding.address;
    } else {
      reply_address = supervisor.make_address();
      do_install_handler = true;
    }
    request_message = request_ptr_t<R>(
        new request_message_t<R>(destination, request_id, reply_address, reply_to, std::forward<Args>(args)...));
  }

  /// Records, sends and arms the request; every request has a time-out.
  request_id_t send(duration_t timeout) noexcept {
    if (do_install_handler)
      install_handler();
    supervisor.request_map_.try_emplace(request_id,
                                       pending_request_t{&make_error_response<R>, reply_to, request_message, &actor});
    supervisor.put(request_message);
    supervisor.start_timer(request_id, timeout, supervisor, &supervisor_t::on_request_trigger);
    actor.active_requests_.emplace(request_id);
    return request_id;
  }

private:
  void install_handler() noexcept;

  supervisor_t& supervisor;
  actor_base_t& actor;
  request_id_t request_id;
  const address_ptr_t& destination;
  const address_ptr_t& reply_to;
  bool do_install_handler = false;
  request_ptr_t<R> request_message;
  address_ptr_t reply_address;
};

/// Routes a response arriving at a reply address to the requester's own address.
template <typename R> struct reply_handler_t final : handler_base_t {
  using message_type_t = response_message_t<R>;

  explicit reply_handler_t(supervisor_t& supervisor) : handler_base_t(supervisor, handler_type_id) {}

  void call(message_ptr_t& message) noexcept override {
    if (message->type == message_type_t::message_type)
      call_no_check(message);
  }
  bool select(message_ptr_t& message) noexcept override { return message->type == message_type_t::message_type; }
  void call_no_check(message_ptr_t& message) noexcept override {
    auto& response = static_cast<message_type_t&>(*message);
    auto& sup = static_cast<supervisor_t&>(*actor);
    auto id = response.payload.request->payload.id;
    auto it = sup.request_map_.find(id);
    if (it == sup.request_map_.end())
      return;
    // Nothing but this delivery holds the answer when its count is 1: its result (a block's
    // bytes, say) moves on instead of being copied.
    if (message->use_count() == 1)
      sup.put(make_message<wrapped_response_t<R>>(it->second.origin, std::move(response.payload)));
    else
      sup.put(make_message<wrapped_response_t<R>>(it->second.origin, response.payload));
    sup.cancel_request(id);
    sup.move_last_to_front();
  }
  const void* message_type() const noexcept override { return message_type_t::message_type; }

  // Fixed during static initialisation: the identity map is not guarded against other threads.
  static const void* const handler_type_id;
};

template <typename R>
const void* const reply_handler_t<R>::handler_type_id = message_type_index(typeid(reply_handler_t<R>));

template <typename R> void request_builder_t<R>::install_handler() noexcept {
  handler_ptr_t handler(new reply_handler_t<R>(supervisor));
  auto record = supervisor.subscribe(handler, reply_address, &actor, owner_tag_t::supervisor);
  supervisor.insert_reply_handler(&actor, response_message_type::message_type, record);
}

// -- actor_base_t templates, which need the supervisor -----------------

template <typename P, typename... Args> void actor_base_t::send(const address_ptr_t& addr, Args&&... args) {
  supervisor->put(make_message<P>(addr, std::forward<Args>(args)...));
}

template <typename R, typename... Args>
request_builder_t<R> actor_base_t::request(const address_ptr_t& destination, Args&&... args) {
  return request_builder_t<R>(*supervisor, *this, destination, address, std::forward<Args>(args)...);
}

template <typename R, typename... Args> void actor_base_t::reply_to(request_message_t<R>& request, Args&&... args) {
  supervisor->put(make_message<wrapped_response_t<R>>(request.payload.reply_to, request_ptr_t<R>(&request),
                                                      std::forward<Args>(args)...));
}

template <typename R>
void actor_base_t::reply_with_error(request_message_t<R>& request, const extended_error_ptr_t& error) {
  supervisor->put(make_message<wrapped_response_t<R>>(request.payload.reply_to, error, request_ptr_t<R>(&request)));
}

template <typename X>
void actor_base_t::start_timer(request_id_t id, duration_t interval, X& object,
                               void (X::*fn)(request_id_t, bool) noexcept) {
  auto handler = std::make_unique<timer_handler_t<X>>(*this, id, object, fn);
  auto& ref = *handler;
  timers_map_.emplace(id, std::move(handler));
  supervisor->do_start_timer(interval, ref);
}

} // namespace trellis
