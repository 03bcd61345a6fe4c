#pragma once
// The base of every actor, supervisors included. Touched only by the thread of its locality; the
// count is atomic because handlers, messages and supervisors of other localities hold actors.
//
// The actor sequences its plugins: it activates them in order, offers them the initialization,
// start, shutdown and subscription events they react to, and deactivates them at shutdown.
//
// Its lifecycle state is private to the runtime (the supervisor and the plugins, named friends
// below); actors and their tests read it through the accessors.

#include "trellis/address.h"
#include "trellis/config.h"
#include "trellis/extended_error.h"
#include "trellis/messages.h"
#include "trellis/timer_handler.h"

#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace trellis {

template <typename R> class request_builder_t;
template <typename X> class actor_config_builder_t;

namespace plugin {
class plugin_base_t;
class address_maker_plugin_t;
class init_shutdown_plugin_t;
class starter_plugin_t;
class lifetime_plugin_t;
class link_client_plugin_t;
class link_server_plugin_t;
class registry_plugin_t;
class resources_plugin_t;
class child_manager_plugin_t;
class locality_plugin_t;
class delivery_plugin_base_t;
class foreigners_support_plugin_t;
void activate_delivery(delivery_plugin_base_t& plugin, actor_base_t* actor) noexcept;
} // namespace plugin

namespace thread {
class system_context_thread_t;
} // namespace thread

class actor_base_t : public boost::intrusive_ref_counter<actor_base_t, counter_policy_t> {
public:
  using config_t = actor_config_t;
  template <typename X> using config_builder_t = actor_config_builder_t<X>;

  enum flags_t : std::uint32_t {
    init_running = 1,
    shutdown_running = 2,
    escalate_failure = 4,
    autoshutdown_supervisor = 8,
  };

  explicit actor_base_t(actor_config_t& config);
  actor_base_t(const actor_base_t&) = delete;
  actor_base_t& operator=(const actor_base_t&) = delete;
  virtual ~actor_base_t();

  // -- lifecycle hooks ---------------------------------------------------
  virtual void do_initialize(system_context_t* ctx) noexcept;
  virtual void do_shutdown(const extended_error_ptr_t& reason = {}) noexcept;
  virtual void on_start() noexcept;
  virtual void shutdown_start() noexcept;
  virtual void shutdown_finish() noexcept;
  virtual void init_start() noexcept;
  virtual void init_finish() noexcept;
  /// Customises each plugin as it activates; overrides act on a plugin once it is activated().
  virtual void configure(plugin::plugin_base_t& plugin) noexcept;
  virtual bool wants_restart() const noexcept;
  virtual bool on_unlink(const address_ptr_t& server) noexcept;

  // -- messaging ---------------------------------------------------------
  /// Builds the message and appends it to the sender's locality leader's queue.
  template <typename P, typename... Args> void send(const address_ptr_t& addr, Args&&... args);
  /// Starts a request; finish it with send(timeout).
  template <typename R, typename... Args>
  request_builder_t<R> request(const address_ptr_t& destination, Args&&... args);
  template <typename R, typename... Args> void reply_to(request_message_t<R>& request, Args&&... args);
  template <typename R> void reply_with_error(request_message_t<R>& request, const extended_error_ptr_t& error);

  // -- timers ------------------------------------------------------------
  template <typename X>
  void start_timer(request_id_t id, duration_t interval, X& object, void (X::*fn)(request_id_t, bool) noexcept);
  void cancel_timer(request_id_t id) noexcept;
  void on_timer_trigger(request_id_t id, bool cancelled) noexcept;

