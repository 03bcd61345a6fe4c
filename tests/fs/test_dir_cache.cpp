#include "fs/internal/dir_cache.h"

#include "fs/error.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = tallowmere::fs;
namespace internal = tallowmere::fs::internal;
namespace bfs = boost::filesystem;

namespace {

boost::system::error_code sys(int value) { return {value, boost::system::system_category()}; }

struct dirs_t {
  bfs::path base = bfs::temp_directory_path() / bfs::unique_path("tallowmere-dirs-%%%%-%%%%-%%%%");
  bfs::path root = base / "folder";
  bfs::path outside = base / "outside";
  dirs_t() {
    bfs::create_directories(root / "a" / "b");
    bfs::create_directories(outside);
  }
  ~dirs_t() {
    boost::system::error_code ec;
    bfs::remove_all(base, ec);
  }
};

// Creates `leaf` in the directory of `parent`, as the file actor writes a temporary.
void write_at(const internal::parent_t& parent) {
  internal::fd_t fd(::openat(parent.dir.get(), parent.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << parent.leaf;
}

std::size_t count_files(const bfs::path& dir) {
  std::size_t n = 0;
  for (bfs::recursive_directory_iterator it(dir), end; it != end; ++it)
    n += bfs::is_regular_file(it->symlink_status());
  return n;
}

// A kept directory that someone else moved out of the folder, replaced or removed between two
// uses is never written through: the next use refuses what a fresh walk refuses, or writes
// where a fresh walk would.
TEST(DirCache, AChangedDirectoryIsNeverUsedAgain) {
  struct case_t {
    const char* what;
    const char* name;
    std::function<void(const dirs_t&)> change;
    bool create;
    boost::system::error_code ec; ///< else the write lands at `name` below the root
  };
  const case_t cases[] = {
      {"nothing changed", "a/b/x", [](const dirs_t&) {}, false, {}},
      {"a level moved out and a link to it put in its place", "a/b/x",
       [](const dirs_t& d) {
         bfs::rename(d.root / "a", d.outside / "a");
         bfs::create_symlink(d.outside / "a", d.root / "a");
       },
       false, fs::error_code_t::link_in_path},
      {"the last level moved out and a link to it put in its place", "a/b/x",
       [](const dirs_t& d) {
         bfs::rename(d.root / "a" / "b", d.outside / "b");
         bfs::create_symlink(d.outside / "b", d.root / "a" / "b");
       },
       false, fs::error_code_t::link_in_path},
      {"a level moved out and a new directory made in its place", "a/b/x",
       [](const dirs_t& d) {
         bfs::rename(d.root / "a", d.outside / "a");
         bfs::create_directories(d.root / "a" / "b");
       },
       false, {}},
      {"a level moved out, nothing in its place", "a/b/x",
       [](const dirs_t& d) { bfs::rename(d.root / "a", d.outside / "a"); }, false, sys(ENOENT)},
      {"a level moved out, made again by the walk", "a/b/x",
       [](const dirs_t& d) { bfs::rename(d.root / "a", d.outside / "a"); }, true, {}},
      {"a level replaced by a file", "a/b/x",
       [](const dirs_t& d) {
         bfs::rename(d.root / "a", d.outside / "a");
         internal::fd_t(::open((d.root / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
       },
       false, sys(ENOTDIR)},
      {"the root moved away and made again", "a/x",
       [](const dirs_t& d) {
         bfs::rename(d.root, d.outside / "root");
         bfs::create_directories(d.root / "a");
       },
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dirs_t d;
    internal::dir_cache_t cache;
    {
      auto first = cache.open_parent(d.root, "a/b/first", false);
      ASSERT_TRUE(first);
      write_at(first.value());
    }
    ASSERT_EQ(cache.size(), 3u); // the root, a and a/b
    c.change(d);
    auto outside_before = count_files(d.outside); // what the change moved there
    auto parent = cache.open_parent(d.root, c.name, c.create);
    if (c.ec) {
      ASSERT_FALSE(parent);
      EXPECT_EQ(parent.error(), c.ec);
    } else {
      ASSERT_TRUE(parent) << parent.error().message();
      write_at(parent.value());
      struct stat st {};
      EXPECT_EQ(::lstat((d.root / c.name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    EXPECT_EQ(count_files(d.outside), outside_before) << "nothing written outside the folder";
  }
}

// What the owner removes or renames itself is forgotten at once, with everything below it;
// the cache stays within its bound, and a result outlives its directory's eviction.
TEST(DirCache, ForgetsWhatItsOwnerChangedAndStaysBounded) {
  dirs_t d;
  bfs::create_directories(d.root / "a" / "c");
  bfs::create_directories(d.root / "z");
  internal::dir_cache_t cache(4);
  ASSERT_TRUE(cache.open_parent(d.root, "a/b/x", false));
  ASSERT_TRUE(cache.open_parent(d.root, "a/c/x", false));
  EXPECT_EQ(cache.size(), 4u); // the root, a, a/b, a/c
  cache.forget(d.root, "a/b");
  EXPECT_EQ(cache.size(), 3u);
  cache.forget(d.root, "a");
  EXPECT_EQ(cache.size(), 1u) << "a/c goes with a";
  cache.forget(d.root, "ab"); // not a prefix by path
  EXPECT_EQ(cache.size(), 1u);

  // Renamed by the owner, then a new directory under the old name: the new one is used.
  ASSERT_TRUE(cache.open_parent(d.root, "a/b/x", false));
  bfs::rename(d.root / "a", d.root / "renamed");
  cache.forget(d.root, "a");
  bfs::create_directories(d.root / "a" / "b");
  auto parent = cache.open_parent(d.root, "a/b/y", false);
  ASSERT_TRUE(parent);
  write_at(parent.value());
  EXPECT_TRUE(bfs::exists(d.root / "a" / "b" / "y"));
  EXPECT_FALSE(bfs::exists(d.root / "renamed" / "b" / "y"));

  // Evicted while in use: the result's directory stays open until it goes.
  auto held = cache.open_parent(d.root, "renamed/c/held", false);
  ASSERT_TRUE(held);
  ASSERT_TRUE(cache.open_parent(d.root, "z/x", false));
  ASSERT_TRUE(cache.open_parent(d.root, "renamed/b/x", false));
  ASSERT_TRUE(cache.open_parent(d.root, "a/b/x", false));
  EXPECT_EQ(cache.size(), 4u);
  write_at(held.value());
  EXPECT_TRUE(bfs::exists(d.root / "renamed" / "c" / "held"));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);

  // Refused as a walk refuses, before any directory is opened.
  EXPECT_EQ(cache.open_parent(d.root, "../x", false).error(), fs::error_code_t::unsafe_name);
  EXPECT_EQ(cache.open_parent(bfs::path(), "x", false).error(), fs::error_code_t::outside_folder);
}

} // namespace
