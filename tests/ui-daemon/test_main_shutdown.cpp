// How the daemon binary ends: on SIGINT and SIGTERM, also in the middle of a folder's first scan;
// after the inactivity period of `inactivate`; and killed during a scan, after which a restart
// scans again and the store holds every file exactly once.

#include "ui-daemon/support/daemon_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

using namespace tallowmere;
using namespace tallowmere::test::daemon;
using tallowmere::test::temp_dir_t;
namespace stdfs = std::filesystem;

namespace {

#if defined(TALLOWMERE_SANITIZED)
constexpr std::size_t scan_files = 2'000;
#else
constexpr std::size_t scan_files = 10'000;
#endif

/// A daemon with one folder of `files` files, added by the command line.
struct folder_rig_t {
  explicit folder_rig_t(std::size_t files) : dir{home.path() / "cfg"}, data{home.path() / "data"} {
    make_files(data, files);
    write_config(quiet_config(dir, 3));
  }
  [[nodiscard]] options_t options(std::vector<std::string> extra = {}) const {
    options_t o;
    o.home = home.path();
    o.args = {"--config_dir", dir.string(), "--log_level", "debug", "--command",
              "add_folder:label=data:id=data-0001:path=" + data.string()};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    return o;
  }

  temp_dir_t home;
  stdfs::path dir;
  stdfs::path data;
};

TEST(MainShutdown, SignalDuringAScanEndsTheDaemonNormally) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    folder_rig_t rig(scan_files);
    process_t daemon(rig.options());
    ASSERT_TRUE(daemon.wait_for("initiating scan of data-0001")) << daemon.output();
    auto took = stop_normally(daemon, sig);
    ASSERT_TRUE(took);
    // The signal came while the folder was being scanned.
    EXPECT_EQ(count_lines(daemon.output(), "completed scanning of data-0001"), 0u) << daemon.output();
    std::printf("%s during the scan of %zu files: ended %.3f s later\n", sig == SIGINT ? "SIGINT" : "SIGTERM",
                scan_files, std::chrono::duration<double>(*took).count());
  }
}

// The moment of a configured logger's line ("[2026-01-02 13:04:05.678] ..."), in milliseconds of
// the day.
std::optional<long> logged_at(const std::string& output, const std::string& text) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    int h = 0, m = 0, s = 0, ms = 0;
    if (line.find(text) != std::string::npos && std::sscanf(line.c_str(), "[%*d-%*d-%*d %d:%d:%d.%d]", &h, &m, &s, &ms) == 4)
      return ((h * 60L + m) * 60 + s) * 1000 + ms;
  }
  return std::nullopt;
}

TEST(MainShutdown, InactivityEndsTheDaemonNormallyAfterItsPeriod) {
  temp_dir_t home;
  auto dir = home.path() / "cfg";
  write_config(quiet_config(dir));
  options_t options;
  options.home = home.path();
  options.args = {"--config_dir", dir.string(), "--log_level", "debug", "--command", "inactivate:2",
                  "--command", "rescan_dirs:1"};
  auto result = run(options);
  ASSERT_TRUE(result.exit);
  EXPECT_TRUE(result.exit->exited && result.exit->status == 0) << result.output;
  EXPECT_EQ(count_lines(result.output, "inactivity timeout, exiting..."), 1u) << result.output;
  auto ran = logged_at(result.output, "no commands left for processing");
  auto done = logged_at(result.output, "normal exit");
  ASSERT_TRUE(ran && done) << result.output;
  auto elapsed = (*done - *ran + 86'400'000) % 86'400'000;
  // Never before the period has passed; how long after it is the benchmark's business.
  EXPECT_GE(elapsed, 2000) << result.output;
  std::printf("inactivate:2: normal exit %.3f s after the commands ran\n", elapsed / 1000.0);
}

/// Temporary directories go to the memory file system while it lives, when there is one.
struct in_memory_t {
  in_memory_t() {
    if (auto* value = std::getenv("TMPDIR"))
      saved = value;
    if (stdfs::is_directory("/dev/shm"))
      ::setenv("TMPDIR", "/dev/shm", 1);
  }
  ~in_memory_t() {
    if (saved)
      ::setenv("TMPDIR", saved->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::optional<std::string> saved;
};

TEST(MainShutdown, KilledDuringAScanARestartScansAgainAndStoresEveryFileOnce) {
  // The store syncs every scanned file to disk, which takes minutes for the two scans on a busy
  // disk and seconds in memory; a killed process loses nothing more in one than in the other.
  std::optional<in_memory_t> memory{std::in_place};
  folder_rig_t rig(scan_files);
  memory.reset();
  {
    process_t daemon(rig.options());
    ASSERT_TRUE(daemon.wait_for("initiating scan of data-0001")) << daemon.output();
    // Some files are committed to the store when the kill comes.
    ASSERT_TRUE(daemon.wait_for("committing tx", 120s, 3)) << daemon.output();
    daemon.signal(SIGKILL);
    auto ended = daemon.wait();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->exited);
    EXPECT_EQ(ended->signal, SIGKILL);
    ASSERT_EQ(count_lines(daemon.output(), "completed scanning of data-0001"), 0u)
        << "the scan ended before the kill";
  }
  auto before = stored_files(rig.dir);
  EXPECT_GT(before.size(), 0u);
  EXPECT_LT(before.size(), scan_files);
  EXPECT_EQ(std::set<std::string>(before.begin(), before.end()).size(), before.size());

  // The same command line again: the folder is known, so only the scan at start runs.
  process_t daemon(rig.options());
  ASSERT_TRUE(daemon.wait_for("completed scanning of data-0001", std::chrono::minutes(10))) << daemon.output();
  ASSERT_TRUE(stop_normally(daemon, SIGTERM));

  std::size_t blocks = 0;
  auto after = stored_files(rig.dir, &blocks);
  std::set<std::string> names(after.begin(), after.end());
  EXPECT_EQ(names.size(), after.size()) << "a file is stored twice";
  // Every file under the folder, each once (the scanner keeps no records of directories).
  std::set<std::string> on_disk;
  for (auto& entry : stdfs::recursive_directory_iterator(rig.data))
    if (entry.is_regular_file())
      on_disk.insert(stdfs::relative(entry.path(), rig.data).generic_string());
  EXPECT_EQ(on_disk.size(), scan_files);
  EXPECT_TRUE(names == on_disk) << names.size() << " stored names for " << on_disk.size() << " files";
  // Every file is smaller than a block and its own content: one block each.
  EXPECT_EQ(blocks, scan_files);
}

} // namespace
