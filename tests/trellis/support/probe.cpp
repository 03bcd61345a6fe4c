/*
 * Gives tests an actor that records the messages, responses and timer results it receives, and a
 * root that owns the context and supervisor around it. Settings from the config act while plugins
 * are configured; after that the handlers append to the journal and vectors for a test to inspect.
 * The root's destructor shuts the supervisor down if needed and checks that no subscription is
 * left.
 */
#include "trellis/support/probe.h"

#include <gtest/gtest.h>

namespace trellis_test {

probe_actor_t::probe_actor_t(probe_config_t& config)
    : actor_base_t(config), subscribe_fn{config.subscribe}, on_configure{config.on_configure},
      hold_init_resources{config.hold_init_resources},
      name{config.name} {}

void probe_actor_t::configure(plugin::plugin_base_t& plugin) noexcept {
  actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == plugin::address_maker_plugin_t::class_identity() && !name.empty())
    static_cast<plugin::address_maker_plugin_t&>(plugin).set_identity(name, false);
  // Runs for every activated plugin, so a hook that wants just one must check the identity itself.
  if (on_configure)
    on_configure(*this, plugin);
  if (plugin.identity() == plugin::resources_plugin_t::class_identity())
    for (int i = 0; i < hold_init_resources; ++i)
      static_cast<plugin::resources_plugin_t&>(plugin).acquire();
  if (plugin.identity() == plugin::starter_plugin_t::class_identity() && subscribe_fn)
    subscribe_fn(*this, static_cast<plugin::starter_plugin_t&>(plugin));
}

// Probes sharing a journal interleave in one list, told apart by the prefix: value 3 sent to "a"
// gives "a:ping:3".
void probe_actor_t::log(const std::string& line) { (journal ? *journal : own_journal).push_back(name + ":" + line); }

void probe_actor_t::on_ping(message_t<ping_t>& message) noexcept {
  // The hook goes first, so anything it logs precedes this ping's line.
  if (on_ping_hook)
    on_ping_hook(*this);
  log("ping:" + std::to_string(message.payload.value));
}
void probe_actor_t::on_pong(message_t<pong_t>& message) noexcept { log("pong:" + std::to_string(message.payload.value)); }
void probe_actor_t::on_tracked(message_t<tracked_t>&) noexcept { log("tracked"); }

void probe_actor_t::on_echo(request_message_t<echo_request_t>& message) noexcept {
  log("echo:" + std::to_string(message.payload.request_payload.value));
  if (answer)
    reply_to(message, message.payload.request_payload.value);
  else
    held.emplace_back(&message);
}

// The three vectors grow together, so one index describes one response; after an error the value
// entry is still pushed but means nothing.
void probe_actor_t::on_echo_response(response_message_t<echo_request_t>& message) noexcept {
  responses_seen.push_back(&message);
  response_errors.push_back(message.payload.error);
  response_values.push_back(message.payload.result.value);
  log(message.payload.error ? "response:error" : "response:" + std::to_string(message.payload.result.value));
}

void probe_actor_t::on_tick(request_id_t id, bool cancelled) noexcept { ticks.emplace_back(id, cancelled); }

root_t::root_t(duration_t timeout, supervisor_policy_t policy, bool create_registry)
    : ctx{new test::system_context_test_t()} {
  sup = ctx->create_supervisor<test::supervisor_test_t>()
            .timeout(timeout)
            .policy(policy)
            .create_registry(create_registry)
            .finish();
}

root_t::~root_t() {
  // A test may already have called finish(), and shutdown is not started again then.
  if (sup && sup->get_state() != state_t::shut_down) {
    EXPECT_TRUE(finish()) << "root did not reach shut down";
  }
  if (sup) {
    EXPECT_TRUE(sup->get_subscription_map().empty()) << "subscriptions left after shutdown";
  }
  sup.reset();
  ctx.reset();
}

// Needs a non-null supervisor.
bool root_t::finish() {
  sup->do_shutdown();
  run();
  return sup->get_state() == state_t::shut_down;
}

} // namespace trellis_test
