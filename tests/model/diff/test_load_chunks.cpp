// Chunks decoded on worker threads and applied in order on the calling one.

#include "model/diff/load/chunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallowmere::test {
namespace {

using model::diff::load::run_chunks;

// One run of the first test; with zero workers the same checks on order, slots and window must
// still hold.
struct run_case_t {
  std::size_t chunks, workers, window;
};

TEST(LoadChunks, EveryChunkIsDecodedOnceAndAppliedInOrderWithinTheWindow) {
  // The edge cases are fewer chunks than workers (1 and 3), a window of 1 in which no chunk may be
  // decoded before the previous one is applied, no workers at all, and a window as large as the
  // run (64), which never holds a decode back.
  const run_case_t cases[] = {{1, 3, 8}, {2, 3, 1}, {50, 0, 2}, {50, 3, 2}, {200, 3, 8}, {64, 2, 64}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunks) + " chunks, " + std::to_string(c.workers) + " workers, window " +
                 std::to_string(c.window));
    // Plain, non-atomic elements, so the apply callback may read them only because run_chunks
    // orders a chunk's decode before its apply. The initial value is no valid slot, as slots stay
    // below the window.
    std::vector<std::size_t> slot_of(c.chunks, ~std::size_t{0}); // written by the decoding thread
    std::vector<std::atomic<int>> decoded(c.chunks);
    std::atomic<std::size_t> applied{0};
    std::atomic<bool> beyond{false};
    std::vector<std::size_t> order;
    run_chunks(
        c.chunks, c.workers, c.window,
        [&](std::size_t chunk, std::size_t slot) {
          // With a window of 2 and three chunks applied, chunks 3 and 4 may be decoded but chunk 5
          // may not, since its slot still belongs to chunk 3.
          if (chunk >= applied.load() + c.window)
            beyond = true;
          slot_of[chunk] = slot;
          ++decoded[chunk];
        },
        [&](std::size_t chunk, std::size_t slot) {
          EXPECT_EQ(decoded[chunk].load(), 1);
          EXPECT_EQ(slot_of[chunk], slot); // the decode's writes are seen
          // Slots are reused round robin: with a window of 2, chunk 5 lands in slot 1, as chunks 1
          // and 3 did.
          EXPECT_EQ(slot, chunk % c.window);
          order.push_back(chunk);
          // Stored before apply returns, so a decode that was waiting for this slot already sees
          // the new count.
          applied = chunk + 1;
          return true;
        });
    EXPECT_FALSE(beyond) << "a chunk was decoded before its slot was free";
    ASSERT_EQ(order.size(), c.chunks);
    for (std::size_t i = 0; i < c.chunks; ++i)
      EXPECT_EQ(order[i], i);
  }
}

TEST(LoadChunks, StopAndFailureEndTheRunWithEveryWorkerDone) {
  struct case_t {
    const char* name;
    // The chunk at which apply returns false still counts as applied, so stopping at 40 gives 41.
    std::size_t stop_at;  // apply returns false there
    // The failing chunk is never applied but those before it are, so a throw at 57 gives 57
    // applied chunks, 0 to 56. In the last case chunk 12 may be decoded ahead while chunk 10 waits
    // to be applied, yet the stop at 10 wins and no exception reaches the caller.
    std::size_t throw_at; // decode throws there
    std::size_t applied;  // chunks applied
    bool thrown;
  };
  constexpr std::size_t none = ~std::size_t{0};
  const case_t cases[] = {
      {"stop at the first chunk", 0, none, 1, false},
      {"stop deep in", 40, none, 41, false},
      {"decode fails at the first chunk", none, 0, 0, true},
      {"decode fails deep in", none, 57, 57, true},
      {"decode fails after the stop", 10, 12, 11, false},
  };
  for (std::size_t workers : {0, 3})
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(std::to_string(workers) + " workers");
      std::atomic<std::size_t> decodes{0};
      std::size_t applied = 0;
      bool thrown = false;
      try {
        run_chunks(
            100, workers, 4,
            [&](std::size_t chunk, std::size_t) {
              ++decodes;
              if (chunk == c.throw_at)
                throw std::runtime_error("bad chunk");
            },
            [&](std::size_t chunk, std::size_t) {
              ++applied;
              return chunk != c.stop_at;
            });
      } catch (const std::runtime_error& e) {
        thrown = true;
        EXPECT_EQ(std::string(e.what()), "bad chunk");
      }
      EXPECT_EQ(thrown, c.thrown);
      EXPECT_EQ(applied, c.applied);
      auto after = decodes.load();
      EXPECT_LE(after, c.applied + 4 + 1); // never past the window
      // Every worker has ended: nothing decodes any more.
      EXPECT_EQ(decodes.load(), after);
    }
}

} // namespace
} // namespace tallowmere::test
