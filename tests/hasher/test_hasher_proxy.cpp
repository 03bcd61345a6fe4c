/*
 * Runs a hasher proxy on a network thread in front of real hashing threads and checks what a
 * requester gets back through it. Each test builds a cluster_t, calls start(), waits for ready(),
 * sends requests to the proxy and waits until the requester's answered counter reaches the
 * expected total. Only then does it lock the requester's mutex and read the stored answers. Which
 * hasher did the work is seen from the lines in the shared journal.
 */
#include "hasher/digest.h"
#include "hasher/hasher_proxy_actor.h"
#include "hasher/hasher_supervisor.h"
#include "hasher/support/loop.h"
#include "utils/error_code.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <memory>

namespace hasher_test {
namespace {

using namespace std::chrono_literals;
constexpr trellis::duration_t timeout = 5s;

// The network thread (registry, coordinator stand-in, proxy, requester) and N hashing threads.
struct cluster_t {
  // Members are built in this order and destroyed in reverse: the journal is installed before any
  // loop or actor exists, and the actor pointers are released before the loops they were created
  // on.
  std::shared_ptr<journal_sink_t> journal = install_journal();
  thread_loop_t network;
  // A deque, because emplace_back leaves the loops already in it where they are.
  std::deque<thread_loop_t> hashing;
  boost::intrusive_ptr<trellis::thread::supervisor_thread_t> net_sup;
  std::vector<boost::intrusive_ptr<hasher::hasher_supervisor_t>> hasher_sups;
  boost::intrusive_ptr<hasher::hasher_proxy_actor_t> proxy;
  boost::intrusive_ptr<requester_t> requester;
  bool stopped = false;

