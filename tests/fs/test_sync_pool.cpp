#include "fs/internal/sync_pool.h"
#include "fs/internal/beneath.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace internal = tallowmere::fs::internal;
namespace bfs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

struct folder_t {
  bfs::path base = bfs::temp_directory_path() / bfs::unique_path("tallowmere-pool-%%%%-%%%%-%%%%");
  std::vector<internal::fd_t> files;
  folder_t() { bfs::create_directories(base); }
  ~folder_t() {
    files.clear();
    boost::system::error_code ec;
    bfs::remove_all(base, ec);
  }
  std::vector<int> make(std::size_t n) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < n; ++i) {
      auto path = base / ("f" + std::to_string(files.size()));
      files.emplace_back(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      EXPECT_TRUE(files.back());
      EXPECT_EQ(::write(files.back().get(), "data", 4), 4);
      fds.push_back(files.back().get());
    }
    return fds;
  }
};

// A disk whose syncs of chosen descriptors wait until released; it counts what it was asked.
struct gate_t {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<int> held;
  std::multiset<int> asked;
  int sync(int fd) {
    std::unique_lock lock(mutex);
    asked.insert(fd);
    changed.notify_all();
    changed.wait(lock, [&] { return !held.count(fd); });
    return 0;
  }
  void release(int fd) {
    std::lock_guard lock(mutex);
    held.erase(fd);
    changed.notify_all();
  }
  bool wait_asked(int fd) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return asked.count(fd) > 0; });
  }
};

// Every descriptor of every burst is synced once and its outcome lands in its own slot, however
// many threads share the work; a descriptor that cannot be synced fails alone.
TEST(SyncPool, EachDescriptorOfEachBurstGetsItsOwnOutcome) {
  struct {
    const char* what;
    std::size_t threads;
    std::vector<std::size_t> bursts; // sizes
    std::vector<std::size_t> bad;    // positions, over all bursts, given a closed descriptor
  } const cases[] = {
      {"no thread: synced by the caller", 0, {5, 3}, {1, 6}},
      {"one thread", 1, {4, 0, 4}, {7}},
      {"more files than threads", 3, {40, 17}, {0, 39, 56}},
      {"more threads than files", 32, {2, 1}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    folder_t folder;
    std::vector<std::vector<int>> all;
    for (auto size : c.bursts)
      all.push_back(folder.make(size));
    internal::fd_t closed(::open(folder.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int stale = closed.get();
    (void)::close(closed.release()); // a number no descriptor holds now
    std::atomic<int> notified{0};
    internal::sync_pool_t pool(c.threads, [&] { notified.fetch_add(1); });
    std::vector<internal::sync_pool_t::burst_ptr_t> bursts;
    std::size_t position = 0;
    std::size_t handed = 0;
    for (auto& fds : all) {
      for (auto& fd : fds)
        if (std::find(c.bad.begin(), c.bad.end(), position++) != c.bad.end())
          fd = stale;
      handed += !fds.empty() && c.threads > 0;
      bursts.push_back(pool.submit(std::move(fds)));
    }
    position = 0;
    for (std::size_t b = 0; b < bursts.size(); ++b) {
      auto& errors = bursts[b]->wait();
      EXPECT_TRUE(bursts[b]->done());
      ASSERT_EQ(errors.size(), c.bursts[b]);
      for (auto error : errors) {
        bool bad = std::find(c.bad.begin(), c.bad.end(), position) != c.bad.end();
        EXPECT_EQ(error, bad ? EBADF : 0) << position;
        ++position;
      }
    }
    pool.stop();
    EXPECT_EQ(notified.load(), static_cast<int>(handed)) << "one word per burst the threads synced";
  }
}

// The caller goes on while a burst syncs; a later burst may be done first, and each is announced
// when its last sync is back.
TEST(SyncPool, BurstsSyncInTheBackground) {
  folder_t folder;
  gate_t gate;
  std::atomic<int> notified{0};
  internal::sync_pool_t pool(4, [&] { notified.fetch_add(1); }, [&](int fd) { return gate.sync(fd); });
  auto first_fds = folder.make(3);
  auto second_fds = folder.make(2);
  gate.held.insert(first_fds[1]);
  auto first = pool.submit(first_fds);
  ASSERT_TRUE(gate.wait_asked(first_fds[1]));
  auto second = pool.submit(second_fds);
  second->wait();
  EXPECT_FALSE(first->done());
  // The word comes from the syncing thread just after it marked the burst done.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (notified.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(notified.load(), 1);
  gate.release(first_fds[1]);
  EXPECT_EQ(first->wait(), (std::vector<int>{0, 0, 0}));
  pool.stop();
  EXPECT_EQ(notified.load(), 2);
  std::lock_guard lock(gate.mutex);
  EXPECT_EQ(gate.asked.size(), 5u) << "each descriptor once";
}

// Stopping lets every burst handed over finish first; after that the caller syncs by itself.
TEST(SyncPool, StopFinishesTheBurstsHandedOver) {
  folder_t folder;
  gate_t gate;
  internal::sync_pool_t pool(1, {}, [&](int fd) { return gate.sync(fd); });
  auto first_fds = folder.make(2);
  auto second_fds = folder.make(2);
  gate.held.insert(first_fds[0]);
  auto first = pool.submit(first_fds);
  auto second = pool.submit(second_fds);
  ASSERT_TRUE(gate.wait_asked(first_fds[0]));
  std::thread stopper([&] { pool.stop(); });
  gate.release(first_fds[0]);
  stopper.join();
  EXPECT_TRUE(first->done());
  EXPECT_TRUE(second->done());
  EXPECT_EQ(pool.threads(), 0u);
  auto late = pool.submit(folder.make(1));
  EXPECT_TRUE(late->done()) << "synced before submit returns";
  EXPECT_EQ(late->wait(), std::vector<int>{0});
}

// A write-out handed to the threads, or started on the caller's thread by a pool without any,
// leaves every descriptor as it was: a file whose owner closes it at once, a read-only one, a
// pipe; the data still reads back whole.
TEST(SyncPool, WritebackIsAHintOnAnyDescriptor) {
  for (std::size_t threads : {0, 1, 4}) {
    SCOPED_TRACE(threads);
    folder_t folder;
    auto fds = folder.make(1);
    const std::string data(1 << 20, 'y');
    ASSERT_EQ(::pwrite(fds[0], data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    auto path = folder.base / "f0";
    internal::fd_t read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    internal::fd_t closing(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    internal::fd_t pipe_in(pipe_fds[0]), pipe_out(pipe_fds[1]);
    ASSERT_TRUE(read_only && closing);
    {
      internal::sync_pool_t pool(threads, nullptr);
      for (int round = 0; round < 100; ++round) {
        pool.start_writeback(fds[0], 0, data.size());
        pool.start_writeback(read_only.get(), 0, data.size());
        pool.start_writeback(pipe_out.get(), 0, 4096);
      }
      pool.start_writeback(closing.get(), 0, data.size());
      closing = internal::fd_t(); // the pool holds its own descriptor
      auto burst = pool.submit({fds[0]});
      EXPECT_EQ(burst->wait(), std::vector<int>{0});
    } // stopped with write-outs perhaps still queued
    ASSERT_EQ(::write(pipe_out.get(), "ok", 2), 2);
    char got[2] = {};
    ASSERT_EQ(::read(pipe_in.get(), got, 2), 2);
    std::string back(data.size(), '\0');
    ASSERT_EQ(::pread(read_only.get(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == data);
  }
}

} // namespace
