// Messages, handlers and subscriptions on the deterministic back end.

#include "trellis/support/probe.h"

#include <gtest/gtest.h>

namespace trellis_test {
namespace {

// Message types are told apart by the type index of the whole message_t instantiation, so two
// payload types give two identities and typeid on the same instantiation gives back the first.
TEST(MessageTypeIndex, DistinguishesInstantiationsAndIgnoresLeadingStar) {
  EXPECT_NE(message_t<ping_t>::message_type, message_t<pong_t>::message_type);
  EXPECT_EQ(message_t<ping_t>::message_type, message_type_index(typeid(message_t<ping_t>)));
  // std::type_info has no public constructor that takes a name. Deriving from it reaches the
  // protected one that libstdc++ offers, which lets the test choose the raw text.
  struct star_t : std::type_info {
    explicit star_t(const char* n) : std::type_info(n) {}
  };
  // Same text with and without the leading "*" gives one identity.
  static const char plain[] = "trellis_test_unique_name";
  // In libstdc++ a leading "*" marks a name that is to be compared by address. The two arrays are
  // separate objects, so equality here can only come from comparing the text behind the star.
  static const char starred[] = "*trellis_test_unique_name";
  star_t a(plain), b(starred);
  EXPECT_EQ(message_type_index(a), message_type_index(b));
}

TEST(Handler, CallsOnlyForItsOwnMessageType) {
  root_t root;
  ASSERT_TRUE(root.run());
  auto probe = root.sup->create_actor<probe_actor_t>().timeout(duration_t{1000}).name("p").finish();
  ASSERT_TRUE(root.run());
  using handler_type = handler_t<decltype(&probe_actor_t::on_ping)>;
  // The handler is built by hand and never subscribed, so select() and call() are exercised
  // directly, without the queue.
  handler_ptr_t handler(new handler_type(*probe, *probe, &probe_actor_t::on_ping));
  auto ping = make_message<ping_t>(probe->get_address(), 1);
  auto pong = make_message<pong_t>(probe->get_address(), 2);
  EXPECT_TRUE(handler->select(ping));
  EXPECT_FALSE(handler->select(pong));
  EXPECT_EQ(handler->message_type(), message_t<ping_t>::message_type);
  // call() has to check the type by itself: on_ping expects a ping_t payload, and nothing obliges
  // a caller to ask select() first.
  handler->call(pong);
  EXPECT_TRUE(probe->own_journal.empty());
  handler->call(ping);
  ASSERT_EQ(probe->own_journal.size(), 1u);
  // An entry reads name:kind:value, here the actor's name "p" and the payload 1.
  EXPECT_EQ(probe->own_journal[0], "p:ping:1");
}

TEST(Handler, InterceptedUpgradeKeepsOwnTagAndWrapsOthers) {
  root_t root;
  auto probe = root.sup->create_actor<probe_actor_t>().timeout(duration_t{1000}).name("p").finish();
  ASSERT_TRUE(root.run());
  using handler_type = handler_t<decltype(&probe_actor_t::on_ping)>;
  handler_ptr_t handler(new handler_type(*probe, *probe, &probe_actor_t::on_ping));
  // Tags are identified by address, not by value. Both hold 0, so they must be two distinct static
  // objects.
  static const int tag_a = 0, tag_b = 0;
  auto up = handler->upgrade(&tag_a);
  // Upgrading with the tag a handler already carries returns that same handler, so repeated
  // upgrades do not pile up wrappers.
  EXPECT_EQ(up->upgrade(&tag_a), up);
  auto again = up->upgrade(&tag_b);
  EXPECT_NE(again, up);
  // The wrapper reports the handler_type of the handler inside it, so it still counts as the same
  // kind of handler.
  EXPECT_EQ(again->handler_type, handler->handler_type);
  auto ping = make_message<ping_t>(probe->get_address(), 7);
  again->call(ping); // the base supervisor's intercept runs the continuation
  // Two wrappers surround the handler, yet the method runs once: each layer passes the call on a
  // single time.
  ASSERT_EQ(probe->own_journal.size(), 1u);
  EXPECT_EQ(probe->own_journal[0], "p:ping:7");
}

TEST(Delivery, ReachesExactlyTheSubscribedHandlersInSubscriptionOrder) {
  root_t root;
  std::vector<std::string> journal;
  auto first = root.sup->create_actor<probe_actor_t>()
                   .timeout(duration_t{1000})
                   .name("first")
                   .subscribe([](probe_actor_t& a, plugin::starter_plugin_t& s) {
                     s.subscribe_actor(&probe_actor_t::on_ping);
                     s.subscribe_actor(&probe_actor_t::on_pong);
                     (void)a;
                   })
                   .finish();
  // Both probes write to one shared journal, which makes the order between actors visible.
  // own_journal would show the order within one actor only.
  first->journal = &journal;
  auto target = first->get_address();
  auto second = root.sup->create_actor<probe_actor_t>()
                    .timeout(duration_t{1000})
                    .name("second")
                    .subscribe([target](probe_actor_t&, plugin::starter_plugin_t& s) {
                      // The second probe listens on the first one's address and not on its own,
                      // which is why the ping sent to its own address further down reaches nobody.
                      s.subscribe_actor(&probe_actor_t::on_ping, target);
                    })
                    .finish();
  second->journal = &journal;
  ASSERT_TRUE(root.run());
  ASSERT_EQ(first->get_state(), state_t::operational);
  ASSERT_EQ(second->get_state(), state_t::operational);

  first->send<ping_t>(target, 5);
  first->send<pong_t>(target, 6);
  first->send<ping_t>(second->get_address(), 9); // nothing subscribed there for ping
  ASSERT_TRUE(root.run());
  // The ping 5 goes to both subscribers, the earlier subscription first, before the pong 6 that
  // was queued after it. The 9 leaves no entry.
  EXPECT_EQ(journal, (std::vector<std::string>{"first:ping:5", "second:ping:5", "first:pong:6"}));
}

TEST(Delivery, UnsubscribedMessageIsDroppedAndItsPayloadReleased) {
  root_t root;
  auto probe = root.sup->create_actor<probe_actor_t>().timeout(duration_t{1000}).name("p").finish();
  ASSERT_TRUE(root.run());
  // The counter is static and shared by all payloads of this type, so the checks compare against
  // its value at this point, not against zero.
  int before = tracked_t::alive;
  probe->send<tracked_t>(probe->get_address());
  // The queued message owns the payload until the run takes it off the queue, with or without a
  // subscriber.
  EXPECT_EQ(tracked_t::alive, before + 1);
  ASSERT_TRUE(root.run());
  EXPECT_EQ(tracked_t::alive, before);
  EXPECT_TRUE(probe->own_journal.empty());
  {
    // A message that is never sent is freed with its last pointer, at the end of this block.
    auto unsent = make_message<tracked_t>(probe->get_address());
    EXPECT_EQ(tracked_t::alive, before + 1);
  }
  EXPECT_EQ(tracked_t::alive, before);
}

TEST(Delivery, MessageSentDuringPassIsDeliveredInTheSamePassAfterQueuedOnes) {
  root_t root;
  std::vector<std::string> journal;
  auto a = root.sup->create_actor<probe_actor_t>()
               .timeout(duration_t{1000})
               .name("a")
               .subscribe([](probe_actor_t&, plugin::starter_plugin_t& s) {
                 s.subscribe_actor(&probe_actor_t::on_ping);
                 s.subscribe_actor(&probe_actor_t::on_pong);
               })
               .finish();
  a->journal = &journal;
  ASSERT_TRUE(root.run());
  // A handler's own send goes to the back of the queue.
  a->send<ping_t>(a->get_address(), 1);
  a->send<pong_t>(a->get_address(), 2);
  // One call empties the queue and reports that it did something. The second call finds nothing
  // left and returns false.
  EXPECT_TRUE(root.sup->process());
  EXPECT_FALSE(root.sup->process());
  EXPECT_EQ(journal, (std::vector<std::string>{"a:ping:1", "a:pong:2"}));
}

} // namespace
} // namespace trellis_test
