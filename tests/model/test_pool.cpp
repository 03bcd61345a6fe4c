/*
 * Exercises the model's object pools directly and through files and blocks. One test runs in any
 * build and checks that handles map to distinct objects while slots are freed and reused. The
 * others need AddressSanitizer and skip themselves without it: they expect reports for stray
 * reads, double frees and leaks, and a delay before a freed slot returns. Faulty accesses run
 * inside death tests, in a child process, so the test program itself goes on.
 */
#include "model/block_info.h"
#include "model/file_info.h"
#include "model/internal/pool.h"
#include "support/model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace tallowmere;
namespace internal = tallowmere::model::internal;

namespace {

// A pool of the tests' own, made as the model makes its pools: never destroyed.
internal::handle_pool_t& own_pool(std::size_t size, std::size_t align) {
  return *new internal::handle_pool_t(size, align);
}

// The object a handle of `pool` names, computed the way the model's handles resolve.
void* object_at(internal::handle_pool_t& pool, std::uint32_t handle) {
  // Handles count from 1, which leaves 0 free to mean no object: handle 1 is at the base, handle 3
  // two strides further. The cast makes the product 64-bit on 64-bit platforms, past the range of
  // the handle type.
  return pool.base() + static_cast<std::size_t>(handle - 1) * pool.stride();
}

void read_byte(const void* p) {
  // The volatile read cannot be optimised away, so the sanitizer gets a real load to check.
  volatile char c = *static_cast<const volatile char*>(p);
  (void)c;
}

} // namespace

TEST(ModelPool, HandlesNameTheirObjectsThroughFreeAndReuse) {
  struct case_t {
    std::size_t size;
    std::size_t align;
  };
  const case_t cases[] = {{8, 8}, {12, 4}, {24, 8}, {40, 8}, {56, 8}, {72, 8}, {96, 16}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.align));
    auto& pool = own_pool(c.size, c.align);
    std::vector<void*> live;
    for (int i = 0; i < 3000; ++i)
      live.push_back(pool.allocate(c.size));
    // Frees 1500 of the 3000 objects, leaving holes between live ones, and nulls their entries so
    // the handle checks skip them. The 2000 allocations that follow need at least 500 slots beyond
    // those holes.
    for (std::size_t i = 0; i < live.size(); i += 2)
      pool.deallocate(std::exchange(live[i], nullptr), c.size);
    for (int i = 0; i < 2000; ++i)
      live.push_back(pool.allocate(c.size));
    std::set<std::uint32_t> handles;
    for (auto* p : live) {
      if (!p)
        continue;
      auto handle = pool.handle_of(p);
      ASSERT_NE(handle, 0u);
      EXPECT_EQ(object_at(pool, handle), p);
      // A failed insert would mean that two live objects share a handle.
      EXPECT_TRUE(handles.insert(handle).second);
      std::memset(p, 0xa5, c.size); // every live object is usable whole
    }
    for (auto* p : live)
      pool.deallocate(p, c.size);
  }
}