  // -- plugin bookkeeping ------------------------------------------------
  extended_error_ptr_t make_error(const std::error_code& ec, const extended_error_ptr_t& next = {},
                                  const message_ptr_t& request = {}) const noexcept;
  plugin::plugin_base_t* get_plugin(const std::type_info& identity) const noexcept;
  /// Advances the initialization; does nothing unless the actor is initializing.
  void init_continue() noexcept;
  void shutdown_continue() noexcept;
  void plugin_activated(plugin::plugin_base_t& plugin, bool success) noexcept;
  void plugin_deactivated(plugin::plugin_base_t& plugin) noexcept;
  void deactivate_plugins() noexcept;
  void on_subscription(message_t<payload::subscription_confirmation_t>& message) noexcept;
  void on_unsubscription(message_t<payload::unsubscription_confirmation_t>& message) noexcept;
  void on_unsubscription_external(message_t<payload::external_unsubscription_t>& message) noexcept;
  void assign_shutdown_reason(const extended_error_ptr_t& reason) noexcept;

  // -- accessors ---------------------------------------------------------
  const address_ptr_t& get_address() const noexcept { return address; }
  const std::string& get_identity() const noexcept { return identity; }
  state_t get_state() const noexcept { return state_; }
  supervisor_t& get_supervisor() const noexcept { return *supervisor; }
  const extended_error_ptr_t& get_shutdown_reason() const noexcept { return shutdown_reason_; }
  duration_t get_init_timeout() const noexcept { return init_timeout_; }
  duration_t get_shutdown_timeout() const noexcept { return shutdown_timeout_; }
  /// The plugins the actor's own code calls into; null while the plugin is not active.
  plugin::resources_plugin_t* get_resources() const noexcept { return resources_; }
  plugin::address_maker_plugin_t* get_address_maker() const noexcept { return address_maker_; }
  plugin::link_server_plugin_t* get_link_server() const noexcept { return link_server_; }
  /// Requests and timers still pending: empty once the actor has shut down.
  const std::unordered_set<request_id_t>& get_active_requests() const noexcept { return active_requests_; }
  bool has_timers() const noexcept { return !timers_map_.empty(); }

protected:
  // -- the actor's own handles: derived actors read them, the plugins set them --
  address_ptr_t address;
  std::string identity;
  supervisor_t* supervisor;

private:
  // The runtime's own classes keep this state: the supervisor, the requests it builds and the
  // plugins, which each own one step of the lifecycle.
  friend class supervisor_t;
  template <typename R> friend class request_builder_t;
  friend struct binding_record_t;
  friend class plugin::plugin_base_t;
  friend class plugin::address_maker_plugin_t;
  friend class plugin::init_shutdown_plugin_t;
  friend class plugin::starter_plugin_t;
  friend class plugin::lifetime_plugin_t;
  friend class plugin::link_client_plugin_t;
  friend class plugin::link_server_plugin_t;
  friend class plugin::registry_plugin_t;
  friend class plugin::resources_plugin_t;
  friend class plugin::child_manager_plugin_t;
  friend class plugin::locality_plugin_t;
  friend class plugin::foreigners_support_plugin_t;
  friend void plugin::activate_delivery(plugin::delivery_plugin_base_t& plugin, actor_base_t* actor) noexcept;
  friend class thread::system_context_thread_t;

  init_request_ptr_t init_request_;
  shutdown_request_ptr_t shutdown_request_;
  address_ptr_t spawner_address_;
  plugin_storage_ptr_t plugin_storage_;
  plugins_t plugins_;
  duration_t init_timeout_;
  duration_t shutdown_timeout_;
  state_t state_ = state_t::new_;
  plugin::address_maker_plugin_t* address_maker_ = nullptr;
  plugin::lifetime_plugin_t* lifetime_ = nullptr;
  plugin::link_server_plugin_t* link_server_ = nullptr;
  plugin::resources_plugin_t* resources_ = nullptr;
  std::vector<const std::type_info*> activating_plugins_;
  std::vector<const std::type_info*> deactivating_plugins_;
  std::unordered_map<request_id_t, std::unique_ptr<timer_handler_base_t>> timers_map_;
  std::unordered_set<request_id_t> active_requests_;
  std::uint32_t flags_ = 0;
  extended_error_ptr_t shutdown_reason_;
};

} // namespace trellis
