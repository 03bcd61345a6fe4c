// Two localities on the test back end: handler calls and external subscriptions.

#include "trellis/support/probe.h"

#include <gtest/gtest.h>

namespace trellis_test {
namespace {

// Checks how messages reach handlers when subscribers at one address live under two root
// supervisors. The fixture two_localities_t puts the owner and one subscriber on the left and
// another subscriber on the right, all writing to one journal whose order shows the order of
// delivery. Tests process one side at a time to see a message halfway, or run both sides together.
// On destruction the fixture shuts both roots down and expects their subscription maps to be
// empty.
constexpr duration_t timeout{1000};

struct two_localities_t {
  root_t left;
  root_t right;
  std::vector<std::string> journal;
  boost::intrusive_ptr<probe_actor_t> owner;  // left, owns the address
  boost::intrusive_ptr<probe_actor_t> local;  // left, subscribed at the owner's address
  boost::intrusive_ptr<probe_actor_t> remote; // right, subscribed at the owner's address

  bool run() { return test::run({left.sup.get(), right.sup.get()}); }

  two_localities_t() {
    owner = left.sup->create_actor<probe_actor_t>()
                .timeout(timeout)
                .name("owner")
                .subscribe([](probe_actor_t&, plugin::starter_plugin_t& s) { s.subscribe_actor(&probe_actor_t::on_ping); })
                .finish();
    auto target = owner->get_address();
    // The address is captured by value and shared by both subscribers. For local it lies in its
    // own locality; for remote it makes an external subscription that the left side has to record.
    auto at_target = [target](probe_actor_t&, plugin::starter_plugin_t& s) {
      s.subscribe_actor(&probe_actor_t::on_ping, target);
    };
    local = left.sup->create_actor<probe_actor_t>().timeout(timeout).name("local").subscribe(at_target).finish();
    remote = right.sup->create_actor<probe_actor_t>().timeout(timeout).name("remote").subscribe(at_target).finish();
    for (auto* p : {owner.get(), local.get(), remote.get()})
      p->journal = &journal;
    EXPECT_TRUE(run());
  }

  ~two_localities_t() {
    // Both shutdowns are requested before either side runs, since removing the external
    // subscription takes messages between the two.
    left.sup->do_shutdown();
    right.sup->do_shutdown();
    EXPECT_TRUE(run());
    EXPECT_EQ(left.sup->get_state(), state_t::shut_down);
    EXPECT_EQ(right.sup->get_state(), state_t::shut_down);
    EXPECT_TRUE(left.sup->get_subscription_map().empty());
    EXPECT_TRUE(right.sup->get_subscription_map().empty());
  }
};

TEST(Locality, EachRootLeadsItsOwnLocality) {
  two_localities_t t;
  EXPECT_NE(t.left.sup->get_address()->locality, t.right.sup->get_address()->locality);
  EXPECT_EQ(t.owner->get_address()->locality, t.left.sup->get_address()->locality);
  EXPECT_EQ(t.remote->get_state(), state_t::operational);
}

TEST(Locality, RemoteHandlerIsQueuedBeforeLocalHandlersRun) {
  two_localities_t t;
  bool queued_first = false;
  // The hook runs inside the owner's handler, so it sees the right side's inbound queue before any
  // local delivery has finished.
  t.owner->on_ping_hook = [&](probe_actor_t&) { queued_first = t.right.sup->has_inbound(); };
  t.owner->send<ping_t>(t.owner->get_address(), 1);
  EXPECT_TRUE(t.left.sup->process());
  EXPECT_TRUE(queued_first);
  EXPECT_EQ(t.journal, (std::vector<std::string>{"owner:ping:1", "local:ping:1"}));
  EXPECT_TRUE(t.right.sup->process());
  EXPECT_EQ(t.journal, (std::vector<std::string>{"owner:ping:1", "local:ping:1", "remote:ping:1"}));
}

TEST(Locality, MessageFromOtherLocalityGoesToTheOwnerAndBack) {
  two_localities_t t;
  // The ping makes a round trip: right passes it to the owner's side, left runs its two handlers
  // and queues a call for the remote one, and right runs that call. Each process() below is one
  // leg.
  t.remote->send<ping_t>(t.owner->get_address(), 2);
  // Not delivered to the remote handler directly, although it is subscribed there.
  EXPECT_TRUE(t.right.sup->process());
  EXPECT_TRUE(t.journal.empty());
  EXPECT_TRUE(t.left.sup->process());
  EXPECT_EQ(t.journal, (std::vector<std::string>{"owner:ping:2", "local:ping:2"}));
  EXPECT_TRUE(t.right.sup->process());
  EXPECT_EQ(t.journal.back(), "remote:ping:2");
}

TEST(Locality, HandlerCallForAGoneOrUnsubscribedHandlerIsDropped) {
  two_localities_t t;
  using handler_type = handler_t<decltype(&probe_actor_t::on_ping)>;
  auto ping = make_message<ping_t>(t.owner->get_address(), 3);
  // Alive but not subscribed at the message's address.
  auto other = t.right.sup->create_actor<probe_actor_t>().timeout(timeout).name("other").finish();
  other->journal = &t.journal;
  ASSERT_TRUE(t.run());
  // The handler is built by hand and never subscribed, so the call enqueued below can be stopped
  // only by a check on the receiving side.
  handler_ptr_t unsubscribed(new handler_type(*other, *other, &probe_actor_t::on_ping));
  t.right.sup->enqueue(make_message<payload::handler_call_t>(t.right.sup->get_address(), ping, unsubscribed));
  // Subscribed, but shut down since.
  handler_ptr_t gone(new handler_type(*t.remote, *t.remote, &probe_actor_t::on_ping));
  t.remote->do_shutdown();
  ASSERT_TRUE(t.run());
  ASSERT_EQ(t.remote->get_state(), state_t::shut_down);
  t.right.sup->enqueue(make_message<payload::handler_call_t>(t.right.sup->get_address(), ping, gone));
  ASSERT_TRUE(t.run());
  EXPECT_TRUE(t.journal.empty());
  // The remote's external subscription has been removed at the owner's side.
  t.owner->send<ping_t>(t.owner->get_address(), 4);
  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.journal, (std::vector<std::string>{"owner:ping:4", "local:ping:4"}));
}

TEST(Locality, RequestAcrossLocalitiesIsAnsweredOnTheRequestersThread) {
  two_localities_t t;
  auto responder = t.right.sup->create_actor<probe_actor_t>()
                       .timeout(timeout)
                       .name("responder")
                       .subscribe([](probe_actor_t&, plugin::starter_plugin_t& s) { s.subscribe_actor(&probe_actor_t::on_echo); })
                       .finish();
  auto requester = t.left.sup->create_actor<probe_actor_t>()
                       .timeout(timeout)
                       .name("requester")
                       .subscribe([](probe_actor_t&, plugin::starter_plugin_t& s) {
                         s.subscribe_actor(&probe_actor_t::on_echo_response);
                       })
                       .finish();
  ASSERT_TRUE(t.run());
  requester->request<echo_request_t>(responder->get_address(), 11).send(duration_t{500});
  ASSERT_TRUE(t.run());
  EXPECT_EQ(requester->response_values, (std::vector<int>{11}));
  // The answer must also remove the request's entry on the requester's side, or it would stay
  // there waiting for its time-out of 500.
  EXPECT_TRUE(t.left.sup->get_request_map().empty());
}

} // namespace
} // namespace trellis_test
