// Actors and supervisors through their states: plugins, children, policies, shutdown.

#include "trellis/support/probe.h"

#include <gtest/gtest.h>

namespace trellis_test {
namespace {

// Serves both as the actors' timeout and as the step by which tests advance the clock, so one step
// reaches exactly such a deadline.
constexpr duration_t timeout{1000};

TEST(Lifecycle, ChildGoesThroughEveryState) {
  root_t root;
  // Building an actor leaves it initializing; only run(), which works through the queued messages,
  // takes it to operational.
  EXPECT_EQ(root.sup->get_state(), state_t::initializing);
  ASSERT_TRUE(root.run());
  EXPECT_EQ(root.sup->get_state(), state_t::operational);

  auto child = root.sup->create_actor<probe_actor_t>().timeout(timeout).name("child").finish();
  EXPECT_EQ(child->get_state(), state_t::initializing);
  ASSERT_TRUE(root.run());
  EXPECT_EQ(child->get_state(), state_t::operational);

  // A held resource keeps the shutdown open.
  child->get_resources()->acquire();
  child->do_shutdown();
  // run() returns true although the shutdown is not complete: a held resource leaves no message to
  // process, it only keeps the state from moving on.
  ASSERT_TRUE(root.run());
  EXPECT_EQ(child->get_state(), state_t::shutting_down);
  // Returns false as the last unit goes; the shutdown resumes by itself, and the next run()
  // completes it.
  EXPECT_FALSE(child->get_resources()->release());
  ASSERT_TRUE(root.run());
  EXPECT_EQ(child->get_state(), state_t::shut_down);
  // The child's own request passes through its supervisor, which adds the outer link. The
  // innermost link keeps the original reason with the child's name as context.
  EXPECT_EQ(child->get_shutdown_reason()->ec, make_error_code(shutdown_code_t::requested_by_supervisor));
  EXPECT_EQ(child->get_shutdown_reason()->root()->ec, make_error_code(shutdown_code_t::normal_shutdown));
  EXPECT_EQ(child->get_shutdown_reason()->root()->context, "child");
  EXPECT_EQ(root.sup->get_alive_actors().count(child.get()), 0u);

  EXPECT_TRUE(root.finish());
  // After a full shutdown no bookkeeping may remain: an entry left here would be a subscription
  // never undone, a request never answered or a timer never cancelled.
  EXPECT_TRUE(root.sup->get_subscription_map().empty());
  EXPECT_TRUE(root.sup->get_request_map().empty());
  EXPECT_FALSE(root.sup->has_reply_handlers());
  EXPECT_EQ(root.sup->armed_timers(), 0u);
}

TEST(Resources, ReleaseBelowZeroIsAssertedInDebugBuilds) {
  root_t root;
  auto child = root.sup->create_actor<probe_actor_t>().timeout(timeout).name("r").finish();
  ASSERT_TRUE(root.run());
  // Units are counted per resource id: after this call id 2 stands at 1, while id 7, never
  // acquired, reads 0.
  child->get_resources()->acquire(2);
  EXPECT_EQ(child->get_resources()->get(2), 1);
  EXPECT_EQ(child->get_resources()->get(7), 0);
  EXPECT_FALSE(child->get_resources()->release(2));
  // In debug builds the second release runs in a child process that is expected to die, so the
  // count in this process stays at zero. In other builds the macro just runs the statement.
  EXPECT_DEBUG_DEATH(child->get_resources()->release(2), "");
}

TEST(Lifecycle, DefaultIdentityNamesKindAndAddress) {
  root_t root;
  auto child = root.sup->create_actor<probe_actor_t>().timeout(timeout).finish();
  ASSERT_TRUE(root.run());
  // rfind with position 0 matches only at the start, so the result is 0 when the text begins with
  // this prefix. The address after it changes from run to run.
  EXPECT_EQ(child->get_identity().rfind("actor 0x", 0), 0u) << child->get_identity();
  EXPECT_EQ(root.sup->get_identity().rfind("supervisor 0x", 0), 0u) << root.sup->get_identity();
  auto named = root.sup->create_actor<probe_actor_t>().timeout(timeout).name("governor").finish();
  // A given name replaces the default and is available right after finish(), before any run().
  EXPECT_EQ(named->get_identity(), "governor");
}

TEST(Lifecycle, ChildWithTwoHandlersInitializesOnlyAfterBothConfirmations) {
  // Two roots with separate contexts act as two localities. Each is run by hand, so the test
  // decides when a message to the other side is handled.
  root_t local;
  root_t remote;
  ASSERT_TRUE(test::run({local.sup.get(), remote.sup.get()}));
  auto far = remote.sup->create_actor<probe_actor_t>().timeout(timeout).name("far").finish();
  ASSERT_TRUE(remote.run());
  auto far_address = far->get_address();
  auto child = local.sup->create_actor<probe_actor_t>()
                   .timeout(timeout)
                   .name("child")
                   .subscribe([far_address](probe_actor_t&, plugin::starter_plugin_t& s) {
                     s.subscribe_actor(&probe_actor_t::on_ping);
                     // Subscribes to an address owned by the other root, so the confirmation has
                     // to make a round trip through remote.
                     s.subscribe_actor(&probe_actor_t::on_pong, far_address);
                   })
                   .finish();
  ASSERT_TRUE(local.run());
  // The local confirmation is in; the one from the other locality is not.
  EXPECT_EQ(child->get_state(), state_t::initializing);
  auto* starter = static_cast<plugin::starter_plugin_t*>(child->get_plugin(plugin::starter_plugin_t::class_identity()));
  ASSERT_NE(starter, nullptr);
  // Two handlers were subscribed and one is confirmed, so one entry is left.
  EXPECT_EQ(starter->pending_confirmations.size(), 1u);
  // The remote side handles the subscription and replies, but the child sees the reply only when
  // its own root runs again.
  ASSERT_TRUE(remote.run());
  EXPECT_EQ(child->get_state(), state_t::initializing);
  ASSERT_TRUE(local.run());
  EXPECT_EQ(child->get_state(), state_t::operational);

  local.sup->do_shutdown();
  remote.sup->do_shutdown();
  // The roots are run together, since the child is still subscribed at an address of the other
  // locality when both begin to stop.
  ASSERT_TRUE(test::run({local.sup.get(), remote.sup.get()}));
  EXPECT_EQ(local.sup->get_state(), state_t::shut_down);
  EXPECT_EQ(remote.sup->get_state(), state_t::shut_down);
}

TEST(Lifecycle, RootShutdownWaitsForEveryChild) {
  root_t root;
  auto a = root.sup->create_actor<probe_actor_t>().timeout(timeout).name("a").finish();
  auto b = root.sup->create_actor<probe_actor_t>().timeout(timeout).name("b").finish();
  ASSERT_TRUE(root.run());
  // Only b holds a resource, so a can finish while b, and through it the root, has to wait.
  b->get_resources()->acquire();
  root.sup->do_shutdown();
  ASSERT_TRUE(root.run());
  EXPECT_EQ(a->get_state(), state_t::shut_down);
  EXPECT_EQ(b->get_state(), state_t::shutting_down);
  EXPECT_EQ(root.sup->get_state(), state_t::shutting_down);
  b->get_resources()->release();
  ASSERT_TRUE(root.run());
  EXPECT_EQ(root.sup->get_state(), state_t::shut_down);
  // Nothing stands above a root, so its reason is the plain normal shutdown, without the
  // "requested by supervisor" link that a child gets.
  EXPECT_EQ(root.sup->get_shutdown_reason()->ec, make_error_code(shutdown_code_t::normal_shutdown));
  EXPECT_TRUE(root.sup->get_subscription_map().empty());
}

TEST(Lifecycle, ShutdownFlagStopsTheRootWithNormalShutdown) {
  std::atomic_bool flag{false};
  boost::intrusive_ptr<test::system_context_test_t> ctx(new test::system_context_test_t());
  auto sup = ctx->create_supervisor<test::supervisor_test_t>()
                 .timeout(timeout)
                 .shutdown_flag(flag, duration_t{50'000})
                 .finish();
  ASSERT_TRUE(test::run({sup.get()}));
  EXPECT_EQ(sup->get_state(), state_t::operational);
  // Every advance of 50,000 lets the flag poll expire once with the flag still false. The poll has
  // to arm itself again, and one armed timer after each round shows that it neither stops nor
  // piles up.
  for (int i = 0; i < 3; ++i) {
    sup->advance(duration_t{50'000});
    ASSERT_TRUE(test::run({sup.get()}));
    EXPECT_EQ(sup->armed_timers(), 1u);
  }
  // Setting the flag does nothing by itself; the supervisor notices it at its next poll, which the
  // advance below brings on.
  flag = true;
  sup->advance(duration_t{50'000});
  ASSERT_TRUE(test::run({sup.get()}));
  EXPECT_EQ(sup->get_state(), state_t::shut_down);
  EXPECT_EQ(sup->get_shutdown_reason()->message(), sup->get_identity() + " normal shutdown");
  EXPECT_EQ(sup->armed_timers(), 0u);
}

// One supervisor policy to test, with the name that is printed when its round fails.
struct failing_child_case_t {
  const char* name;
  supervisor_policy_t policy;
};

// A child that never finishes initializing, created while its supervisor initializes.
boost::intrusive_ptr<launcher_sup_t> launch_failing(root_t& root, supervisor_policy_t policy,
                                                    boost::intrusive_ptr<probe_actor_t>& child) {
  // The launcher gets 5000 and its child 1000, so the child's initialize request expires first and
  // the launcher still has time to react by its policy.
  auto sup = root.sup->create_actor<launcher_sup_t>()
                 .timeout(duration_t{5000})
                 .policy(policy)
                 .launch([&child](launcher_sup_t& s) {
                   // The held resource keeps the child from finishing its initialization. Nothing
                   // in the actor gives it back, so the test has to release it later.
                   child = s.create_actor<probe_actor_t>().timeout(timeout).name("child").hold_init_resources(1).finish();
                 })
                 .finish();
  // A fixed name instead of one with an address lets the tests compare error contexts. It is set
  // before the failure, so the errors carry it.
  sup->get_address_maker()->set_identity("launcher", false);
  // By the end of this run the launch callback has filled in child; it is null before that.
  EXPECT_TRUE(root.run());
  EXPECT_EQ(sup->get_state(), state_t::initializing);
  EXPECT_EQ(child->get_state(), state_t::initializing);
  root.sup->advance(timeout); // the child's initialize request times out
  EXPECT_TRUE(root.run());
  return sup;
}

// The failure climbs one level at a time: the child's time-out fails the launcher's
// initialization, and the root then shuts the launcher down but stays up itself.
TEST(ChildManager, ChildInitFailureUnderFailSupervisorInitEscalates) {
  root_t root;
  ASSERT_TRUE(root.run());
  boost::intrusive_ptr<probe_actor_t> child;
  auto sup = launch_failing(root, supervisor_policy_t::fail_supervisor_init, child);
  EXPECT_EQ(child->get_state(), state_t::shutting_down); // it still holds its resource
  // The launcher cannot finish its shutdown before its child does, so without this release both
  // would stay shutting down.
  child->get_resources()->release();
  ASSERT_TRUE(root.run());
  // The launcher's own initialize request was answered with failure escalation; the root shut it
  // down with "actor shutdown due to init failure" whose cause is that answer.
  EXPECT_EQ(sup->get_state(), state_t::shut_down);
  ASSERT_TRUE(sup->get_shutdown_reason());
  // The chain is checked link by link from the outside: requested by supervisor, init failure,
  // failure escalation, and at its end the time-out. The assertions on next stop the test before a
  // null link is followed.
  auto* reason = sup->get_shutdown_reason().get();
  EXPECT_EQ(reason->ec, make_error_code(shutdown_code_t::requested_by_supervisor));
  ASSERT_TRUE(reason->next);
  EXPECT_EQ(reason->next->ec, make_error_code(shutdown_code_t::init_failure));
  ASSERT_TRUE(reason->next->next);
  EXPECT_EQ(reason->next->next->ec, make_error_code(error_code_t::failure_escalation));
  EXPECT_EQ(reason->next->next->context, "launcher");
  auto root_cause = reason->root();
  EXPECT_EQ(root_cause->ec, make_error_code(error_code_t::request_timeout));
  // The context is the launcher and not the child, because the launcher made the request that
  // timed out.
  EXPECT_EQ(root_cause->context, "launcher");
  EXPECT_EQ(child->get_state(), state_t::shut_down);
  // on_child_init() is called once for the child, with the time-out itself as its error.
  ASSERT_EQ(sup->child_inits.size(), 1u);
  EXPECT_EQ(sup->child_inits[0].second->ec, make_error_code(error_code_t::request_timeout));
  // The root was operational before the launcher was created, so the failed initialization of this
  // later child does not bring it down.
  EXPECT_EQ(root.sup->get_state(), state_t::operational);
}

// Here the policy acts on the child first. The launcher goes down as well, but later and for
// another reason than under fail_supervisor_init.
TEST(ChildManager, ChildInitFailureUnderShutdownFailedChildStopsTheChild) {
  root_t root;
  ASSERT_TRUE(root.run());
  boost::intrusive_ptr<probe_actor_t> child;
  auto sup = launch_failing(root, supervisor_policy_t::shutdown_failed_child, child);
  // The child is shut down with reason 4 whose cause is the time-out ...
  EXPECT_EQ(child->get_state(), state_t::shutting_down); // it still holds its resource
  // The reason is already set while the child is still shutting down, so it can be checked before
  // the resource is released.
  ASSERT_TRUE(child->get_shutdown_reason());
  EXPECT_EQ(child->get_shutdown_reason()->ec, make_error_code(shutdown_code_t::requested_by_supervisor));
  ASSERT_TRUE(child->get_shutdown_reason()->next);
  EXPECT_EQ(child->get_shutdown_reason()->next->ec, make_error_code(shutdown_code_t::init_failure));
  EXPECT_EQ(child->get_shutdown_reason()->root()->ec, make_error_code(error_code_t::request_timeout));
  child->get_resources()->release();
  ASSERT_TRUE(root.run());
  EXPECT_EQ(child->get_state(), state_t::shut_down);
  // ... and a child gone before it was started shuts the supervisor down by policy.
  EXPECT_EQ(sup->get_state(), state_t::shut_down);
  // The left operand is tested first, so next is not read through a null reason.
  ASSERT_TRUE(sup->get_shutdown_reason() && sup->get_shutdown_reason()->next);
  EXPECT_EQ(sup->get_shutdown_reason()->next->ec, make_error_code(shutdown_code_t::child_shutdown_policy));
  EXPECT_EQ(root.sup->get_state(), state_t::operational);
}

// A root has no supervisor to shut it down after a failed initialization, so it must do that
// itself, under either policy.
TEST(ChildManager, RootWhoseOwnInitFailsShutsItselfDown) {
  failing_child_case_t cases[] = {
      {"fail supervisor init", supervisor_policy_t::fail_supervisor_init},
      {"shutdown failed child", supervisor_policy_t::shutdown_failed_child},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::intrusive_ptr<test::system_context_test_t> ctx(new test::system_context_test_t());
    boost::intrusive_ptr<probe_actor_t> child;
    auto sup = ctx->create_supervisor<launcher_sup_t>()
                   .timeout(timeout)
                   .policy(c.policy)
                   .launch([&child](launcher_sup_t& s) {
                     // The time-outs are the reverse of launch_failing(): the child has 5000 and
                     // the root 1000, so the root's own request expires while the child is still
                     // initializing.
                     child = s.create_actor<probe_actor_t>().timeout(duration_t{5000}).name("child")
                                 .hold_init_resources(1).finish();
                   })
                   .finish();
    ASSERT_TRUE(test::run({sup.get()}));
    sup->advance(timeout); // the root's own initialize request times out first
    // Released before the next run, so the child can complete its shutdown and does not keep the
    // root waiting for it.
    child->get_resources()->release();
    ASSERT_TRUE(test::run({sup.get()}));
    EXPECT_EQ(sup->get_state(), state_t::shut_down);
    ASSERT_TRUE(sup->get_shutdown_reason());
    // The policy shows in the shape of the reason: fail_supervisor_init gives the time-out
    // directly, the other wraps it in an init failure whose cause is the time-out.
    if (c.policy == supervisor_policy_t::fail_supervisor_init) {
      EXPECT_EQ(sup->get_shutdown_reason()->ec, make_error_code(error_code_t::request_timeout));
    } else {
      EXPECT_EQ(sup->get_shutdown_reason()->ec, make_error_code(shutdown_code_t::init_failure));
      ASSERT_TRUE(sup->get_shutdown_reason()->next);
      EXPECT_EQ(sup->get_shutdown_reason()->next->ec, make_error_code(error_code_t::request_timeout));
    }
    EXPECT_TRUE(sup->get_subscription_map().empty());
  }
}

TEST(ChildManager, SecondShutdownTriggerSendsNoSecondRequest) {
  root_t root;
  auto child = root.sup->create_actor<probe_actor_t>().timeout(timeout).name("c").finish();
  ASSERT_TRUE(root.run());
  // Keeps the child in shutting_down, so the shutdown request sent to it is still unanswered when
  // the second trigger comes.
  child->get_resources()->acquire();
  child->do_shutdown();
  ASSERT_TRUE(root.run());
  // A baseline rather than a fixed number: what counts is that the second trigger adds no entry.
  auto pending = root.sup->get_request_map().size();
  // Sends the trigger message straight to the supervisor instead of calling do_shutdown(), so it
  // arrives whatever state the child is in.
  root.sup->send<payload::shutdown_trigger_t>(root.sup->get_address(), child->get_address(),
                                              make_error("x", shutdown_code_t::normal_shutdown));
  ASSERT_TRUE(root.run());
  EXPECT_EQ(root.sup->get_request_map().size(), pending);
  // Lets the pending shutdown complete before the fixture is destroyed.
  child->get_resources()->release();
  ASSERT_TRUE(root.run());
}

TEST(ChildManager, SynchronizedStartStartsChildrenWithTheSupervisor) {
  root_t root;
  ASSERT_TRUE(root.run());
  std::vector<boost::intrusive_ptr<probe_actor_t>> children;
  // The children are created while their supervisor initializes, and synchronize_start() ties
  // their start to its own. One run must bring all of them to operational, with none left waiting
  // for the start.
  auto sup = root.sup->create_actor<launcher_sup_t>()
                 .timeout(timeout)
                 .synchronize_start()
                 .launch([&children](launcher_sup_t& s) {
                   for (auto name : {"x", "y"})
                     children.push_back(s.create_actor<probe_actor_t>().timeout(timeout).name(name).finish());
                 })
                 .finish();
  ASSERT_TRUE(root.run());
  EXPECT_EQ(sup->get_state(), state_t::operational);
  for (auto& c : children)
    EXPECT_EQ(c->get_state(), state_t::operational);
}

TEST(ChildManager, EscalatingChildTakesItsSupervisorDown) {
  root_t root;
  ASSERT_TRUE(root.run());
  boost::intrusive_ptr<probe_actor_t> child;
  auto sup = root.sup->create_actor<launcher_sup_t>()
                 .timeout(timeout)
                 .launch([&child](launcher_sup_t& s) {
                   // escalate_failure() makes this child's abnormal end a failure of its
                   // supervisor; the policy is left at its default.
                   child = s.create_actor<probe_actor_t>().timeout(timeout).name("c").escalate_failure().finish();
                 })
                 .finish();
  ASSERT_TRUE(root.run());
  // An explicit error as the reason makes this a failure; without an argument it would be a normal
  // shutdown, as for the second child below.
  child->do_shutdown(make_error("c", error_code_t::registration_failed));
  ASSERT_TRUE(root.run());
  EXPECT_EQ(sup->get_state(), state_t::shut_down);
  ASSERT_TRUE(sup->get_shutdown_reason());
  auto* r = sup->get_shutdown_reason().get();
  // The test does not fix how many links lie above the escalation, so it walks down to the first
  // one. If there is none, r ends as null and the assertion below fails.
  while (r && r->ec != make_error_code(error_code_t::failure_escalation))
    r = r->next.get();
  ASSERT_NE(r, nullptr);
  // The original error must survive as the innermost cause, however many links the supervisors add
  // around it.
  EXPECT_EQ(r->root()->ec, make_error_code(error_code_t::registration_failed));

  // A normal shutdown does not escalate.
  auto calm = root.sup->create_actor<probe_actor_t>().timeout(timeout).name("calm").escalate_failure().finish();
  ASSERT_TRUE(root.run());
  // This child sits directly under the root, so if a normal shutdown did escalate, the root itself
  // would leave the operational state.
  calm->do_shutdown();
  ASSERT_TRUE(root.run());
  EXPECT_EQ(root.sup->get_state(), state_t::operational);
}

} // namespace
} // namespace trellis_test
