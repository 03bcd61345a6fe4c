// The name resolver over a scripted back end on the deterministic runtime: nothing resolves
// until the test completes a look-up, and time moves only when the test advances it.

#include "net/resolver_actor.h"
#include "net/support/requester.h"

#include "trellis/test/test_backend.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace net_test {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// The limit under test; advancing the clock by exactly this much is enough to trigger it.
constexpr trellis::duration_t resolve_timeout = 4000ms;
// Far beyond the 4 s the tests advance, so a time-out seen by the requester comes from the
// resolver and not from the request's own timer.
constexpr trellis::duration_t request_timeout = 60s;

// Shared between the test and the back end, which the actor owns. Calls are only appended, so an
// index keeps naming the same look-up.
struct script_t {
  struct call_t {
    std::string host;
    std::string port;
    net::resolver_backend_t::completion_t done;
  };
  std::vector<call_t> calls;
  // Cancelling is only counted. As with a real resolver the completion comes separately, and the
  // test must deliver it with complete().
  int cancels = 0;

  void complete(std::size_t index, const boost::system::error_code& ec, net::resolve_results_t results = {}) {
    ASSERT_LT(index, calls.size());
    ASSERT_TRUE(calls[index].done) << "completed twice";
    // The handler is moved out and its slot emptied before the call, because it may start the next
    // look-up, which appends to calls and can move the elements. The empty slot also marks the
    // look-up as ended for the fixture's destructor.
    auto done = std::move(calls[index].done);
    calls[index].done = nullptr;
    done(ec, std::move(results));
  }
};

class scripted_backend_t final : public net::resolver_backend_t {
public:
  explicit scripted_backend_t(std::shared_ptr<script_t> script_) : script{std::move(script_)} {}
  void async_resolve(const std::string& host, const std::string& port, completion_t completion) noexcept override {
    script->calls.push_back({host, port, std::move(completion)});
  }
  void cancel() noexcept override { ++script->cancels; }
  std::shared_ptr<script_t> script;
};

// A list of one endpoint; tests tell results apart by the port.
net::resolve_results_t endpoints(std::uint16_t port) {
  return net::resolve_results_t::create(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), "h", "p");
}

struct resolver_fixture_t : ::testing::Test {
  resolver_fixture_t() {
    sup = ctx->create_supervisor<trellis::test::supervisor_test_t>().timeout(1s).create_registry().finish();
    // The factory copies the shared pointer, so the back end and the test see the same script
    // however long either lives.
    resolver = sup->create_actor<net::resolver_actor_t>()
                   .timeout(4500ms)
                   .resolve_timeout(resolve_timeout)
                   .backend([s = script](trellis::supervisor_t&) -> net::resolver_backend_ptr_t {
                     return std::make_unique<scripted_backend_t>(s);
                   })
                   .finish();
    requester = sup->create_actor<requester_t>().timeout(1s).finish();
    run();
    EXPECT_EQ(resolver->get_state(), trellis::state_t::operational);
  }
  // The loop reads the size anew at each turn, since ending one look-up can start a queued one and
  // append it.
  ~resolver_fixture_t() override {
    sup->do_shutdown();
    run();
    // Look-ups still in progress hold the shutdown back until they end.
    for (std::size_t i = 0; i < script->calls.size(); ++i)
      if (script->calls[i].done)
        script->complete(i, boost::asio::error::host_not_found);
    run();
    EXPECT_EQ(sup->get_state(), trellis::state_t::shut_down);
  }
  void run() { ASSERT_TRUE(trellis::test::run({sup.get()})); }
  // Runs the messages before returning, so an answer from the cache is already there, and a
  // look-up that could start is already in the script.
  trellis::request_id_t ask(const std::string& host, const std::string& port = "80") {
    auto id = requester->resolve(resolver->get_address(), host, port, request_timeout);
    run();
    return id;
  }
  // Null means not answered yet. The pointer leads into the requester's own list, so fetch it
  // again after further requests are answered.
  const requester_t::resolved_t* answer(trellis::request_id_t id) const {
    for (auto& r : requester->resolved)
      if (r.id == id)
        return &r;
    return nullptr;
  }
  static std::error_code code(trellis::error_code_t e) { return trellis::make_error_code(e); }

  std::shared_ptr<script_t> script = std::make_shared<script_t>();
  // Declared before the actor pointers, so it is released after them.
  boost::intrusive_ptr<trellis::test::system_context_test_t> ctx{new trellis::test::system_context_test_t()};
  boost::intrusive_ptr<trellis::test::supervisor_test_t> sup;
  boost::intrusive_ptr<net::resolver_actor_t> resolver;
  boost::intrusive_ptr<requester_t> requester;
};

