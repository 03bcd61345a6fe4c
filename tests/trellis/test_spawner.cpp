// Spawners: restartable children by policy, period and attempt limit.

#include "trellis/support/probe.h"

#include <gtest/gtest.h>

namespace trellis_test {
namespace {

constexpr duration_t timeout{1000};
// Tests reach both sides of this value: a child that ends sooner after its start waits for the
// restart, one that lived for twice as long is replaced at once.
constexpr duration_t period{10'000};

// calls counts the runs of the factory, which makes it the number of starts, and last points to
// the newest child. fail() and stop() act on that child and then run the root, so an immediate
// restart has already happened when they return.
struct spawned_t {
  root_t root;
  int calls = 0;
  boost::intrusive_ptr<probe_actor_t> last;

  // A max_attempts of 0 sets no limit: the first test gets three starts with it.
  void spawn(restart_policy_t policy, std::uint32_t max_attempts = 0, bool escalate = false) {
    root.sup->spawn([this](supervisor_t& s, const address_ptr_t& addr) -> actor_ptr_t {
          ++calls;
          // The child is given the spawner's address, which ties its end back to the spawner that
          // decides on the restart.
          last = s.create_actor<probe_actor_t>().timeout(timeout).name("spawned").spawner_address(addr).finish();
          return last;
        })
        .restart_period(period)
        .restart_policy(policy)
        .max_attempts(max_attempts)
        .escalate_failure(escalate);
    EXPECT_TRUE(root.run());
  }
  void fail() {
    // The reason passed here is what makes the shutdown a failure. stop() passes none and counts
    // as a normal end.
    last->do_shutdown(make_error("spawned", error_code_t::registration_failed));
    EXPECT_TRUE(root.run());
  }
  void stop() {
    last->do_shutdown();
    EXPECT_TRUE(root.run());
  }
};

TEST(Spawner, AfterFailureRestartsOnlyFailedChildren) {
  spawned_t s;
  ASSERT_TRUE(s.root.run());
  s.spawn(restart_policy_t::after_failure);
  ASSERT_EQ(s.calls, 1);
  EXPECT_EQ(s.last->get_state(), state_t::operational);
  // Failed soon after its start: restarted after a full period.
  s.fail();
  EXPECT_EQ(s.calls, 1);
  // One unit short of the period must not restart the child. The single unit added below completes
  // it.
  s.root.sup->advance(period - duration_t{1});
  ASSERT_TRUE(s.root.run());
  EXPECT_EQ(s.calls, 1);
  s.root.sup->advance(duration_t{1});
  ASSERT_TRUE(s.root.run());
  EXPECT_EQ(s.calls, 2);
  // Failed after living longer than the period: restarted at once.
  s.root.sup->advance(period * 2);
  // No time passes after this failure. The child had outlived the period, so the third start
  // happens within the run inside fail().
  s.fail();
  EXPECT_EQ(s.calls, 3);
  // A normal shutdown ends the spawner.
  s.stop();
  s.root.sup->advance(period * 2);
  ASSERT_TRUE(s.root.run());
  EXPECT_EQ(s.calls, 3);
  EXPECT_EQ(s.root.sup->get_state(), state_t::operational);
}

TEST(Spawner, AttemptLimitStopsRestartsOrEscalates) {
  for (bool escalate : {false, true}) {
    SCOPED_TRACE(escalate ? "escalating" : "quiet");
    spawned_t s;
    ASSERT_TRUE(s.root.run());
    // The limit counts the first start as well: 2 allows the original child and one restart. Under
    // the always policy even a normal stop uses one up.
    s.spawn(restart_policy_t::always, 2, escalate);
    s.root.sup->advance(period * 2);
    s.stop();
    EXPECT_EQ(s.calls, 2);
    s.root.sup->advance(period * 2);
    // The second child fails with no attempts left. The quiet spawner just gives up, while the
    // escalating one takes its supervisor down with failure_escalation as the reason.
    s.fail();
    s.root.sup->advance(period * 2);
    ASSERT_TRUE(s.root.run());
    EXPECT_EQ(s.calls, 2);
    if (escalate) {
      EXPECT_EQ(s.root.sup->get_state(), state_t::shut_down);
      ASSERT_TRUE(s.root.sup->get_shutdown_reason());
      EXPECT_EQ(s.root.sup->get_shutdown_reason()->ec, make_error_code(error_code_t::failure_escalation));
    } else {
      EXPECT_EQ(s.root.sup->get_state(), state_t::operational);
    }
  }
}

TEST(Spawner, NeverPolicyRunsTheChildOnce) {
  spawned_t s;
  ASSERT_TRUE(s.root.run());
  s.spawn(restart_policy_t::never);
  // The child outlives the period before it fails, so only the policy can be what prevents a
  // restart.
  s.root.sup->advance(period * 2);
  s.fail();
  s.root.sup->advance(period * 2);
  ASSERT_TRUE(s.root.run());
  EXPECT_EQ(s.calls, 1);
}

TEST(Spawner, ShutdownCancelsAPendingRestart) {
  spawned_t s;
  ASSERT_TRUE(s.root.run());
  s.spawn(restart_policy_t::after_failure);
  s.fail(); // restart waits for the period
  // The one armed timer is the waiting restart. Shutdown has to disarm it, or the factory could
  // run under a supervisor that is already ending.
  EXPECT_EQ(s.root.sup->armed_timers(), 1u);
  EXPECT_TRUE(s.root.finish());
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.root.sup->armed_timers(), 0u);
}

TEST(Spawner, ThrowingFactoryUnderAfterFailureRetriesAfterThePeriod) {
  root_t root;
  ASSERT_TRUE(root.run());
  int calls = 0;
  boost::intrusive_ptr<probe_actor_t> child;
  root.sup->spawn([&](supervisor_t& s, const address_ptr_t& addr) -> actor_ptr_t {
        // The first call throws before any child exists, the second succeeds. The spawner treats
        // the exception like an early failure and waits a full period.
        if (++calls == 1)
          throw std::runtime_error("not yet");
        child = s.create_actor<probe_actor_t>().timeout(timeout).spawner_address(addr).finish();
        return child;
      })
      .restart_period(period)
      .restart_policy(restart_policy_t::after_failure)
      .spawn();
  ASSERT_TRUE(root.run());
  EXPECT_EQ(calls, 1);
  root.sup->advance(period);
  ASSERT_TRUE(root.run());
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->get_state(), state_t::operational);
}

} // namespace
} // namespace trellis_test
