/*
 * Checks how a file size is divided into blocks and how a temporary file's name is made,
 * recognised and turned back into a path relative to its root. Block division is held against a
 * table of exact results and then against the rule that the blocks must cover the file. The name
 * tests need make_temporal, is_temporal and relativize to agree on one suffix. They work on path
 * text alone, and no test depends on another.
 */
#include "fs/error.h"
#include "fs/utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace fs = tallowmere::fs;
namespace bfs = boost::filesystem;

namespace {

struct block_case_t {
  const char* name;
  std::uint64_t size;
  std::uint32_t hint;
  fs::block_division_t expected;
};

// 64-bit constants keep the large products exact: 2000 * 16 * mib is 33554432000, too big for 32
// bits.
constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;

// Without a usable hint, a larger block is taken once the count would pass 2000: 262144001 bytes
// need 2001 blocks of 131072, so 1001 of 262144 are expected. At 16777216 the count may exceed
// 2000. The UINT64_MAX counts use a shift plus one, as rounding up by adding first would wrap.
const block_case_t block_cases[] = {
    {"empty file", 0, 0, {0, 0}},
    {"empty file with a hint", 0, 131072, {0, 0}},
    {"one byte", 1, 0, {1, 1}},
    {"just under the smallest block", 131071, 0, {1, 131071}},
    {"exactly the smallest block", 131072, 0, {1, 131072}},
    {"one byte more", 131073, 0, {2, 131072}},
    {"2000 smallest blocks", 2000 * 131072, 0, {2000, 131072}},
    {"one byte past 2000 smallest blocks", 2000 * 131072 + 1, 0, {1001, 262144}},
    {"hint ignored below 128 KiB", 100000, 1048576, {1, 100000}},
    {"listed hint kept even above the size", 200000, 16777216, {1, 16777216}},
    {"hint that is no table size", 1000000, 300000, {8, 131072}},
    {"hint of a table size kept", 10 * mib, 1048576, {10, 1048576}},
    {"hint zero means none", 10 * mib, 0, {80, 131072}},
    {"largest 32-bit size", 4294967295ull, 0, {1024, 4194304}},
    {"exactly 2000 largest blocks", 2000 * 16 * mib, 0, {2000, 16777216}},
    {"more than 2000 largest blocks", 2000 * 16 * mib + 1, 0, {2001, 16777216}},
    {"40 GB", 40000000000ull, 0, {2385, 16777216}},
    {"largest 64-bit size", UINT64_MAX, 0, {(UINT64_MAX >> 24) + 1, 16777216}},
    {"largest 64-bit size with a hint", UINT64_MAX, 131072, {(UINT64_MAX >> 17) + 1, 131072}},
};

} // namespace

TEST(BlockSize, FollowsTheTable) {
  for (const auto& c : block_cases) {
    SCOPED_TRACE(c.name);
    auto got = fs::get_block_size(c.size, c.hint);
    EXPECT_EQ(got.count, c.expected.count);
    EXPECT_EQ(got.size, c.expected.size);
  }
}

// Zero is left out because it gives no blocks, and the second check would then be 0 < 0.
TEST(BlockSize, BlocksCoverTheFileWithAShortLastOne) {
  for (std::uint64_t size : {1ull, 131073ull, 5000000ull, 4294967297ull, 99999999999ull}) {
    SCOPED_TRACE(size);
    auto d = fs::get_block_size(size, 0);
    EXPECT_GE(d.count * d.size, size);
    EXPECT_LT((d.count - 1) * d.size, size);
  }
}

TEST(TemporalName, RoundTrip) {
  bfs::path root = "/srv/folder";
  auto final_path = root / "sub" / "x.bin";
  auto temporary = fs::make_temporal(final_path);
  EXPECT_EQ(temporary, bfs::path("/srv/folder/sub/x.bin.tallowmere-tmp"));
  EXPECT_EQ(temporary.parent_path(), final_path.parent_path());
  EXPECT_TRUE(fs::is_temporal(temporary));
  EXPECT_FALSE(fs::is_temporal(final_path));

  auto back = fs::relativize(temporary, root);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), (fs::relative_t{"sub/x.bin", true}));
  auto plain = fs::relativize(final_path, root);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.value(), (fs::relative_t{"sub/x.bin", false}));
}

TEST(TemporalName, KeepsExtensionAndDots) {
  EXPECT_EQ(fs::make_temporal("dir/a.txt"), bfs::path("dir/a.txt.tallowmere-tmp"));
  EXPECT_EQ(fs::make_temporal("dir/.hidden"), bfs::path("dir/.hidden.tallowmere-tmp"));
  EXPECT_EQ(fs::make_temporal("noext"), bfs::path("noext.tallowmere-tmp"));
}

// The leading dot is part of the suffix, and case matters.
TEST(TemporalName, RecognisesOnlyTheWholeSuffix) {
  struct {
    const char* path;
    bool temporal;
  } const cases[] = {
      {"a.tallowmere-tmp", true},
      {"dir/a.tallowmere-tmp", true},
      {".tallowmere-tmp", true},
      {"a.tallowmere-tmp.bak", false},
      {"tallowmere-tmp", false},
      {"a.tallowmere-tm", false},
      {"a.TALLOWMERE-TMP", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::is_temporal(c.path), c.temporal);
  }
}

// The path with ".." starts with the root's text yet leaves it, so a plain prefix comparison would
// wrongly accept it.
TEST(TemporalName, RelativizeRefusesPathsOutsideTheRoot) {
  for (const char* path : {"/srv/other/x", "/srv/folder/../other/x", "/srv/folder", "relative/x"}) {
    SCOPED_TRACE(path);
    auto r = fs::relativize(path, "/srv/folder");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fs::error_code_t::outside_folder);
  }
}

// A successful result can hold an empty path, so success alone does not promise a file name.
TEST(TemporalName, RelativizeOfABareSuffixIsEmpty) {
  auto r = fs::relativize("/srv/folder/.tallowmere-tmp", "/srv/folder/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), (fs::relative_t{"", true}));
}