using Resolver = resolver_fixture_t;

TEST_F(Resolver, OneLookupServesEveryWaitingRequestAndTheCache) {
  auto a = ask("example.net", "443");
  auto b = ask("example.net", "443");
  ASSERT_EQ(script->calls.size(), 1u);
  EXPECT_EQ(script->calls[0].host, "example.net");
  EXPECT_EQ(script->calls[0].port, "443");
  script->complete(0, {}, endpoints(443));
  run();
  ASSERT_EQ(requester->resolved.size(), 2u);
  auto *ra = answer(a), *rb = answer(b);
  ASSERT_TRUE(ra && rb);
  ASSERT_FALSE(ra->error);
  ASSERT_TRUE(ra->result);
  EXPECT_EQ(ra->result, rb->result); // one shared list
  EXPECT_EQ(ra->result->results.begin()->endpoint().port(), 443);
  // Keeps the list itself, to show that the cache later hands out the same object and not an equal
  // copy.
  auto shared = ra->result;

  auto c = ask("example.net", "443");
  EXPECT_EQ(script->calls.size(), 1u);
  ASSERT_TRUE(answer(c));
  EXPECT_EQ(answer(c)->result, shared);
  // The key is compared byte for byte.
  ask("Example.net", "443");
  ask("example.net", "0443");
  // One more, not two: "Example.net" misses the cache and starts a look-up, while port "0443"
  // misses as well and waits behind it. Had both hit the cache, the count would still be 1.
  EXPECT_EQ(script->calls.size(), 2u);
}

// Requests are served in order of arrival, even if a later one could be answered from the cache at
// once.
TEST_F(Resolver, CachedKeyWaitsBehindTheResolutionInProgress) {
  ask("a");
  script->complete(0, {}, endpoints(1));
  run();
  auto b = ask("b");
  auto a = ask("a");
  EXPECT_FALSE(answer(a)) << "answered while another key resolves";
  ASSERT_EQ(script->calls.size(), 2u);
  script->complete(1, {}, endpoints(2));
  run();
  ASSERT_TRUE(answer(a) && answer(b));
  EXPECT_EQ(answer(a)->result->results.begin()->endpoint().port(), 1);
  EXPECT_EQ(answer(b)->result->results.begin()->endpoint().port(), 2);
  EXPECT_EQ(script->calls.size(), 2u);
}

// The queue is bad, good, bad. The failure answers both requests for "bad", passing over the one
// between them, and only then does "good" start.
TEST_F(Resolver, FailureAnswersOnlyItsKeyAndIsNotCached) {
  auto a1 = ask("bad");
  auto b = ask("good");
  auto a2 = ask("bad");
  script->complete(0, boost::asio::error::host_not_found);
  run();
  for (auto id : {a1, a2}) {
    ASSERT_TRUE(answer(id));
    ASSERT_TRUE(answer(id)->error);
    EXPECT_EQ(answer(id)->error->ec, std::error_code(boost::system::error_code(boost::asio::error::host_not_found)));
    EXPECT_EQ(answer(id)->error->context, "net::resolver");
  }
  EXPECT_FALSE(answer(b));
  ASSERT_EQ(script->calls.size(), 2u);
  EXPECT_EQ(script->calls[1].host, "good");
  script->complete(1, {}, endpoints(5));
  run();
  ask("bad");
  ASSERT_EQ(script->calls.size(), 3u) << "a failure was cached";
  EXPECT_EQ(script->calls[2].host, "bad");
}

TEST_F(Resolver, TimeoutAnswersTheKeyAndALateSuccessServesLaterRequests) {
  auto a1 = ask("slow");
  auto a2 = ask("slow");
  sup->advance(resolve_timeout);
  run();
  for (auto id : {a1, a2}) {
    ASSERT_TRUE(answer(id));
    ASSERT_TRUE(answer(id)->error);
    EXPECT_EQ(answer(id)->error->ec, code(trellis::error_code_t::request_timeout));
  }
  // The resolution goes on; a request for the key arriving meanwhile gets its late result.
  auto a3 = ask("slow");
  // The request joined the look-up that had outlived its time-out instead of starting another.
  EXPECT_EQ(script->calls.size(), 1u);
  script->complete(0, {}, endpoints(7));
  run();
  ASSERT_TRUE(answer(a3));
  ASSERT_TRUE(answer(a3)->result);
  ask("slow");
  EXPECT_EQ(script->calls.size(), 1u); // cached
}

