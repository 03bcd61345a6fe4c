#include "fs/internal/sync_all.h"
#include "fs/internal/beneath.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// Starting the write-out is a hint that never changes the data, whatever the descriptor: a file
// written or only read, a pipe, a closed number or a span the call cannot take.
TEST(StartWriteback, IsHarmlessOnAnyDescriptor) {
  auto base = bfs::temp_directory_path() / bfs::unique_path("tallowmere-hint-%%%%-%%%%-%%%%");
  bfs::create_directories(base);
  auto path = base / "file";
  const std::string data(3 << 20, 'x');
  {
    internal::fd_t out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(out);
    ASSERT_EQ(::write(out.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  internal::fd_t written(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  internal::fd_t read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  internal::fd_t pipe_in(pipe_fds[0]), pipe_out(pipe_fds[1]);
  internal::fd_t closed(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int stale = closed.get();
  (void)::close(closed.release());
  ASSERT_TRUE(written && read_only);

  struct {
    const char* what;
    int fd;
    std::uint64_t offset, size;
    int expected;
  } const cases[] = {
      {"what was written", written.get(), 0, data.size(), 0},
      {"a span past the end", written.get(), data.size(), 1 << 20, 0},
      {"nothing", written.get(), 0, 0, 0},
      {"a span beyond 64-bit offsets", written.get(), std::uint64_t{1} << 63, 1, EINVAL},
      {"a span that wraps", written.get(), 1, ~std::uint64_t{0}, EINVAL},
      {"a read-only file", read_only.get(), 0, data.size(), 0},
      {"a pipe's write end", pipe_out.get(), 0, 4096, ESPIPE},
      {"a pipe's read end", pipe_in.get(), 0, 4096, ESPIPE},
      {"a closed number", stale, 0, 4096, EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(internal::start_writeback(c.fd, c.offset, c.size), c.expected);
  }
  // The pipe still carries bytes, and the file still holds them all.
  ASSERT_EQ(::write(pipe_out.get(), "ok", 2), 2);
  char got[2] = {};
  ASSERT_EQ(::read(pipe_in.get(), got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "ok");
  EXPECT_EQ(internal::sync_one(written.get()), 0);
  std::string back(data.size(), '\0');
  ASSERT_EQ(::pread(read_only.get(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data);
  bfs::remove_all(base);
}

} // namespace