  /// `threads` real hashing threads; `proxy_hashers` is the proxy's count (may differ in tests).
  explicit cluster_t(std::uint32_t threads, std::uint32_t proxy_hashers, trellis::duration_t proxy_timeout = 4500ms) {
    // Everything is created on the test's own thread before start() sets the loops running. The
    // registry's supervisor comes first, since the hashing supervisors need its address.
    net_sup = network.ctx->create_supervisor<trellis::thread::supervisor_thread_t>()
                  .timeout(timeout)
                  .create_registry()
                  .finish();
    net_sup->create_actor<stand_in_t>().timeout(timeout).name("net::coordinator").finish();
    // Indexes start at 1, which gives the names hasher-1, hasher-2 and so on; there is no
    // hasher-0.
    for (std::uint32_t i = 1; i <= threads; ++i) {
      auto& loop = hashing.emplace_back();
      hasher_sups.push_back(loop.ctx->create_supervisor<hasher::hasher_supervisor_t>()
                                .index(i)
                                .timeout(2500ms)
                                .registry_address(net_sup->get_registry_address())
                                .finish());
    }
    // When this count is above the number of real threads, the test has to add an actor with the
    // missing hasher's name itself.
    proxy = net_sup->create_actor<hasher::hasher_proxy_actor_t>()
                .hasher_threads(proxy_hashers)
                .name("net::hasher_proxy")
                .timeout(proxy_timeout)
                .finish();
    requester = net_sup->create_actor<requester_t>().timeout(timeout).finish();
  }
  void start() {
    network.start();
    for (auto& loop : hashing)
      loop.start();
  }
  // Waits for the proxy only. A test that needs a hasher's own start line must wait for that line
  // too.
  bool ready() { return wait_for([&] { return journal->contains("net::hasher_proxy, on_start"); }); }
  void stop() {
    // Lets a test stop the cluster early: the destructor calls stop() again and must not shut down
    // or join a second time.
    if (stopped)
      return;
    stopped = true;
    net_sup->shutdown();
    network.join();
    for (auto& loop : hashing)
      loop.join(); // the hashing threads follow the coordinator
  }
  ~cluster_t() { stop(); }
};

TEST(HasherProxy, ThreeHashersRegisterAndAnswerThroughTheProxy) {
  cluster_t c(3, 3);
  c.start();
  ASSERT_TRUE(c.ready());
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(wait_for([&] { return c.journal->contains(fmt::format("hasher-{}, on_start", i)); })) << i;
  EXPECT_FALSE(c.journal->contains("hasher-0"));

  std::vector<std::string> blocks;
  // Blocks alternate between a little over 1 MiB and 128 KiB, so answers may arrive out of order.
  // They are matched to their blocks by block_index, not by position.
  for (std::uint32_t i = 0; i < 24; ++i)
    blocks.push_back(random_block(i % 2 ? 131072 : 1048576 + i, i));
  c.requester->ask_digests(c.proxy->get_address(), blocks, timeout);
  ASSERT_TRUE(wait_for([&] { return c.requester->answered.load() == blocks.size(); }));
  {
    // The inner scope releases the mutex before the next requests are sent and waited for; the
    // same mutex is locked again further down.
    std::lock_guard lock(c.requester->mutex);
    for (const auto& d : c.requester->digests) {
      SCOPED_TRACE(d.block_index);
      ASSERT_FALSE(d.error) << d.error->message();
      EXPECT_EQ(d.data, blocks[d.block_index]); // the requester's own request comes back
      EXPECT_TRUE(d.custom);
      auto expected = hasher::digest_block(blocks[d.block_index]);
      EXPECT_EQ(d.digest, expected.digest);
      EXPECT_EQ(d.weak, expected.weak);
    }
  }
  auto block = random_block(50000, 99);
  auto digest = hasher::digest_block(block).digest;
  c.requester->ask_validation(c.proxy->get_address(), block, digest, timeout);
  c.requester->ask_validation(c.proxy->get_address(), block, digest.substr(0, 31), timeout);
  // The counter is never reset between batches, so the target is 24 digests plus 2 validations.
  ASSERT_TRUE(wait_for([&] { return c.requester->answered.load() == blocks.size() + 2; }));
  std::lock_guard lock(c.requester->mutex);
  ASSERT_EQ(c.requester->validations.size(), 2u);
  // Exactly one answer is valid, the one with the full digest. Comparing the two with each other
  // leaves open which came first.
  EXPECT_NE(c.requester->validations[0].valid, c.requester->validations[1].valid);
}

TEST(HasherProxy, SpreadsBatchesByRotatingStartAndLoad) {
  cluster_t c(3, 3);
  c.start();
  ASSERT_TRUE(c.ready());
  // Counts the journal lines of one hasher. Hasher i is entry i - 1 of the proxy.
  auto on = [&](int i) { return c.journal->count(fmt::format("hasher-{}, on_digest", i)); };
  // Five requests in one go reach the proxy before any answer: entries 0, 1, 2, 0, 1.
  c.requester->ask_digests(c.proxy->get_address(), std::vector<std::string>(5, "x"), timeout);
  ASSERT_TRUE(wait_for([&] { return c.requester->answered.load() == 5; }));
  // Entry 0 takes the first and fourth request, entry 1 the second and fifth, and entry 2 the
  // third.
  EXPECT_EQ(on(1), 2u);
  EXPECT_EQ(on(2), 2u);
  EXPECT_EQ(on(3), 1u);
  // All idle again, the start is at entry 2: two more go to entries 2 and 0.
  c.requester->ask_digests(c.proxy->get_address(), std::vector<std::string>(2, "y"), timeout);
  ASSERT_TRUE(wait_for([&] { return c.requester->answered.load() == 7; }));
  // The counts include the first batch: 2 + 1, 2 + 0 and 1 + 1.
  EXPECT_EQ(on(1), 3u);
  EXPECT_EQ(on(2), 2u);
  EXPECT_EQ(on(3), 2u);
}

TEST(HasherProxy, HasherTimeoutReachesTheRequester) {
  // hasher-2 is a stand-in that never answers.
  cluster_t c(1, 2, 1000ms);
  c.net_sup->create_actor<stand_in_t>().timeout(timeout).name("hasher-2", true).finish();
  c.start();
  ASSERT_TRUE(c.ready());
  c.requester->ask_digests(c.proxy->get_address(), {"to hasher-1", "to the silent one"}, timeout);
  ASSERT_TRUE(wait_for([&] { return c.requester->answered.load() == 2; }));
  c.requester->ask_digests(c.proxy->get_address(), {"again to hasher-1"}, timeout); // its load was freed
  ASSERT_TRUE(wait_for([&] { return c.requester->answered.load() == 3; }));
  std::lock_guard lock(c.requester->mutex);
  int timed_out = 0;
  for (const auto& d : c.requester->digests) {
    if (d.error) {
      ++timed_out;
      EXPECT_EQ(d.error->ec, trellis::make_error_code(trellis::error_code_t::request_timeout)) << d.error->message();
      // The request comes back with the error too, which shows which of them timed out.
      EXPECT_EQ(d.data, "to the silent one");
    } else {
      EXPECT_EQ(d.digest, hasher::digest_block(d.data).digest);
    }
  }
  EXPECT_EQ(timed_out, 1);
  EXPECT_EQ(c.journal->count("hasher-1, on_digest"), 2u);
}

TEST(HasherProxy, WithoutHashersEveryRequestFails) {
  // No hashing loop exists here, and the proxy must still start so that it can answer with an
  // error.
  cluster_t c(0, 0);
  c.start();
  ASSERT_TRUE(c.ready());
  // logged on the network thread just after the line ready() waits for
  EXPECT_TRUE(wait_for([&] { return c.journal->contains("no hashing threads configured"); }));
  c.requester->ask_digests(c.proxy->get_address(), {"a", "b"}, timeout);
  c.requester->ask_validation(c.proxy->get_address(), "c", std::string(32, 'h'), timeout);
  ASSERT_TRUE(wait_for([&] { return c.requester->answered.load() == 3; }));
  std::lock_guard lock(c.requester->mutex);
  auto expected = std::error_code(tallowmere::utils::make_error_code(tallowmere::utils::error_code_t::service_not_available));
  for (const auto& d : c.requester->digests) {
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->ec, expected);
  }
  ASSERT_EQ(c.requester->validations.size(), 1u);
  ASSERT_TRUE(c.requester->validations[0].error);
  EXPECT_EQ(c.requester->validations[0].error->ec, expected);
}

TEST(HasherProxy, ShutdownWithRequestsInFlightCompletes) {
  cluster_t c(3, 3);
  c.start();
  ASSERT_TRUE(c.ready());
  // 40 blocks of 1 MiB are far more work than the wait below allows for: it ends at the first
  // on_digest line and not at the answers, so that stop() meets unfinished requests.
  c.requester->ask_digests(c.proxy->get_address(), std::vector<std::string>(40, random_block(1 << 20, 5)), timeout);
  ASSERT_TRUE(wait_for([&] { return c.journal->contains(", on_digest"); }));
  c.stop(); // joins every loop, or aborts the program at the deadline
  EXPECT_TRUE(c.journal->contains("net::hasher_proxy, shutdown_finish"));
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(c.journal->contains(fmt::format("hasher-{}, shutdown_finish", i))) << i;
}

} // namespace
} // namespace hasher_test
