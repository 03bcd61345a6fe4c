#include "hasher/digest.h"
#include "hasher/hasher_actor.h"
#include "hasher/hasher_supervisor.h"
#include "hasher/support/loop.h"

#include <gtest/gtest.h>

#include <random>

namespace hasher_test {
namespace {

constexpr trellis::duration_t timeout = std::chrono::seconds(5);

// One hashing thread, and a network thread with the registry, a coordinator stand-in and a
// requester that talks to the hasher directly.
struct hashing_t {
  std::shared_ptr<journal_sink_t> journal = install_journal();
  thread_loop_t network;
  thread_loop_t hashing;
  boost::intrusive_ptr<trellis::thread::supervisor_thread_t> net_sup;
  boost::intrusive_ptr<hasher::hasher_supervisor_t> sup;
  boost::intrusive_ptr<requester_t> requester;
  hasher::hasher_actor_t* hasher = nullptr;

  hashing_t() {
    net_sup = network.ctx->create_supervisor<trellis::thread::supervisor_thread_t>()
                  .timeout(timeout)
                  .create_registry()
                  .finish();
    net_sup->create_actor<stand_in_t>().timeout(timeout).name("net::coordinator").finish();
    requester = net_sup->create_actor<requester_t>().timeout(timeout).finish();
    sup = hashing.ctx->create_supervisor<hasher::hasher_supervisor_t>()
              .index(2)
              .timeout(timeout)
              .registry_address(net_sup->get_registry_address())
              .finish();
    network.start();
    hashing.start();
    // The line is logged on the hashing thread after the hasher joined its supervisor.
    if (wait_for([&] { return journal->contains("hasher-2, on_start"); }))
      for (auto* actor : sup->get_alive_actors())
        if (auto* h = dynamic_cast<hasher::hasher_actor_t*>(actor))
          hasher = h;
  }
  ~hashing_t() {
    net_sup->shutdown();
    network.join();
    hashing.join(); // follows the coordinator
  }
};

TEST(HasherActor, AnswersDigestsAcrossThreads) {
  hashing_t h;
  ASSERT_TRUE(h.hasher);
  EXPECT_EQ(h.hasher->get_identity(), "hasher-2");
  std::vector<std::string> blocks;
  for (std::uint32_t i = 0; i < 20; ++i)
    blocks.push_back(random_block(i * 7919, i));
  h.requester->ask_digests(h.hasher->get_address(), blocks, timeout);
  ASSERT_TRUE(wait_for([&] { return h.requester->answered.load() == blocks.size(); }));

  std::lock_guard lock(h.requester->mutex);
  for (const auto& d : h.requester->digests) {
    SCOPED_TRACE(d.block_index);
    ASSERT_FALSE(d.error);
    ASSERT_LT(d.block_index, blocks.size());
    EXPECT_EQ(d.data, blocks[d.block_index]); // the request comes back with the response
    EXPECT_TRUE(d.custom);
    auto expected = hasher::digest_block(blocks[d.block_index]);
    EXPECT_EQ(d.digest, expected.digest);
    EXPECT_EQ(d.weak, expected.weak);
  }
}

TEST(HasherActor, ValidatesWithoutCopying) {
  hashing_t h;
  ASSERT_TRUE(h.hasher);
  auto block = random_block(131072, 3);
  auto digest = hasher::digest_block(block).digest;
  h.requester->ask_validation(h.hasher->get_address(), block, digest, timeout);
  h.requester->ask_validation(h.hasher->get_address(), block, digest.substr(0, 31), timeout);
  h.requester->ask_validation(h.hasher->get_address(), block, digest + "x", timeout);
  ASSERT_TRUE(wait_for([&] { return h.requester->answered.load() == 3; }));
  std::lock_guard lock(h.requester->mutex);
  ASSERT_EQ(h.requester->validations.size(), 3u);
  int valid = 0;
  for (const auto& v : h.requester->validations) {
    EXPECT_FALSE(v.error);
    valid += v.valid;
  }
  EXPECT_EQ(valid, 1);
}

TEST(HasherActor, SupervisorEndsWithItsHasher) {
  hashing_t h;
  ASSERT_TRUE(h.hasher);
  auto* hasher = h.hasher;
  EXPECT_EQ(h.sup->get_identity().rfind("hasher::supervisor ", 0), 0u) << h.sup->get_identity();
  h.sup->enqueue(trellis::make_message<trellis::payload::shutdown_trigger_t>(h.sup->get_address(),
                                                                             hasher->get_address(), nullptr));
  h.hashing.join(); // the thread's loop returns once the supervisor followed its child
  EXPECT_EQ(h.sup->get_state(), trellis::state_t::shut_down);
}

} // namespace
} // namespace hasher_test
