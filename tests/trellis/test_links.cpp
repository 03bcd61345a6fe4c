// Links between actors and the registry of named services, on the deterministic back end.

#include "trellis/support/probe.h"

#include <gtest/gtest.h>

namespace trellis_test {
namespace {

// Drives probe actors through linking, name registration and discovery, then checks actor states,
// the server's client map and the chain of shutdown reasons. The helpers links_to, registers and
// discovers build configure callbacks, and make creates an actor with one of them. Tests alternate
// between creating or stopping actors and running the supervisor, so each check sees a known stage
// of the exchange. The tests across localities pair a root with a supervisor of a second context
// and process one side alone to hold a message in transit. Results and discovered addresses are
// written through raw pointers to locals of the test.
constexpr duration_t timeout{1000};
using configure_fn = std::function<void(probe_actor_t&, plugin::plugin_base_t&)>;

// The callback is offered plugins of different kinds, so the identity check both picks the link
// client and makes the static_cast valid. Each answer appends one entry to results, where a null
// entry means that the link was made. A null results pointer drops the answers; any other must
// stay valid until the last answer has come.
configure_fn links_to(address_ptr_t server, bool operational_only, std::vector<extended_error_ptr_t>* results) {
  return [server, operational_only, results](probe_actor_t&, plugin::plugin_base_t& p) {
    if (p.identity() != plugin::link_client_plugin_t::class_identity())
      return;
    static_cast<plugin::link_client_plugin_t&>(p).link(server, operational_only, [results](const extended_error_ptr_t& e) {
      if (results)
        results->push_back(e);
    });
  };
}

// The name is bound to the actor's own main address. Nothing here checks that it is free: two
// actors given the same name both ask, and the registry decides.
configure_fn registers(std::string name) {
  return [name](probe_actor_t& a, plugin::plugin_base_t& p) {
    if (p.identity() == plugin::registry_plugin_t::class_identity())
      static_cast<plugin::registry_plugin_t&>(p).register_name(name, a.get_address());
  };
}

// Discovery fills *out and then links to the address found, so the actor stays in initialization
// until the link is answered too. With delayed set, an unregistered name leaves a promise to wait
// for; without it the discovery fails at once. The caller's variable is written when the answer
// arrives, long after this function has returned, so it must outlive the exchange.
configure_fn discovers(std::string name, address_ptr_t* out, bool delayed, bool operational_only = false) {
  return [name, out, delayed, operational_only](probe_actor_t&, plugin::plugin_base_t& p) {
    if (p.identity() == plugin::registry_plugin_t::class_identity())
      static_cast<plugin::registry_plugin_t&>(p).discover_name(name, *out, delayed).link(operational_only);
  };
}

boost::intrusive_ptr<probe_actor_t> make(root_t& root, const char* name, configure_fn fn = {}) {
  return root.sup->create_actor<probe_actor_t>().timeout(timeout).name(name).on_configure(std::move(fn)).finish();
}

// Two clients differ only in how they treat the unlink request: a uses the default handling, b
// takes the request over. The server may finish its shutdown only after both have let go.
TEST(Link, ServerWaitsForItsClientsAndClientShutsDownWhenUnlinked) {
  root_t root;
  auto server = make(root, "server");
  ASSERT_TRUE(root.run());
  std::vector<extended_error_ptr_t> results;
  std::vector<request_ptr_t<payload::unlink_request_t>> kept;
  auto a = make(root, "a", links_to(server->get_address(), false, &results));
  // The init capture stores a ready links_to callback by value, because the temporary would be
  // gone when the plugins are configured. The vectors are captured by reference and shared with
  // the test body.
  auto keeps = [&, link = links_to(server->get_address(), false, &results)](probe_actor_t &actor,
                                                                            plugin::plugin_base_t &p) {
    link(actor, p);
    if (p.identity() == plugin::link_client_plugin_t::class_identity())
      static_cast<plugin::link_client_plugin_t&>(p).unlink_reaction = [&](request_message_t<payload::unlink_request_t>& r) {
        // Holding a pointer to the message keeps it alive after the handler returns, so it can be
        // answered later. Returning true claims the request, and the plugin then leaves it
        // unanswered.
        kept.emplace_back(&r);
        return true;
      };
  };
  auto b = make(root, "b", keeps);
  ASSERT_TRUE(root.run());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(a->get_state(), state_t::operational);
  EXPECT_EQ(server->get_link_server()->clients.size(), 2u);

  server->do_shutdown();
  ASSERT_TRUE(root.run());
  // a let go at once and shut down because of it; b keeps the request, so the server waits.
  EXPECT_EQ(a->get_state(), state_t::shut_down);
  ASSERT_TRUE(a->get_shutdown_reason());
  // root() goes to the innermost cause, which is compared here because it tells why a stopped,
  // whatever entries were wrapped around it.
  EXPECT_EQ(a->get_shutdown_reason()->root()->ec, make_error_code(shutdown_code_t::unlink_request));
  EXPECT_EQ(server->get_state(), state_t::shutting_down);
  ASSERT_EQ(kept.size(), 1u);
  auto* client = static_cast<plugin::link_client_plugin_t*>(b->get_plugin(plugin::link_client_plugin_t::class_identity()));
  // Handing the kept message back to the plugin resumes the step that the reaction held up: b lets
  // go and shuts down, and the server, now without clients, can finish.
  client->process_unlink_request(*kept.front());
  ASSERT_TRUE(root.run());
  EXPECT_EQ(b->get_state(), state_t::shut_down);
  EXPECT_EQ(server->get_state(), state_t::shut_down);
  EXPECT_TRUE(root.context().errors.empty());
}

TEST(Link, ShuttingDownServerRefusesAndClientInitFails) {
  root_t root;
  auto server = make(root, "server");
  ASSERT_TRUE(root.run());
  // The acquired resource holds the server in shutting_down. Without it the server, having no
  // clients, would finish in the next run, and the link request would not meet a server on its way
  // out.
  server->get_resources()->acquire();
  server->do_shutdown();
  ASSERT_TRUE(root.run());
  ASSERT_EQ(server->get_state(), state_t::shutting_down);
  std::vector<extended_error_ptr_t> results;
  auto client = make(root, "client", links_to(server->get_address(), false, &results));
  ASSERT_TRUE(root.run());
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(results[0]->ec, make_error_code(error_code_t::actor_not_linkable));
  // The context names the actor that refused, not the client that asked.
  EXPECT_EQ(results[0]->context, "server");
  EXPECT_EQ(client->get_state(), state_t::shut_down);
  // The outermost entry tells how the client was stopped; the next one records that its
  // initialization failed, here because the link was refused.
  EXPECT_EQ(client->get_shutdown_reason()->next->ec, make_error_code(shutdown_code_t::init_failure));
  server->get_resources()->release();
}

// A server's client map is keyed by address, so one client can hold only one entry. Unlike the
// refusal by a server shutting down, this one does not fail the client's initialization.
TEST(Link, SecondLinkFromOneClientIsRefusedWithAlreadyLinked) {
  root_t root;
  auto server = make(root, "server");
  ASSERT_TRUE(root.run());
  std::vector<extended_error_ptr_t> results;
  // Both callbacks are built and called on the spot for each plugin offered, and their own
  // identity check ignores the others. They share results, so the order of its entries is the
  // order of the answers.
  auto twice = [&, addr = server->get_address()](probe_actor_t& a, plugin::plugin_base_t& p) {
    links_to(addr, false, &results)(a, p);
    links_to(addr, false, &results)(a, p);
  };
  auto client = make(root, "client", twice);
  ASSERT_TRUE(root.run());
  // The first answer links; the second is refused, and the link stands.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]);
  ASSERT_TRUE(results[1]);
  EXPECT_EQ(results[1]->ec, make_error_code(error_code_t::already_linked));
  EXPECT_EQ(client->get_state(), state_t::operational);
  EXPECT_TRUE(root.finish());
  EXPECT_TRUE(root.context().errors.empty());
}

TEST(Link, OperationalOnlyLinkIsAnsweredWhenTheServerStarts) {
  root_t root;
  ASSERT_TRUE(root.run());
  // One held init resource keeps the server in initializing until release() is called, which gives
  // the test a window before the start.
  auto server = root.sup->create_actor<probe_actor_t>().timeout(timeout).name("server").hold_init_resources(1).finish();
  ASSERT_TRUE(root.run());
  ASSERT_EQ(server->get_state(), state_t::initializing);
  std::vector<extended_error_ptr_t> deferred, plain;
  auto waiting = make(root, "waiting", links_to(server->get_address(), true, &deferred));
  auto at_once = make(root, "at_once", links_to(server->get_address(), false, &plain));
  ASSERT_TRUE(root.run());
  // The plain link is answered while the server is still initializing; the operational-only link
  // is not, and its client cannot finish its own initialization. After the release the deferred
  // answer arrives and the waiting client becomes operational.
  EXPECT_EQ(plain.size(), 1u);
  EXPECT_TRUE(deferred.empty());
  EXPECT_EQ(waiting->get_state(), state_t::initializing);
  server->get_resources()->release();
  ASSERT_TRUE(root.run());
  EXPECT_EQ(deferred.size(), 1u);
  EXPECT_EQ(waiting->get_state(), state_t::operational);
}

TEST(Registry, PromiseIsAnsweredByALaterRegistration) {
  // The last argument gives the root a registry, which the assertion on its address confirms. The
  // root's time-out is 10 * 1000 = 10000, ten times that of the actors made here.
  root_t root(timeout * 10, supervisor_policy_t::fail_supervisor_init, true);
  ASSERT_TRUE(root.run());
  ASSERT_TRUE(root.sup->get_registry_address());
  address_ptr_t found;
  // Nobody holds the name yet, so the delayed discovery becomes a promise at the registry and the
  // client stays in initializing until the service registers.
  auto client = make(root, "client", discovers("net::coordinator", &found, true));
  ASSERT_TRUE(root.run());
  EXPECT_EQ(client->get_state(), state_t::initializing);
  auto service = make(root, "coordinator", registers("net::coordinator"));
  ASSERT_TRUE(root.run());
  EXPECT_EQ(service->get_state(), state_t::operational);
  EXPECT_EQ(client->get_state(), state_t::operational);
  EXPECT_EQ(found, service->get_address());
  // Discovery linked the client to the service: the service waits for it at shutdown.
  EXPECT_EQ(service->get_link_server()->clients.count(client->get_address().get()), 1u);
  EXPECT_TRUE(root.finish());
  EXPECT_TRUE(root.context().errors.empty());
}

TEST(Registry, ChildSupervisorInheritsItsParentsRegistry) {
  root_t root(timeout * 10, supervisor_policy_t::fail_supervisor_init, true);
  ASSERT_TRUE(root.run());
  // No registry address is passed to the builder, so the one compared below can only come from the
  // parent.
  auto child = root.sup->create_actor<test::supervisor_test_t>().timeout(timeout).finish();
  ASSERT_TRUE(root.run());
  ASSERT_TRUE(root.sup->get_registry_address());
  EXPECT_EQ(child->get_registry_address(), root.sup->get_registry_address());
  auto* registry = &root.sup->get_registry_address()->supervisor;
  EXPECT_EQ(registry, root.sup.get()); // the registry is a child of the root, on its locality
}

// The registry keeps the first holder of a name: the newcomer fails its initialization and the
// holder stays operational.
TEST(Registry, DuplicateNameFailsInitializationWithRegistrationFailed) {
  root_t root(timeout * 10, supervisor_policy_t::fail_supervisor_init, true);
  ASSERT_TRUE(root.run());
  auto first = make(root, "first", registers("fs::actor"));
  ASSERT_TRUE(root.run());
  auto second = make(root, "second", registers("fs::actor"));
  ASSERT_TRUE(root.run());
  EXPECT_EQ(first->get_state(), state_t::operational);
  EXPECT_EQ(second->get_state(), state_t::shut_down);
  // reason: requested by supervisor <- init failure <- registration failed <- already registered
  auto* r = second->get_shutdown_reason().get();
  // The whole chain is asserted first, since a failed EXPECT does not stop the test and the lines
  // below would then follow a null pointer. The contexts differ by level: the registration error
  // names the actor, its cause names the service.
  ASSERT_TRUE(r && r->next && r->next->next && r->next->next->next);
  EXPECT_EQ(r->next->ec, make_error_code(shutdown_code_t::init_failure));
  EXPECT_EQ(r->next->next->ec, make_error_code(error_code_t::registration_failed));
  EXPECT_EQ(r->next->next->context, "second");
  EXPECT_EQ(r->next->next->next->ec, make_error_code(error_code_t::service_already_registered));
  EXPECT_EQ(r->next->next->next->context, "fs::actor");
}

TEST(Registry, UnknownNameFailsDiscoveryAtOnce) {
  root_t root(timeout * 10, supervisor_policy_t::fail_supervisor_init, true);
  ASSERT_TRUE(root.run());
  address_ptr_t found;
  auto client = make(root, "client", discovers("hasher-1", &found, false));
  ASSERT_TRUE(root.run());
  EXPECT_EQ(client->get_state(), state_t::shut_down);
  // Two steps in, past the outer reason and the init failure, lies the discovery error, and its
  // own next is the registry's answer.
  auto cause = client->get_shutdown_reason()->next->next.get();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->ec, make_error_code(error_code_t::discovery_failed));
  EXPECT_EQ(cause->next->ec, make_error_code(error_code_t::service_not_registered));
  // message() puts the context before the text of the error code: "hasher-1", a space, then "the
  // requested service name is not registered".
  EXPECT_EQ(cause->next->message(), "hasher-1 the requested service name is not registered");
}

TEST(Registry, ShutdownCancelsAPendingPromise) {
  root_t root(timeout * 10, supervisor_policy_t::fail_supervisor_init, true);
  ASSERT_TRUE(root.run());
  address_ptr_t found;
  auto client = make(root, "client", discovers("net::db", &found, true));
  ASSERT_TRUE(root.run());
  ASSERT_EQ(client->get_state(), state_t::initializing);
  // The promise is still unanswered and no service will ever register, so the client can finish
  // only if its shutdown withdraws the promise. The address stays null and no error reaches the
  // context.
  client->do_shutdown();
  ASSERT_TRUE(root.run());
  EXPECT_EQ(client->get_state(), state_t::shut_down);
  EXPECT_FALSE(found);
  EXPECT_TRUE(root.finish());
  EXPECT_TRUE(root.context().errors.empty());
}

// A client shut down after its promise was answered but before the link to what it found is: the
// link's answer comes during the shutdown and must not resume the abandoned initialization (which
// would leave the client initialized, or holding handlers it subscribes once linked).
TEST(Registry, ShutdownWithTheLinkToADiscoveredServicePendingCompletes) {
  struct shutdown_case_t {
    const char* name;
    bool subscribes_once_linked;
  };
  const shutdown_case_t cases[] = {{"no handlers of its own", false}, {"handlers subscribed once linked", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_t root(timeout * 10, supervisor_policy_t::fail_supervisor_init, true);
    ASSERT_TRUE(root.run());
    // the service is registered but not started: an operational-only link waits for its start
    auto service = root.sup->create_actor<probe_actor_t>()
                       .timeout(timeout)
                       .name("service")
                       .hold_init_resources(1)
                       .on_configure(registers("net::hasher_proxy"))
                       .finish();
    ASSERT_TRUE(root.run());
    address_ptr_t found;
    // found is captured by reference and read when the callback runs, not when it is built. In the
    // second case the client therefore asks for a subscription at the discovered address, which
    // depends on the discovery having been answered.
    auto subscribe = [&](probe_actor_t&, plugin::starter_plugin_t& s) {
      if (c.subscribes_once_linked)
        s.subscribe_actor(&probe_actor_t::on_ping, found);
    };
    auto client = root.sup->create_actor<probe_actor_t>()
                      .timeout(timeout)
                      .name("client")
                      .on_configure(discovers("net::hasher_proxy", &found, true, true))
                      .subscribe(subscribe)
                      .finish();
    ASSERT_TRUE(root.run());
    // These two checks pin down the stage under test: the promise has been answered, as found is
    // set, yet the client is still initializing because its link waits for the service to start.
    ASSERT_EQ(found, service->get_address());
    ASSERT_EQ(client->get_state(), state_t::initializing);

    client->do_shutdown();
    ASSERT_TRUE(root.run());
    EXPECT_EQ(client->get_state(), state_t::shutting_down); // it waits for the link's answer
    // Releasing the resource lets the service start and answer the deferred link. The client then
    // completes its shutdown and must not remain in the service's client map.
    service->get_resources()->release();
    ASSERT_TRUE(root.run());
    EXPECT_EQ(client->get_state(), state_t::shut_down);
    EXPECT_EQ(service->get_link_server()->clients.count(client->get_address().get()), 0u);
    root.sup->advance(timeout * 10); // past the shutdown time-out: nothing is left to fail
    ASSERT_TRUE(root.run());
    EXPECT_TRUE(root.context().errors.empty());
    EXPECT_TRUE(root.finish());
  }
}

// The same across localities, as between the fs and network threads: the client of one
// locality discovers and links a service of another, whose answer crosses back late.
TEST(Registry, ShutdownWithALinkAcrossLocalitiesPendingCompletes) {
  root_t network(timeout * 10, supervisor_policy_t::fail_supervisor_init, true);
  ASSERT_TRUE(network.run());
  auto service = make(network, "service", registers("net::coordinator"));
  ASSERT_TRUE(network.run());
  // The second context makes fs independent of the network root; the registry address passed to
  // its builder is what connects the two.
  boost::intrusive_ptr<test::system_context_test_t> ctx{new test::system_context_test_t()};
  auto fs = ctx->create_supervisor<test::supervisor_test_t>()
                .timeout(timeout * 10)
                .registry_address(network.sup->get_registry_address())
                .finish();
  address_ptr_t found;
  auto client = fs->create_actor<probe_actor_t>()
                    .timeout(timeout)
                    .name("client")
                    .on_configure(discovers("net::coordinator", &found, true))
                    .finish();
  // step by step, so that the link request is still unanswered when the client is shut down
  auto link_requested = [&] { return service->get_link_server()->clients.count(client->get_address().get()) != 0; };
  // The order inside the loop matters. fs runs last, so the round in which it receives the address
  // ends before network can take the link request; with the calls swapped, network could answer it
  // in the same round. The limit of 100 ends the loop if discovery never succeeds.
  for (int i = 0; i < 100 && !found; ++i) {
    network.sup->process();
    fs->process();
  }
  ASSERT_TRUE(found);
  ASSERT_TRUE(test::run({fs.get()})); // the link request waits in the network's inbound queue
  ASSERT_FALSE(link_requested());
  ASSERT_EQ(client->get_state(), state_t::initializing);
  client->do_shutdown();
  ASSERT_TRUE(test::run({fs.get()}));
  EXPECT_EQ(client->get_state(), state_t::shutting_down);

  // Only now does network run again: it takes the link request, and its answer lets the client
  // complete the shutdown.
  ASSERT_TRUE(test::run({fs.get(), network.sup.get()}));
  EXPECT_EQ(client->get_state(), state_t::shut_down);
  EXPECT_FALSE(link_requested()); // the unlink notice followed the answer
  fs->advance(timeout * 10);
  ASSERT_TRUE(test::run({fs.get(), network.sup.get()}));
  EXPECT_TRUE(ctx->errors.empty());
  fs->do_shutdown();
  ASSERT_TRUE(test::run({fs.get(), network.sup.get()}));
  EXPECT_EQ(fs->get_state(), state_t::shut_down);
  EXPECT_TRUE(fs->get_subscription_map().empty());
}

TEST(Registry, OneRegistrationAnswersEveryPromiseInArrivalOrder) {
  root_t root(timeout * 10, supervisor_policy_t::fail_supervisor_init, true);
  ASSERT_TRUE(root.run());
  address_ptr_t first_found, second_found;
  auto first = make(root, "first", discovers("fs::scanner", &first_found, true));
  auto second = make(root, "second", discovers("fs::scanner", &second_found, true));
  ASSERT_TRUE(root.run());
  // The registry is one of the root's child actors, so it is found by type among them. The cast of
  // nullptr only gives the variable its type.
  auto* registry = static_cast<registry_t*>(nullptr);
  for (auto* a : root.sup->get_alive_actors())
    if (auto* r = dynamic_cast<registry_t*>(a))
      registry = r;
  ASSERT_NE(registry, nullptr);
  // Two promises for the same name are kept as separate entries, with the earlier request in
  // front. The single registration below must empty the list and give both clients the same
  // address.
  ASSERT_EQ(registry->pending_promises.size(), 2u);
  EXPECT_EQ(registry->pending_promises.front()->payload.origin, first->get_address());
  auto scanner = make(root, "scanner", registers("fs::scanner"));
  ASSERT_TRUE(root.run());
  EXPECT_TRUE(registry->pending_promises.empty());
  EXPECT_EQ(first_found, scanner->get_address());
  EXPECT_EQ(second_found, scanner->get_address());
  EXPECT_EQ(first->get_state(), state_t::operational);
  EXPECT_EQ(second->get_state(), state_t::operational);

  // Deregistration by name leaves the address entry in place.
  registry->send<payload::deregistration_service_t>(registry->get_address(), std::string("fs::scanner"));
  // A name that nobody registered is sent as well, to show that the registry carries on after it.
  registry->send<payload::deregistration_service_t>(registry->get_address(), std::string("unknown"));
  ASSERT_TRUE(root.run());
  EXPECT_EQ(registry->services.count("fs::scanner"), 0u);
  ASSERT_EQ(registry->names_by_address.count(scanner->get_address().get()), 1u);
  // operator[] would insert an empty entry for a missing address and make this check pass by
  // itself, so the count is asserted first.
  EXPECT_TRUE(registry->names_by_address[scanner->get_address().get()].names.empty());
}

// An actor of another locality shut down while its registration is on its way to the registry,
// as a file actor stopped by a failure and respawned by its spawner: the name it was taking is
// given back once the registry answers, so the successor can register it; a name the registry
// refused stays with whoever holds it.
TEST(Registry, ShutdownBeforeTheRegistrationIsAnsweredGivesTheNameBack) {
  struct case_t {
    const char* what;
    bool held_by_another;
  };
  const case_t cases[] = {{"registered, then deregistered", false}, {"refused: the holder keeps it", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root_t network(timeout * 10, supervisor_policy_t::fail_supervisor_init, true);
    ASSERT_TRUE(network.run());
    registry_t* registry = nullptr;
    for (auto* a : network.sup->get_alive_actors())
      if (auto* r = dynamic_cast<registry_t*>(a))
        registry = r;
    ASSERT_NE(registry, nullptr);
    boost::intrusive_ptr<probe_actor_t> holder;
    // In the second case the name is taken before fs exists, so the registration that first sends
    // is bound to be refused.
    if (c.held_by_another) {
      holder = make(network, "holder", registers("fs::actor"));
      ASSERT_TRUE(network.run());
      ASSERT_EQ(holder->get_state(), state_t::operational);
    }
    boost::intrusive_ptr<test::system_context_test_t> ctx{new test::system_context_test_t()};
    auto fs = ctx->create_supervisor<test::supervisor_test_t>()
                  .timeout(timeout * 10)
                  .registry_address(network.sup->get_registry_address())
                  .policy(supervisor_policy_t::shutdown_failed_child)
                  .finish();
    ASSERT_TRUE(test::run({fs.get(), network.sup.get()}));
    ASSERT_EQ(fs->get_state(), state_t::operational);
    auto make_fs = [&](const char* name) {
      return fs->create_actor<probe_actor_t>().timeout(timeout).name(name).on_configure(registers("fs::actor")).finish();
    };
    auto first = make_fs("first");
    auto* plugin = static_cast<plugin::registry_plugin_t*>(first->get_plugin(plugin::registry_plugin_t::class_identity()));
    ASSERT_NE(plugin, nullptr);
    // Reads the plugin's own record of the name: registering means that the request has gone out
    // and the answer has not come back.
    auto asked = [&] {
      auto it = plugin->names.find("fs::actor");
      return it != plugin->names.end() &&
             it->second.state == plugin::registry_plugin_t::name_state_t::state_t::registering;
    };
    // step by step, so that the registration waits in the network's inbound queue
    for (int i = 0; i < 100; ++i) {
      // fs runs first and the loop ends as soon as the request is out, before network gets a turn
      // to receive it. In earlier rounds network does run, so exchanges that precede the
      // registration can complete.
      fs->process();
      if (asked())
        break;
      network.sup->process();
    }
    ASSERT_TRUE(asked());
    ASSERT_TRUE(test::run({fs.get()}));
    // With no holder, a count of 0 proves that the registry has not yet handled the registration.
    // With one, the single entry is the holder's.
    ASSERT_EQ(registry->services.count("fs::actor"), c.held_by_another ? 1u : 0u);
    first->do_shutdown();
    ASSERT_TRUE(test::run({fs.get()}));
    EXPECT_EQ(first->get_state(), state_t::shutting_down); // it waits for the registry's answer

    // The registry now handles the late request. A free name is registered and then given back,
    // leaving a count of 0; a held name is refused, and the shutdown of first must not remove the
    // holder's entry.
    ASSERT_TRUE(test::run({fs.get(), network.sup.get()}));
    EXPECT_EQ(first->get_state(), state_t::shut_down);
    if (c.held_by_another) {
      ASSERT_EQ(registry->services.count("fs::actor"), 1u);
      EXPECT_EQ(registry->services["fs::actor"], holder->get_address());
    } else {
      EXPECT_EQ(registry->services.count("fs::actor"), 0u);
      // A successor under the same supervisor takes the name, which would be refused if the entry
      // of first had been left behind.
      auto second = make_fs("second");
      ASSERT_TRUE(test::run({fs.get(), network.sup.get()}));
      EXPECT_EQ(second->get_state(), state_t::operational);
      ASSERT_EQ(registry->services.count("fs::actor"), 1u);
      EXPECT_EQ(registry->services["fs::actor"], second->get_address());
    }
    fs->advance(timeout * 10); // past every time-out: nothing is left to fail
    ASSERT_TRUE(test::run({fs.get(), network.sup.get()}));
    EXPECT_TRUE(ctx->errors.empty());
    // fs goes down while network still runs, because its actors depend on the registry that lives
    // there.
    fs->do_shutdown();
    ASSERT_TRUE(test::run({fs.get(), network.sup.get()}));
    EXPECT_EQ(fs->get_state(), state_t::shut_down);
    EXPECT_TRUE(network.finish());
  }
}

TEST(Link, DeferredClientOfAServerThatNeverStartedLeavesByItsNotify) {
  root_t root;
  ASSERT_TRUE(root.run());
  auto server = root.sup->create_actor<probe_actor_t>().timeout(timeout).name("server").hold_init_resources(1).finish();
  ASSERT_TRUE(root.run());
  std::vector<extended_error_ptr_t> results;
  auto client = make(root, "client", links_to(server->get_address(), true, &results));
  ASSERT_TRUE(root.run());
  // A deferred client is entered in the map before its link is answered, so it can hold up the
  // server's shutdown.
  ASSERT_EQ(server->get_link_server()->clients.size(), 1u);
  // The server goes down before it started: no unlink request goes to the deferred client ...
  server->do_shutdown();
  // Releasing the init resource leaves the client as the only thing that the server still waits
  // for.
  server->get_resources()->release();
  ASSERT_TRUE(root.run());
  EXPECT_EQ(server->get_state(), state_t::shutting_down);
  EXPECT_FALSE(server->get_link_server()->clients.begin()->second.unlink_request);
  // ... it leaves when the client lets go.
  client->do_shutdown();
  ASSERT_TRUE(root.run());
  EXPECT_EQ(client->get_state(), state_t::shut_down);
  EXPECT_EQ(server->get_state(), state_t::shut_down);
  // The link callback is not called at all: the abandoned link yields neither a success nor an
  // error entry.
  EXPECT_TRUE(results.empty());
}

} // namespace
} // namespace trellis_test
