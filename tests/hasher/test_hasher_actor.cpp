#include "hasher/digest.h"
#include "hasher/hasher_actor.h"
#include "hasher/hasher_supervisor.h"
#include "hasher/support/loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <unistd.h>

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
  /// Asks the hasher for every place and waits for every answer.
  bool ask_reads(const hasher::read_source_ptr_t& source, const std::vector<requester_t::place_t>& places) {
    requester->ask_reads(hasher->get_address(), source, places, timeout);
    return wait_for([&] { return requester->answered.load() == places.size(); });
  }
  ~hashing_t() {
    net_sup->shutdown();
    network.join();
    hashing.join(); // follows the coordinator
  }
};

/// A source over a temporary file holding `content`, already unlinked: read through the open
/// descriptor only. Null when the file could not be made.
hasher::read_source_ptr_t unlinked_source(const std::string& content) {
  std::string pattern = (std::filesystem::temp_directory_path() / "hasher-read-XXXXXX").string();
  auto fd = ::mkstemp(pattern.data());
  if (fd < 0)
    return {};
  ::unlink(pattern.c_str());
  auto written = ::write(fd, content.data(), content.size());
  auto source = hasher::read_source_t::duplicate(fd);
  ::close(fd);
  if (written != static_cast<ssize_t>(content.size()) || !source)
    return {};
  return source.value();
}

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

// Blocks named by their place are read on the hashing thread; a read that fails is answered
// with its error, and the hasher goes on with the next request.
TEST(HasherActor, ReadsBlocksOfAFileAndGoesOnAfterAFailedRead) {
  struct case_t {
    const char* name;
    std::uint64_t offset;
    std::uint32_t size;
    int error; // 0: the digest of those bytes
  };
  const case_t cases[] = {
      {"first block", 0, 131072, 0},   {"past the end", 250000, 131072, ENOENT},
      {"middle", 131072, 100000, 0},   {"wholly beyond", 1 << 20, 10, ENOENT},
      {"last bytes", 249990, 10, 0},   {"empty", 0, 0, 0},
  };
  hashing_t h;
  ASSERT_TRUE(h.hasher);
  auto content = random_block(250000, 9);
  auto source = unlinked_source(content);
  ASSERT_TRUE(source);
  std::vector<requester_t::place_t> places;
  for (auto& c : cases)
    places.push_back({c.offset, c.size});
  ASSERT_TRUE(h.ask_reads(source, places));

  std::lock_guard lock(h.requester->mutex);
  for (const auto& d : h.requester->digests) {
    ASSERT_LT(d.block_index, std::size(cases));
    auto& c = cases[d.block_index];
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(d.error); // never an error of the request: the hasher answered
    if (c.error) {
      EXPECT_EQ(d.read_error.value(), c.error);
      EXPECT_TRUE(d.digest.empty());
    } else {
      EXPECT_FALSE(d.read_error) << d.read_error.message();
      auto bytes = content.substr(static_cast<std::size_t>(c.offset), c.size);
      EXPECT_EQ(d.data, bytes);
      EXPECT_EQ(d.digest, hasher::digest_block(bytes).digest);
      EXPECT_EQ(d.weak, hasher::digest_block(bytes).weak);
    }
  }
  EXPECT_EQ(h.hasher->get_state(), trellis::state_t::operational);
  EXPECT_EQ(h.journal->count("read error"), 2u);
}

// A run is read and digested block by block and answered once; a read that fails stops it,
// and the digests made before it come back with the error.
TEST(HasherActor, DigestsARunOfBlocksAndKeepsThoseBeforeAFailedRead) {
  struct run_case_t {
    const char* name;
    requester_t::place_t place;
    std::size_t digested; // blocks with a digest in the answer
    int error;
  };
  const run_case_t cases[] = {
      {"three whole blocks", {0, 65536, 3}, 3, 0},
      {"the last block short", {65536, 65536, 3, 3000}, 3, 0},
      {"the third block past the end", {0, 100000, 3}, 2, ENOENT},
      {"the second block cut by the end", {131072, 65536, 4}, 1, ENOENT},
      {"the first block past the end", {300000, 65536, 2}, 0, ENOENT},
  };
  hashing_t h;
  ASSERT_TRUE(h.hasher);
  auto content = random_block(250000, 10);
  auto source = unlinked_source(content);
  ASSERT_TRUE(source);
  std::vector<requester_t::place_t> places;
  for (auto& c : cases)
    places.push_back(c.place);
  ASSERT_TRUE(h.ask_reads(source, places));

  std::lock_guard lock(h.requester->mutex);
  for (const auto& d : h.requester->digests) {
    ASSERT_LT(d.block_index, std::size(cases));
    auto& c = cases[d.block_index];
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(d.error);
    EXPECT_EQ(d.read_error.value(), c.error);
    ASSERT_EQ(d.run.size(), c.digested);
    for (std::uint32_t i = 0; i < d.run.size(); ++i) {
      SCOPED_TRACE(i);
      auto size = i + 1 == c.place.count && c.place.last_size ? c.place.last_size : c.place.size;
      auto bytes = content.substr(static_cast<std::size_t>(c.place.offset) + i * c.place.size, size);
      ASSERT_EQ(bytes.size(), size);
      EXPECT_EQ(d.run[i].digest, hasher::digest_block(bytes).digest);
      EXPECT_EQ(d.run[i].weak, hasher::digest_block(bytes).weak);
    }
  }
  EXPECT_EQ(h.hasher->get_state(), trellis::state_t::operational);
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
