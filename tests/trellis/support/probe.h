#pragma once
// A small actor for runtime tests: what it subscribes is given by the test through its config,
// and it records what it receives.

#include "trellis/test/test_backend.h"
#include "trellis/trellis.h"

#include <functional>
#include <string>
#include <vector>

namespace trellis_test {

using namespace trellis;

struct ping_t {
  int value = 0;
};
struct pong_t {
  int value = 0;
};

/// Counts live instances, to see when a payload is destroyed.
struct tracked_t {
  static inline int alive = 0;
  tracked_t() { ++alive; }
  tracked_t(const tracked_t&) { ++alive; }
  ~tracked_t() { --alive; }
};

struct echo_result_t {
  int value = 0;
};
struct echo_request_t {
  using response_t = echo_result_t;
  int value = 0;
};

class probe_actor_t;

struct probe_config_t : actor_config_t {
  using actor_config_t::actor_config_t;
  std::function<void(probe_actor_t&, plugin::starter_plugin_t&)> subscribe;
  std::string name;
  int hold_init_resources = 0;
  std::function<void(probe_actor_t&, plugin::plugin_base_t&)> on_configure;
};

template <typename X> class probe_config_builder_t : public actor_config_builder_t<X> {
  using parent_t = actor_config_builder_t<X>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& subscribe(std::function<void(probe_actor_t&, plugin::starter_plugin_t&)> fn) && {
    this->config.subscribe = std::move(fn);
    return std::move(this->self());
  }
  /// Called with every plugin once its phase has bit 2.
  builder_t&& on_configure(std::function<void(probe_actor_t&, plugin::plugin_base_t&)> fn) && {
    this->config.on_configure = std::move(fn);
    return std::move(this->self());
  }
  builder_t&& hold_init_resources(int count) && {
    this->config.hold_init_resources = count;
    return std::move(this->self());
  }
  builder_t&& name(std::string value) && {
    this->config.name = std::move(value);
    return std::move(this->self());
  }
};

class probe_actor_t : public actor_base_t {
public:
  using config_t = probe_config_t;
  template <typename X> using config_builder_t = probe_config_builder_t<X>;

  explicit probe_actor_t(probe_config_t& config);

  void configure(plugin::plugin_base_t& plugin) noexcept override;

  void on_ping(message_t<ping_t>& message) noexcept;
  void on_pong(message_t<pong_t>& message) noexcept;
  void on_tracked(message_t<tracked_t>& message) noexcept;
  void on_echo(request_message_t<echo_request_t>& message) noexcept;
  void on_echo_response(response_message_t<echo_request_t>& message) noexcept;
  void on_tick(request_id_t id, bool cancelled) noexcept;

  std::function<void(probe_actor_t&, plugin::starter_plugin_t&)> subscribe_fn;
  std::function<void(probe_actor_t&)> on_ping_hook;
  std::function<void(probe_actor_t&, plugin::plugin_base_t&)> on_configure;
  /// Resources the actor takes in its first initialization pass (and never releases by itself).
  int hold_init_resources = 0;
  std::string name;
  /// What arrived, in order: "<name>:ping:<value>" and similar.
  std::vector<std::string>* journal = nullptr;
  std::vector<std::string> own_journal;
  /// Requests kept instead of answered, to answer later.
  std::vector<request_ptr_t<echo_request_t>> held;
  bool answer = true;
  std::vector<response_message_t<echo_request_t>*> responses_seen;
  std::vector<extended_error_ptr_t> response_errors;
  std::vector<int> response_values;
  std::vector<std::pair<request_id_t, bool>> ticks;

private:
  void log(const std::string& line);
};

class launcher_sup_t;

struct launcher_config_t : supervisor_config_t {
  using supervisor_config_t::supervisor_config_t;
  std::function<void(launcher_sup_t&)> launch;
};

template <typename X> class launcher_config_builder_t : public supervisor_config_builder_t<X> {
  using parent_t = supervisor_config_builder_t<X>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& launch(std::function<void(launcher_sup_t&)> fn) && {
    this->config.launch = std::move(fn);
    return std::move(this->self());
  }
};

/// A supervisor that creates children while it initializes, and records their initialization.
class launcher_sup_t : public test::supervisor_test_t {
public:
  using config_t = launcher_config_t;
  template <typename X> using config_builder_t = launcher_config_builder_t<X>;

  explicit launcher_sup_t(launcher_config_t& config) : supervisor_test_t(config), launch{config.launch} {}

  void configure(plugin::plugin_base_t& plugin) noexcept override {
    supervisor_test_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == plugin::child_manager_plugin_t::class_identity() && launch)
      launch(*this);
  }
  void on_child_init(actor_base_t* child, const extended_error_ptr_t& error) noexcept override {
    child_inits.emplace_back(child, error);
  }

  std::function<void(launcher_sup_t&)> launch;
  std::vector<std::pair<actor_base_t*, extended_error_ptr_t>> child_inits;
};

/// A root supervisor on the test back end with its recording context.
struct root_t {
  explicit root_t(duration_t timeout = duration_t{1000},
                  supervisor_policy_t policy = supervisor_policy_t::fail_supervisor_init, bool create_registry = false);
  ~root_t();

  test::system_context_test_t& context() const { return *ctx; }
  bool run() { return test::run({sup.get()}); }
  /// Shuts the root down and runs it until nothing is left; true when it reached shut down.
  bool finish();

  boost::intrusive_ptr<test::system_context_test_t> ctx;
  boost::intrusive_ptr<test::supervisor_test_t> sup;
};

} // namespace trellis_test
