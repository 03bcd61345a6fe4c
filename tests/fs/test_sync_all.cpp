#include "fs/internal/sync_all.h"
#include "fs/internal/beneath.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace internal = tallowmere::fs::internal;
namespace bfs = boost::filesystem;

namespace {

// Every descriptor is synced once and its outcome lands in its own slot, however many helper
// threads share the work; a descriptor that cannot be synced fails alone.
TEST(SyncAll, EachDescriptorGetsItsOwnOutcome) {
  auto base = bfs::temp_directory_path() / bfs::unique_path("tallowmere-sync-%%%%-%%%%-%%%%");
  bfs::create_directories(base);
  struct {
    const char* what;
    std::size_t files;
    std::size_t helpers;
    std::vector<std::size_t> bad; // positions given a closed descriptor
  } const cases[] = {
      {"none", 0, internal::sync_helpers, {}},
      {"one, on the caller's thread", 1, internal::sync_helpers, {}},
      {"no helpers", 5, 0, {2}},
      {"more files than threads", 40, 3, {0, 17, 39}},
      {"more threads than files", 3, 16, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<internal::fd_t> files;
    std::vector<int> fds;
    for (std::size_t i = 0; i < c.files; ++i) {
      auto path = base / (std::string(c.what) + std::to_string(i));
      files.emplace_back(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      ASSERT_TRUE(files.back());
      ASSERT_EQ(::write(files.back().get(), "data", 4), 4);
      fds.push_back(files.back().get());
    }
    internal::fd_t closed(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int stale = closed.get();
    (void)::close(closed.release()); // a number no descriptor holds now
    for (auto i : c.bad)
      fds[i] = stale;
    auto errors = internal::sync_all(fds, c.helpers);
    ASSERT_EQ(errors.size(), fds.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      bool bad = std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end();
      EXPECT_EQ(errors[i], bad ? EBADF : 0) << i;
    }
  }
  bfs::remove_all(base);
}

} // namespace
