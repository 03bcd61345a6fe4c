// Requests and responses: exactly one answer per request, time-outs, late and cancelled answers.

#include "trellis/support/probe.h"

#include <gtest/gtest.h>

namespace trellis_test {
namespace {

// Two probes under one root: the requester subscribes only to the echo response, the responder
// only to the echo request. root is declared first, so it is destroyed last, after both pointers
// have been released.
struct pair_t {
  root_t root;
  boost::intrusive_ptr<probe_actor_t> requester;
  boost::intrusive_ptr<probe_actor_t> responder;

  pair_t() {
    requester = root.sup->create_actor<probe_actor_t>()
                    .timeout(duration_t{1000})
                    .name("requester")
                    .subscribe([](probe_actor_t&, plugin::starter_plugin_t& s) {
                      s.subscribe_actor(&probe_actor_t::on_echo_response);
                    })
                    .finish();
    responder = root.sup->create_actor<probe_actor_t>()
                    .timeout(duration_t{1000})
                    .name("responder")
                    .subscribe([](probe_actor_t&, plugin::starter_plugin_t& s) {
                      s.subscribe_actor(&probe_actor_t::on_echo);
                    })
                    .finish();
    // EXPECT and not ASSERT, because a fatal gtest assertion contains a return statement that a
    // constructor does not accept.
    EXPECT_TRUE(root.run());
  }