// Under AddressSanitizer the pools poison whatever is not handed out.
TEST(ModelPool, UsesOfWhatIsNotHandedOutAreReported) {
  if (!internal::poisoned_pools)
    GTEST_SKIP() << "AddressSanitizer builds only";
  struct case_t {
    const char* name;
    // Produces the address of memory that is not handed out. It is called within the death
    // statement, so the allocation, the release and the read all happen in the child.
    std::function<const void*()> dangling;
  };
  const case_t cases[] = {
      {"a file after its last reference went",
       [] {
         auto cluster = test::make_cluster();
         auto folder = test::add_folder(*cluster, "f1");
         auto info = folder->is_shared_with(*cluster->get_device());
         auto file = model::file_info_t::create(cluster->next_uuid(), test::make_proto_file("a", 10, 10, 1), info.get())
                         .value();
         // The address is taken before the reset, since the smart pointer gives none afterwards.
         const void* raw = file.get();
         file.reset();
         return raw;
       }},
      {"a block after its last reference went",
       [] {
         proto::BlockInfo bep;
         bep.set_hash(test::make_hash(7));
         bep.set_size(10);
         auto block = model::block_info_t::create_from_proto(bep).value();
         const void* raw = block.get();
         block.reset();
         return raw;
       }},
      {"a byte block after it was freed",
       [] {
         auto* p = internal::allocate_bytes(24);
         internal::deallocate_bytes(p, 24);
         return static_cast<const void*>(p);
       }},
      {"the slot past the newest object",
       [] {
         // The pool is new and has handed out one object, so the next stride belongs to nobody.
         auto& pool = own_pool(40, 8);
         auto* p = static_cast<const std::byte*>(pool.allocate(40));
         return static_cast<const void*>(p + pool.stride());
       }},
      {"the padding of an object",
       [] {
         // 20 bytes rounded up to alignment 8 give 24, so offset 20 is the first of four padding
         // bytes.
         auto& pool = own_pool(20, 8); // stride 24
         auto* p = static_cast<const std::byte*>(pool.allocate(20));
         return static_cast<const void*>(p + 20);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(read_byte(c.dangling()), "use-after-poison");
  }
}

TEST(ModelPool, FreeingTwiceIsReported) {
  if (!internal::poisoned_pools)
    GTEST_SKIP() << "AddressSanitizer builds only";
  auto& pool = own_pool(32, 8);
  auto* p = pool.allocate(32);
  // The first free is valid and happens in the parent. Only the second belongs in the death
  // statement.
  pool.deallocate(p, 32);
  EXPECT_DEATH(pool.deallocate(p, 32), "double-free of the pooled object");
}

TEST(ModelPool, AFreedSlotWaitsBeforeItIsReused) {
  if (!internal::poisoned_pools)
    GTEST_SKIP() << "AddressSanitizer builds only";
  // A slot reused at once would turn a use after free into a use of a stranger: no report.
  auto& pool = own_pool(64, 8);
  auto* first = pool.allocate(64);
  pool.deallocate(first, 64);
  std::vector<void*> taken;
  // Takes half as many slots as fit into the quarantine's byte budget, staying well below the
  // point where the first slot might come back.
  for (std::size_t i = 0; i < internal::free_slots_t::quarantine_bytes / 64 / 2; ++i) {
    taken.push_back(pool.allocate(64));
    EXPECT_NE(taken.back(), first);
  }
  for (auto* p : taken)
    pool.deallocate(p, 64);
}

TEST(ModelPool, ObjectsNeverFreedFailTheProgramAsLeaks) {
  if (!internal::poisoned_pools)
    GTEST_SKIP() << "AddressSanitizer builds only";
  // The threadsafe style runs the test binary anew for the child, so objects left in pools by
  // earlier tests do not count as leaks there.
  GTEST_FLAG_SET(death_test_style, "threadsafe"); // a child that starts clean
  if (auto* options = std::getenv("ASAN_OPTIONS"); options && std::string(options).find("detect_leaks=0") != std::string::npos)
    GTEST_SKIP() << "leak checks are off";
  // std::exit does not destroy local variables, so the pointers are reset by hand and the extra
  // reference alone keeps the file alive. The child asks for status 0, so status 23 shows that the
  // leak check at exit made the run fail.
  EXPECT_EXIT(
      {
        auto cluster = test::make_cluster();
        auto folder = test::add_folder(*cluster, "f1");
        auto info = folder->is_shared_with(*cluster->get_device());
        auto file = model::file_info_t::create(cluster->next_uuid(), test::make_proto_file("a", 10, 10, 1), info.get())
                        .value();
        intrusive_ptr_add_ref(file.get()); // one reference nobody gives back
        file.reset();
        info.reset();
        folder.reset();
        cluster.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(23), "pooled objects of [0-9]+ bytes were never freed");
}
