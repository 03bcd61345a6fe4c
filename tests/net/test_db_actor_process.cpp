// The store across processes: a process killed with a batch pending, a second process asking
// for a store that is open, and a cluster saved here and loaded by a new process.
//
// The second process is this program again, running only DbActorChild.Run, told what to do
// through the environment.

#include "db/support/store.h"
#include "net/support/db_builders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tallowmere::test::db {
namespace {

namespace fs = std::filesystem;
constexpr const char* child_variable = "TALLOWMERE_DB_ACTOR_CHILD";

void write_records(const fs::path& path, const records_t& records) {
  std::ofstream out(path, std::ios::binary);
  auto put = [&](const std::string& bytes) {
    auto size = static_cast<std::uint32_t>(bytes.size());
    out.write(reinterpret_cast<const char*>(&size), sizeof(size));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  for (auto& [k, v] : records) {
    put(k);
    put(v);
  }
}

records_t read_records(const fs::path& path) {
  records_t out;
  std::ifstream in(path, std::ios::binary);
  auto get = [&](std::string& bytes) {
    std::uint32_t size = 0;
    if (!in.read(reinterpret_cast<char*>(&size), sizeof(size)))
      return false;
    bytes.resize(size);
    return static_cast<bool>(in.read(bytes.data(), size));
  };
  std::string k, v;
  while (get(k) && get(v))
    out.emplace_back(k, v);
  return out;
}

/// Exit status of the child, -1 when it did not end normally within the deadline.
int wait_child(pid_t pid, std::chrono::seconds deadline = std::chrono::seconds(120)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Runs DbActorChild.Run in a new process of this program; its exit status.
int run_child(const std::string& mode, const fs::path& dir, const fs::path& out) {
  auto spec = mode + "\n" + dir.string() + "\n" + out.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(child_variable, spec.c_str(), 1);
    ::execl("/proc/self/exe", "test_db_actor_process", "--gtest_filter=DbActorChild.Run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return wait_child(pid);
}

/// A peer's index of four files, then `clones` downloads of them started (clone-file diffs).
void downloads(const std::function<void(diff_ptr_t)>& apply, const model::cluster_t& cluster, int clones) {
  apply(add_peer('P'));
  apply(add_folder("f"));
  apply(share('P', "f"));
  apply(index(cluster, 'P',
              {peer_file("a", 1, {1}), peer_file("b", 2, {2}), peer_file("c", 3, {3}), peer_file("d", 4, {4})}));
  const char* names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < clones; ++i)
    apply(clone(cluster, 'P', names[i]));
}

// Killed with one clone pending (threshold 3): what was committed is there, the pending
// clone is not, and the store loads.
TEST(DbActorProcess, KilledProcessKeepsWhatWasCommitted) {
  temp_dir_t dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto cluster = make_cluster(1, true);
    auto* h = new harness_t(dir.path(), cluster, 3); // never destroyed: no shutdown, no commit
    downloads([&](diff_ptr_t d) { h->update(std::move(d)); }, *cluster, 4);
    ::_exit(h->db_operational() && h->count_log("committing tx") == 5 ? 0 : 2);
  }
  ASSERT_EQ(wait_child(pid), 0);

  auto committed = make_cluster(1, false); // as loaded from an empty store
  downloads([&](diff_ptr_t d) { apply_ok(*d, *committed); }, *committed, 3);
  auto stored = without_schema([&] {
    auto env = open_store(dir.path() / "mbdx-db");
    auto all = dump(env);
    return records_t(all.begin(), all.end());
  }());
  EXPECT_EQ(stored, stored_form(*committed));
  EXPECT_TRUE(holds(stored, file_of(*committed, 'L', "c")->get_key()));

  auto cluster = make_cluster(2, true);
  harness_t h(dir.path(), cluster);
  EXPECT_FALSE(h.coordinator->load_error);
  EXPECT_TRUE(h.coordinator->apply_errors.empty());
  EXPECT_EQ(stored_form(*cluster), stored_form(*committed));
  EXPECT_TRUE(file_of(*cluster, 'L', "c"));
  EXPECT_FALSE(file_of(*cluster, 'L', "d"));
}

TEST(DbActorProcess, SecondProcessCannotOpenAnOpenStore) {
  temp_dir_t dir;
  auto cluster = make_cluster(1, true);
  harness_t h(dir.path(), cluster);
  ASSERT_TRUE(h.db_operational());
  auto out = dir.path() / "child.txt";
  ASSERT_EQ(run_child("open", dir.path(), out), 0);
  std::ifstream in(out);
  std::string verdict;
  std::getline(in, verdict);
  EXPECT_EQ(verdict, "refused");
  h.stop();
  ASSERT_EQ(run_child("open", dir.path(), out), 0);
  std::ifstream again(out);
  std::getline(again, verdict);
  EXPECT_EQ(verdict, "opened") << "closed stores open again";
}

// Devices, folders, peers' indexes, local updates that drop blocks, a reset, an offer, a
// download, and ignored devices and folders seeded in the store (no diff writes them): a new
// process loads all of it, key for key.
TEST(DbActorProcess, NewProcessLoadsTheSameCluster) {
  temp_dir_t dir;
  { harness_t first(dir.path(), make_cluster(1, true)); }
  {
    auto env = open_store(dir.path() / "mbdx-db");
    tallowmere::db::IgnoredFolder ignored;
    ignored.set_label("skipped");
    store_records(env, {{static_cast<char>(0x14) + digest('I'), "\x14"}, {"\x15ignored-id", ignored.SerializeAsString()}});
  }
  auto cluster = make_cluster(2, true);
  records_t wanted;
  {
    harness_t h(dir.path(), cluster);
    auto apply = [&](diff_ptr_t d) { h.update(std::move(d)); };
    apply(add_peer('P', "p"));
    apply(add_peer('T', "t"));
    apply(add_folder("f"));
    apply(add_folder("g"));
    apply(share('P', "f"));
    apply(share('T', "f"));
    apply(share('P', "g"));
    apply(index(*cluster, 'P', {peer_file("a", 1, {1, 2}), peer_file("b", 2, {2, 3})}));
    apply(index(*cluster, 'T', {peer_file("t", 1, {3})}));
    apply(index(*cluster, 'P', {peer_file("ga", 1, {9})}, "g"));
    apply(scan(*cluster, peer_file("x", 0, {5, 6})));
    apply(scan(*cluster, peer_file("x", 0, {5, 7})));
    apply(scan(*cluster, peer_file("gy", 0, {10}), "g"));
    apply(reset(*cluster, 'P'));
    // After the reset: a config that no longer offers a folder drops its offer.
    apply(cluster_config(*cluster, 'P', {offer("u", 'P', 9, 3)}));
    apply(index(*cluster, 'P', {peer_file("c", 1, {11})}));
    apply(clone(*cluster, 'P', "c"));
    apply(finish_ack(*cluster, "c"));
    ASSERT_TRUE(h.db_operational());
    ASSERT_TRUE(h.coordinator->apply_errors.empty());
    wanted = stored_form(*cluster); // the download's two records wait in the batch until shutdown
    auto stored = h.committed();
    for (int dropped : {1, 2, 6})
      EXPECT_FALSE(holds(stored, block_key(dropped))) << dropped;
    EXPECT_TRUE(holds(stored, block_key(3))) << "t still uses it";
  }
  EXPECT_EQ(cluster->get_ignored_devices().size(), 1u);
  EXPECT_EQ(cluster->get_ignored_folders().size(), 1u);
  EXPECT_FALSE(cluster->get_unknown_folders().empty());

  auto out = dir.path() / "loaded.txt";
  ASSERT_EQ(run_child("load", dir.path(), out), 0);
  EXPECT_EQ(read_records(out), wanted);
}

// The second process of the tests above; skipped unless started by them.
TEST(DbActorChild, Run) {
  auto* spec = std::getenv(child_variable);
  if (!spec)
    GTEST_SKIP() << "started only by the other tests of this program";
  std::istringstream lines(spec);
  std::string mode, dir, out;
  std::getline(lines, mode);
  std::getline(lines, dir);
  std::getline(lines, out);
  auto cluster = make_cluster(3, true);
  harness_t h(dir, cluster);
  if (mode == "open") {
    std::ofstream(out) << (h.db_operational() ? "opened" : "refused") << '\n';
    if (!h.db_operational()) {
      EXPECT_EQ(h.count_log("error net::db, open, mbdx open environment error ("), 1u);
    }
    return;
  }
  ASSERT_TRUE(h.db_operational());
  ASSERT_FALSE(h.coordinator->load_error);
  ASSERT_TRUE(h.coordinator->apply_errors.empty());
  write_records(out, stored_form(*cluster));
}

} // namespace
} // namespace tallowmere::test::db