  // Sends an echo request and returns its id, which cancel_request() needs. The test must still
  // run the root for the request to be delivered, and must advance the clock for the time-out to
  // pass.
  request_id_t ask(int value, duration_t timeout = duration_t{500}) {
    return requester->request<echo_request_t>(responder->get_address(), value).send(timeout);
  }
};

TEST(Request, AnsweredRequestGivesExactlyOneResponse) {
  pair_t p;
  p.ask(42);
  ASSERT_TRUE(p.root.run());
  ASSERT_EQ(p.requester->response_values.size(), 1u);
  EXPECT_EQ(p.requester->response_values[0], 42);
  // Values and errors grow in step: an answer stores its value with a null error, a failure stores
  // its error with a default value. The same index therefore belongs to the same response.
  EXPECT_FALSE(p.requester->response_errors[0]);
  EXPECT_TRUE(p.requester->get_active_requests().empty());
  // A request is tracked twice, by id in the actor and in the supervisor's map. The answer has to
  // clear both.
  EXPECT_TRUE(p.root.sup->get_request_map().empty());
  // The time-out timer went with the answer: nothing more arrives later.
  p.root.sup->advance(duration_t{10'000});
  ASSERT_TRUE(p.root.run());
  EXPECT_EQ(p.requester->response_values.size(), 1u);
}

TEST(Request, UnansweredRequestTimesOutWithRequesterIdentity) {
  pair_t p;
  // With answer off, the responder puts the request into held and does not reply, which leaves the
  // request open for as long as the test wants.
  p.responder->answer = false;
  p.ask(1);
  ASSERT_TRUE(p.root.run());
  EXPECT_TRUE(p.requester->response_errors.empty());
  // Checks the edge of the 500 time-out set by ask(): nothing at 499, the error after one more
  // unit.
  p.root.sup->advance(duration_t{499});
  ASSERT_TRUE(p.root.run());
  EXPECT_TRUE(p.requester->response_errors.empty());
  p.root.sup->advance(duration_t{1});
  ASSERT_TRUE(p.root.run());
  ASSERT_EQ(p.requester->response_errors.size(), 1u);
  auto& error = p.requester->response_errors[0];
  ASSERT_TRUE(error);
  // The text starts with the name of the actor that asked, not of the one that failed to answer.
  EXPECT_EQ(error->message(), "requester request timeout");
  EXPECT_EQ(error->ec, make_error_code(error_code_t::request_timeout));
  EXPECT_TRUE(error->request); // the failed request is attached
  EXPECT_EQ(p.requester->response_values[0], 0); // default result

  // The late answer is dropped.
  auto held = p.responder->held;
  // The local copy keeps the request alive for reply_to() after the responder's own list has been
  // emptied.
  p.responder->held.clear();
  p.responder->reply_to(*held.front(), 5);
  ASSERT_TRUE(p.root.run());
  EXPECT_EQ(p.requester->response_errors.size(), 1u);
}

TEST(Request, SecondResponseToOneRequestIsDropped) {
  pair_t p;
  p.responder->answer = false;
  p.ask(3);
  ASSERT_TRUE(p.root.run());
  auto held = p.responder->held.front();
  p.responder->held.clear();
  p.responder->reply_to(*held, 3);
  // The first reply has already settled the request, so this one finds nothing waiting for it.
  // Only the 3 arrives, not the 4.
  p.responder->reply_to(*held, 4);
  ASSERT_TRUE(p.root.run());
  EXPECT_EQ(p.requester->response_values, (std::vector<int>{3}));
}

TEST(Request, CancelledRequestProducesNothing) {
  pair_t p;
  p.responder->answer = false;
  auto id = p.ask(8);
  ASSERT_TRUE(p.root.run());
  // Cancelling takes effect at once, without another run: the id leaves the requester's active set
  // and the time-out timer is disarmed.
  p.root.sup->cancel_request(id);
  EXPECT_TRUE(p.requester->get_active_requests().empty());
  EXPECT_EQ(p.root.sup->armed_timers(), 0u);
  auto held = p.responder->held.front();
  p.responder->held.clear();
  p.responder->reply_to(*held, 8);
  // Moving far past the 500 time-out tests both ways a response could still come, the late reply
  // and the timer.
  p.root.sup->advance(duration_t{10'000});
  ASSERT_TRUE(p.root.run());
  EXPECT_TRUE(p.requester->responses_seen.empty());
}

TEST(Request, RequestsShareOneReplyAddressPerActorAndResponseType) {
  pair_t p;
  p.responder->answer = false;
  p.ask(1);
  p.ask(2);
  ASSERT_TRUE(p.root.run());
  ASSERT_EQ(p.responder->held.size(), 2u);
  // Each request carries the address its response must go to. Both requests of one actor name the
  // same one, so the second request did not create another.
  EXPECT_EQ(p.responder->held[0]->payload.reply_to, p.responder->held[1]->payload.reply_to);
  // The reply address is separate from the actor's main address, while origin still names the main
  // address and so tells who asked.
  EXPECT_NE(p.responder->held[0]->payload.reply_to, p.requester->get_address());
  EXPECT_EQ(p.responder->held[0]->payload.origin, p.requester->get_address());
  // Another actor asking the same gets its own reply address.
  p.responder->request<echo_request_t>(p.responder->get_address(), 9).send(duration_t{500});
  ASSERT_TRUE(p.root.run());
  ASSERT_EQ(p.responder->held.size(), 3u);
  EXPECT_NE(p.responder->held[2]->payload.reply_to, p.responder->held[0]->payload.reply_to);
  p.responder->held.clear();
}

TEST(Request, ResponseAfterRequesterShutdownIsDropped) {
  pair_t p;
  p.responder->answer = false;
  p.ask(4);
  ASSERT_TRUE(p.root.run());
  // Shutdown starts while the request is still open. The requester must give up the request to
  // finish, and the reply below then has no one to go to.
  p.requester->do_shutdown();
  ASSERT_TRUE(p.root.run());
  EXPECT_EQ(p.requester->get_state(), state_t::shut_down);
  EXPECT_TRUE(p.requester->get_active_requests().empty());
  auto held = p.responder->held.front();
  p.responder->held.clear();
  p.responder->reply_to(*held, 4);
  p.root.sup->advance(duration_t{10'000});
  ASSERT_TRUE(p.root.run());
  EXPECT_TRUE(p.requester->responses_seen.empty());
}

// A result that counts its copies: large results (a block's bytes) should reach the requester
// without one, unless something else still holds the answer and may read it.
struct counted_result_t {
  // Static, so copies are counted over all instances, including those made inside the messages.
  // Each round of the test must reset it.
  static inline int copies = 0;
  std::string data;
  explicit counted_result_t(std::string d = {}) : data{std::move(d)} {}
  counted_result_t(const counted_result_t& other) : data{other.data} { ++copies; }
  // The user-declared copy constructor suppresses the implicit move constructor. Without this line
  // a move would fall back to a counted copy.
  counted_result_t(counted_result_t&&) = default;
  // With assignment deleted, the counting constructor is the only way to copy a result, so no copy
  // can slip past the counter.
  counted_result_t& operator=(const counted_result_t&) = delete;
};
struct counted_request_t {
  using response_t = counted_result_t;
};

class counted_actor_t : public actor_base_t {
public:
  using actor_base_t::actor_base_t;
  // Runs for each plugin, so it acts only when the starter plugin is being activated. The identity
  // check has to come before the static_cast, which does no check of its own.
  void configure(plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == plugin::starter_plugin_t::class_identity()) {
      auto& starter = static_cast<plugin::starter_plugin_t&>(plugin);
      starter.subscribe_actor(&counted_actor_t::on_request);
      starter.subscribe_actor(&counted_actor_t::on_response);
    }
  }
  // Builds the response message by hand, with the result constructed in place from the string, so
  // that the test can decide whether a second pointer to the answer exists during delivery.
  void on_request(request_message_t<counted_request_t>& message) noexcept {
    message_ptr_t answer = make_message<wrapped_response_t<counted_request_t>>(
        message.payload.reply_to, request_ptr_t<counted_request_t>(&message), std::string(4096, 'x'));
    // The extra reference must be taken before the pointer is moved into put(), since answer must
    // not be relied on afterwards.
    if (keep_answer)
      kept = answer;
    supervisor->put(std::move(answer));
  }
  // Copies only the string out of the result. The counted type itself is not copied here, so the
  // count shows the delivery alone.
  void on_response(response_message_t<counted_request_t>& message) noexcept { received.push_back(message.payload.result.data); }

  bool keep_answer = false;
  message_ptr_t kept;
  std::vector<std::string> received;
};

// The result may be moved out only when delivery holds the sole reference. If the responder kept
// the answer as well, a move would empty what it can still read, so one copy is expected.
TEST(Request, ResultReachesRequesterWithoutCopyUnlessAnswerIsStillHeld) {
  struct case_t {
    const char* name;
    bool keep_answer;
    int copies;
  } cases[] = {{"answer held by its delivery alone", false, 0}, {"answer also held by the responder", true, 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_t root;
    auto actor = root.sup->create_actor<counted_actor_t>().timeout(duration_t{1000}).finish();
    ASSERT_TRUE(root.run());
    actor->keep_answer = c.keep_answer;
    counted_result_t::copies = 0;
    // The actor asks itself, so one object plays both the requester and the responder.
    actor->request<counted_request_t>(actor->get_address()).send(duration_t{500});
    ASSERT_TRUE(root.run());
    ASSERT_EQ(actor->received.size(), 1u);
    EXPECT_EQ(actor->received[0], std::string(4096, 'x'));
    EXPECT_EQ(counted_result_t::copies, c.copies);
    if (c.keep_answer) { // the holder still sees the whole result
      auto& kept = static_cast<response_message_t<counted_request_t>&>(*actor->kept);
      EXPECT_EQ(kept.payload.result.data, std::string(4096, 'x'));
    }
    // Releases the kept answer, and through it the request it points to, before this round's root
    // is destroyed.
    actor->kept.reset();
  }
}

TEST(RequestId, WrapsToZeroAndSkipsPendingIds) {
  root_t root;
  auto& sup = *root.sup;
  auto pending = [&](request_id_t id) {
    // Only the key matters to the id search. The rest of the entry is a placeholder with no real
    // request behind it.
    sup.pending_requests().emplace(id, pending_request_t{nullptr, {}, {}, root.sup.get()});
  };
  // The search starts after 0xFFFFFFFD: 0xFFFFFFFE is free, 0xFFFFFFFF is pending and the count
  // wraps to 0, then 1 is pending and 2 follows.
  sup.set_last_request_id(0xFFFFFFFDu);
  pending(0xFFFFFFFFu);
  pending(1);
  EXPECT_EQ(sup.next_request_id(), 0xFFFFFFFEu);
  EXPECT_EQ(sup.next_request_id(), 0u);
  EXPECT_EQ(sup.next_request_id(), 2u);
  // The placeholders go before the root is torn down, so nothing there meets a request that was
  // never made.
  sup.pending_requests().erase(0xFFFFFFFFu);
  sup.pending_requests().erase(1);
}

TEST(RequestId, SupervisorsOfOneLocalityDrawFromOneCounter) {
  root_t root;
  auto child = root.sup->create_actor<test::supervisor_test_t>().timeout(duration_t{1000}).finish();
  ASSERT_TRUE(root.run());
  // The child supervisor takes the root as its locality leader. Both therefore draw ids from the
  // leader's counter, and the two calls below give consecutive numbers.
  EXPECT_EQ(child->get_locality_leader(), root.sup.get());
  auto a = child->next_request_id();
  auto b = root.sup->next_request_id();
  EXPECT_EQ(b, a + 1);
}

TEST(Timer, FiresOnceOrCancelsOnce) {
  root_t root;
  auto probe = root.sup->create_actor<probe_actor_t>().timeout(duration_t{1000}).name("t").finish();
  ASSERT_TRUE(root.run());
  auto fired = root.sup->next_request_id();
  auto cancelled = root.sup->next_request_id();
  probe->start_timer(fired, duration_t{100}, *probe, &probe_actor_t::on_tick);
  probe->start_timer(cancelled, duration_t{100}, *probe, &probe_actor_t::on_tick);
  // The callback runs for a cancelled timer too, with true as its second argument. It runs here,
  // before the clock moves, which is why the cancelled id comes first in ticks.
  probe->cancel_timer(cancelled);
  root.sup->advance(duration_t{100});
  // Goes well past the due time again to show that a timer that has fired does not fire a second
  // time.
  root.sup->advance(duration_t{1000});
  EXPECT_EQ(probe->ticks, (std::vector<std::pair<request_id_t, bool>>{{cancelled, true}, {fired, false}}));
  EXPECT_FALSE(probe->has_timers());
  probe->on_timer_trigger(fired, false); // an id already gone does nothing
  EXPECT_EQ(probe->ticks.size(), 2u);
}

TEST(Timer, ShutdownCancelsArmedTimersAfterAnsweringItsRequest) {
  root_t root;
  auto probe = root.sup->create_actor<probe_actor_t>().timeout(duration_t{1000}).name("t").finish();
  ASSERT_TRUE(root.run());
  probe->start_timer(root.sup->next_request_id(), duration_t{100}, *probe, &probe_actor_t::on_tick);
  probe->start_timer(root.sup->next_request_id(), duration_t{200}, *probe, &probe_actor_t::on_tick);
  // The clock is not advanced, so neither timer can come due. Both ticks must come from the
  // shutdown and carry the cancelled flag.
  probe->do_shutdown();
  ASSERT_TRUE(root.run());
  EXPECT_EQ(probe->get_state(), state_t::shut_down);
  ASSERT_EQ(probe->ticks.size(), 2u);
  EXPECT_TRUE(probe->ticks[0].second);
  EXPECT_TRUE(probe->ticks[1].second);
  EXPECT_FALSE(probe->has_timers());
}

} // namespace
} // namespace trellis_test