// Unlike the test above, no request arrives between the time-out and the late result, so the
// result is not cached and the next request needs a second look-up.
TEST_F(Resolver, LateSuccessWithNobodyWaitingIsDropped) {
  ask("slow");
  sup->advance(resolve_timeout);
  run();
  script->complete(0, {}, endpoints(7));
  run();
  auto again = ask("slow");
  EXPECT_EQ(script->calls.size(), 2u);
  EXPECT_FALSE(answer(again));
}

// The cancelled request is answered at once, but the back end stays occupied until it reports the
// abort, and "y" has to wait for that.
TEST_F(Resolver, CancellingTheHeadAbortsTheLookupAndAnswersCancelled) {
  auto a = ask("x");
  auto b = ask("y");
  requester->cancel_resolve(resolver->get_address(), a);
  run();
  EXPECT_EQ(script->cancels, 1);
  ASSERT_TRUE(answer(a));
  ASSERT_TRUE(answer(a)->error);
  EXPECT_EQ(answer(a)->error->ec, code(trellis::error_code_t::request_cancelled));
  EXPECT_EQ(script->calls.size(), 1u) << "next key started before the aborted look-up ended";
  script->complete(0, boost::asio::error::operation_aborted);
  run();
  // The aborted look-up brings no second answer for the cancelled request.
  EXPECT_EQ(requester->resolved.size(), 1u);
  ASSERT_EQ(script->calls.size(), 2u);
  EXPECT_EQ(script->calls[1].host, "y");
  script->complete(1, {}, endpoints(1));
  run();
  ASSERT_TRUE(answer(b) && answer(b)->result);
  ask("x");
  EXPECT_EQ(script->calls.size(), 3u) << "the aborted key was cached";
}

// "y" has two requests in the queue and only one is cancelled. The look-up for "x" at the head
// goes on untouched, and the other "y" still gets its result.
TEST_F(Resolver, CancellingAQueuedRequestAnswersItAtOnce) {
  auto a = ask("x");
  auto b = ask("y");
  auto c = ask("y");
  requester->cancel_resolve(resolver->get_address(), c);
  run();
  ASSERT_TRUE(answer(c));
  EXPECT_EQ(answer(c)->error->ec, code(trellis::error_code_t::request_cancelled));
  EXPECT_EQ(script->cancels, 0);
  // Unknown and already answered requests: nothing happens.
  requester->cancel_resolve(resolver->get_address(), c);
  requester->cancel_resolve(resolver->get_address(), 999999);
  run();
  EXPECT_EQ(requester->resolved.size(), 1u);
  script->complete(0, {}, endpoints(1));
  run();
  script->complete(1, {}, endpoints(2));
  run();
  ASSERT_TRUE(answer(a) && answer(b));
  EXPECT_FALSE(answer(a)->error);
  EXPECT_FALSE(answer(b)->error);
  // One answer per request: c cancelled, then a and b resolved.
  EXPECT_EQ(requester->resolved.size(), 3u);
}

// After the time-out, b has attached itself to the late look-up. Cancelling it aborts that look-up
// but gives no cancelled answer: b stays queued and a fresh look-up serves it.
TEST_F(Resolver, CancelAfterTimeoutAbortsTheLateLookupAndResolvesTheRequestInItsTurn) {
  auto a = ask("slow");
  sup->advance(resolve_timeout);
  run();
  ASSERT_TRUE(answer(a));
  auto b = ask("slow");
  requester->cancel_resolve(resolver->get_address(), b);
  run();
  EXPECT_EQ(script->cancels, 1);
  EXPECT_FALSE(answer(b));
  script->complete(0, boost::asio::error::operation_aborted);
  run();
  EXPECT_FALSE(answer(b));
  ASSERT_EQ(script->calls.size(), 2u) << "the waiting request was not resolved in its turn";
  script->complete(1, {}, endpoints(3));
  run();
  ASSERT_TRUE(answer(b));
  EXPECT_TRUE(answer(b)->result);
}

// The completion handler belongs to the actor, so the actor must not end before the back end has
// called it.
TEST_F(Resolver, ShutdownWaitsForTheLookupInProgress) {
  ask("x");
  sup->do_shutdown();
  run();
  EXPECT_NE(resolver->get_state(), trellis::state_t::shut_down);
  script->complete(0, {}, endpoints(1));
  run();
  EXPECT_EQ(resolver->get_state(), trellis::state_t::shut_down);
}

} // namespace
} // namespace net_test
