/*
 * Replays choices and releases against loads_t and checks which hasher is picked. A choice takes
 * the least loaded hasher, the first one from a start position among equals, and adds one to its
 * load; a release takes one off. The start moves on by one with each choice, so idle hashers take
 * turns.
 */
#include "hasher/internal/loads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tallowmere::hasher::internal::loads_t;

namespace {

// A script: 'c' chooses (expecting the hasher index), 'r' releases one request of a hasher.
struct step_t {
  char op;
  std::size_t index;
};

struct script_t {
  const char* name;
  std::size_t hashers;
  std::vector<step_t> steps;
  // One load per hasher, compared after the last step.
  std::vector<std::uint32_t> final_loads;
};

// The last script releases hasher 1 twice after a single choice, so its load must stop at 0 and
// not wrap around.
const script_t scripts[] = {
    {"three idle, then all busy", 3, {{'c', 0}, {'c', 1}, {'c', 2}, {'c', 0}, {'c', 1}}, {2, 2, 1}},
    {"an idle hasher wins over the rotation",
     3,
     {{'c', 0}, {'c', 1}, {'c', 2}, {'r', 1}, {'c', 1}, {'c', 1}},
     // start 0, loads 1,0,1: idle 1; start 1, loads 1,1,1: 1 is visited first
     {1, 2, 1}},
    {"least loaded, first from the start among equals",
     3,
     {{'c', 0}, {'c', 1}, {'c', 2}, {'c', 0}, {'r', 2}, {'c', 2}, {'c', 2}, {'c', 1}},
     // start 1, loads 2,1,0: idle 2; start 2, loads 2,1,1: 2 comes before 1; start 0, loads 2,1,2: 1
     {2, 2, 2}},
    {"one hasher takes everything", 1, {{'c', 0}, {'c', 0}, {'r', 0}, {'c', 0}}, {2}},
    {"release of an unknown hasher changes nothing", 2, {{'c', 0}, {'r', 5}, {'c', 1}, {'r', 1}, {'r', 1}}, {1, 0}},
};

} // namespace

TEST(HasherLoads, FollowScriptedLoads) {
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    loads_t loads(s.hashers);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& step = s.steps[i];
      if (step.op == 'c') {
        auto chosen = loads.choose();
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen, step.index);
      } else {
        loads.release(step.index);
      }
    }
    for (std::size_t i = 0; i < s.final_loads.size(); ++i)
      EXPECT_EQ(loads.load(i), s.final_loads[i]) << "hasher " << i;
  }
}

TEST(HasherLoads, StartRotatesOnEveryChoice) {
  loads_t loads(3);
  // Nothing is released here: the start depends on the number of choices alone, so after the
  // fourth it is 4 % 3 = 1.
  for (std::size_t i = 1; i <= 7; ++i) {
    ASSERT_TRUE(loads.choose());
    EXPECT_EQ(loads.start(), i % 3);
  }
}

TEST(HasherLoads, NoHashersMeansNoChoice) {
  loads_t loads(0);
  EXPECT_FALSE(loads.choose());
  EXPECT_FALSE(loads.choose());
  // A release with no hashers must be harmless as well.
  loads.release(0);
  EXPECT_EQ(loads.size(), 0u);
}

TEST(HasherLoads, SpreadsASteadyStreamEvenly) {
  loads_t loads(8);
  std::vector<int> taken(8, 0);
  for (int i = 0; i < 800; ++i) {
    auto chosen = loads.choose();
    ASSERT_TRUE(chosen);
    ++taken[*chosen];
    loads.release(*chosen); // answered before the next request: always idle
  }
  // All loads are 0 at each choice, so the start alone decides and 800 requests give 8 hashers 100
  // each.
  for (int count : taken)
    EXPECT_EQ(count, 100);
}
