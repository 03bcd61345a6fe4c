// Finished downloads synced in the background: a disk stand-in holds or fails the sync of chosen
// files, so that a burst is still syncing while the fs thread goes on. Real files, real threads;
// every wait has a deadline.

#include "fs/utils.h"
#include "support/file_actor_rig.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace tallowmere::test::file_actor {
namespace {

// Stands in for fsync(2) of the finished downloads, which it knows by their final names: holds
// the syncs of some until released, fails others with EIO, syncs the rest for real.
class disk_t {
public:
  std::function<int(int)> hook() {
    return [this](int fd) { return sync(fd); };
  }
  void hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.insert(name);
  }
  void release(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(name);
    }
    changed_.notify_all();
  }
  void release_all() {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    changed_.notify_all();
  }
  void fail(const std::string& name) {
    std::lock_guard lock(mutex_);
    failing_.insert(name);
  }
  /// Syncs of that file waiting to be released.
  int waiting(const std::string& name) {
    std::lock_guard lock(mutex_);
    return waiting_[name];
  }
  /// Syncs of that file answered.
  int returned(const std::string& name) {
    std::lock_guard lock(mutex_);
    return returned_[name];
  }
  ~disk_t() { release_all(); }

private:
  // The final name of the download whose temporary `fd` holds, relative to the folder.
  std::string name_of(int fd) {
    char target[4096];
    auto link = "/proc/self/fd/" + std::to_string(fd);
    auto n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0)
      return {};
    std::string path(target, static_cast<std::size_t>(n));
    auto folder = path.rfind("/folder/");
    if (folder == std::string::npos || !path.ends_with(fs::temporal_suffix))
      return {};
    path = path.substr(folder + 8);
    return path.substr(0, path.size() - fs::temporal_suffix.size());
  }
  int sync(int fd) {
    auto name = name_of(fd);
    std::unique_lock lock(mutex_);
    ++waiting_[name];
    changed_.wait(lock, [&] { return !held_.count(name); });
    --waiting_[name];
    ++returned_[name];
    if (failing_.count(name))
      return EIO;
    lock.unlock();
    return ::fsync(fd) == 0 ? 0 : errno;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_, failing_;
  std::map<std::string, int> waiting_, returned_;
};

std::int32_t size_of(std::size_t i) { return 100 + static_cast<std::int32_t>(i); }

// Finishes of one file each, reaching the fs side together: one burst.
void finish_together(rig_t& rig, const std::vector<std::string>& names) {
  auto hold = rig.hold_fs();
  for (std::size_t i = 0; i < names.size(); ++i) {
    rig.clone(names[i]);
    rig.append(names[i], 0, block_data(names[i][0], 0, size_of(i)));
    rig.finish(names[i]);
  }
  rig.on_network([] {});
}

// A later burst whose syncs are back first still waits for the one before it: the renames and
// acknowledgements keep the order of the finishes across bursts.
TEST(FileActorBursts, RenamesAndAcknowledgementsKeepTheOrderOfTheFinishes) {
  disk_t disk;
  rig_t rig(128, disk.hook());
  std::vector<std::string> first{"a0", "a1", "a2"}, second{"b0", "b1", "b2"};
  std::vector<proto::FileInfo> records;
  for (std::size_t i = 0; i < 3; ++i) {
    records.push_back(peer_file(first[i], 1, size_of(i)));
    records.push_back(peer_file(second[i], 1, size_of(i)));
  }
  rig.index(records);
  disk.hold("a1");
  finish_together(rig, first);
  ASSERT_TRUE(wait_for([&] { return disk.waiting("a1") == 1; }));
  finish_together(rig, second);
  ASSERT_TRUE(wait_for([&] { return disk.returned("b0") + disk.returned("b1") + disk.returned("b2") == 3; }));
  for (int i = 0; i < 3; ++i)
    rig.round();
  // a0, ahead of the held a1, may be in place already (its burst may have ended alone); nothing
  // after a1 is.
  auto early = rig.acks();
  EXPECT_TRUE(early.empty() || early == std::vector<std::string>{"a0"}) << ::testing::PrintToString(early);
  EXPECT_FALSE(bfs::exists(rig.root / "a2")) << "a2 before a1";
  for (auto& name : second) {
    EXPECT_FALSE(bfs::exists(rig.root / name)) << name << " before the burst ahead of it";
    EXPECT_TRUE(bfs::exists(fs::make_temporal(rig.root / name))) << name;
  }

  disk.release("a1");
  rig.settle();
  EXPECT_EQ(rig.acks(), (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1", "b2"}));
  for (auto* names : {&first, &second}) {
    for (std::size_t i = 0; i < 3; ++i) {
      auto path = rig.root / (*names)[i];
      ASSERT_TRUE(bfs::exists(path)) << path;
      EXPECT_EQ(slurp(path), block_data((*names)[i][0], 0, size_of(i))) << path;
      EXPECT_FALSE(bfs::exists(fs::make_temporal(path))) << path;
    }
  }
  EXPECT_EQ(rig.starts(), 1u);
}

// Whatever touches the path of a finish still syncing waits until that file is in place: a new
// version of it, or the removal of the directory above it.
TEST(FileActorBursts, AnOperationOnAFinishStillSyncingWaitsForIt) {
  struct case_t {
    const char* what;
    const char* file;
    const char* waiter; ///< the name the operation touches
  };
  const case_t cases[] = {
      {"a new version of the same file", "x", "x"},
      {"the directory above it removed", "d/x", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disk_t disk;
    rig_t rig(128, disk.hook());
    std::string name = c.file;
    rig.index({peer_file(name, 1, 300, 'x')});
    disk.hold(name);
    rig.clone(name);
    rig.append(name, 0, block_data('x', 0, 300));
    rig.finish(name);
    ASSERT_TRUE(wait_for([&] { return disk.waiting(name) == 1; }));

    bool removal = std::string(c.waiter) != name;
    if (removal) {
      auto gone = peer_entry(c.waiter, proto::DIRECTORY, {}, true);
      gone.set_sequence(2);
      gone.mutable_version()->mutable_counters(0)->set_value(2);
      rig.index({gone});
    } else {
      rig.index({peer_file(name, 3, 0, 'y', 2)});
    }
    rig.clone(c.waiter);
    auto waits = std::string("fs::file_actor, ") + c.waiter + " waits for the finishes before it";
    ASSERT_TRUE(wait_for([&] { return rig.journal->count(waits) == 1; }));
    EXPECT_TRUE(rig.acks().empty());
    disk.release(name);
    rig.settle();

    EXPECT_EQ(rig.acks(), std::vector<std::string>{name});
    auto path = rig.root / name;
    if (removal) {
      EXPECT_FALSE(bfs::exists(bfs::symlink_status(rig.root / c.waiter))) << "the file was in place, known, and went";
    } else {
      ASSERT_TRUE(bfs::exists(path));
      EXPECT_EQ(slurp(path), block_data('x', 0, 300)) << "the finished version, whole";
    }
    EXPECT_EQ(rig.starts(), 1u);
  }
}

// A failed sync is final: that download stays in its temporary and is not acknowledged, the
// others of its burst still go in place, and the actor stops (its spawner makes a new one).
TEST(FileActorBursts, AFailedSyncLeavesTheTemporaryAndStopsTheActor) {
  disk_t disk;
  rig_t rig(128, disk.hook());
  std::vector<std::string> names{"g0", "g1", "g2"};
  std::vector<proto::FileInfo> records;
  for (std::size_t i = 0; i < names.size(); ++i)
    records.push_back(peer_file(names[i], 1, size_of(i)));
  rig.index(records);
  disk.fail("g1");
  finish_together(rig, names);
  ASSERT_TRUE(wait_for([&] { return rig.starts() == 2; }));
  rig.settle();
  EXPECT_EQ(rig.acks(), (std::vector<std::string>{"g0", "g2"}));
  EXPECT_EQ(disk.returned("g1"), 1) << "never asked again";
  EXPECT_FALSE(bfs::exists(rig.root / "g1"));
  ASSERT_TRUE(bfs::exists(fs::make_temporal(rig.root / "g1")));
  EXPECT_EQ(slurp(fs::make_temporal(rig.root / "g1")), block_data('g', 0, size_of(1)));
  for (auto i : {0u, 2u})
    EXPECT_EQ(slurp(rig.root / names[i]), block_data('g', 0, size_of(i))) << names[i];
}

// The fs side shutting down while a burst syncs: the shutdown waits for it, then the download
// is in place and acknowledged, or, when its sync failed, left in its temporary.
TEST(FileActorBursts, ShutdownWaitsForTheBurstInFlight) {
  struct case_t {
    const char* what;
    bool fails;
  };
  const case_t cases[] = {{"the sync succeeds", false}, {"the sync fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disk_t disk;
    rig_t rig(128, disk.hook());
    rig.index({peer_file("s", 1, 300)});
    disk.hold("s");
    if (c.fails)
      disk.fail("s");
    rig.clone("s");
    rig.append("s", 0, block_data('s', 0, 300));
    rig.finish("s");
    ASSERT_TRUE(wait_for([&] { return disk.waiting("s") == 1; }));
    rig.fs_sup->shutdown();
    ASSERT_TRUE(wait_for([&] { return rig.journal->count("fs::file_actor, shutdown_start") == 1; }));
    EXPECT_FALSE(bfs::exists(rig.root / "s"));
    disk.release("s");
    rig.files.join();
    rig.on_network([] {}); // what the fs side sent last has arrived
    auto path = rig.root / "s";
    if (c.fails) {
      EXPECT_TRUE(rig.acks().empty());
      EXPECT_FALSE(bfs::exists(path));
      ASSERT_TRUE(bfs::exists(fs::make_temporal(path)));
      EXPECT_EQ(slurp(fs::make_temporal(path)), block_data('s', 0, 300));
    } else {
      EXPECT_EQ(rig.acks(), std::vector<std::string>{"s"});
      ASSERT_TRUE(bfs::exists(path));
      EXPECT_EQ(slurp(path), block_data('s', 0, 300));
      EXPECT_FALSE(bfs::exists(fs::make_temporal(path)));
    }
  }
}

} // namespace
} // namespace tallowmere::test::file_actor
