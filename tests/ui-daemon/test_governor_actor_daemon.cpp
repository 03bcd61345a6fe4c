// The governor in the daemon as the program entry wires it: the real network coordinator with
// its db actor in a temporary configuration directory (every network service off), the fs
// supervisor with the real scanner and file actor on an fs thread whose end sets the shutdown
// flag, and hashing threads. The commands run against real folders on disk; the store is read
// back by a second coordinator afterwards.

#include "ui-daemon/command.h"
#include "ui-daemon/governor_actor.h"

#include "fs/fs_supervisor.h"
#include "hasher/hasher_supervisor.h"
#include "model/folder.h"
#include "model/diff/peer/update_folder.h"
#include "model/diff/support/diff.h"
#include "model/folder_info.h"
#include "net/support/connection_stand_ins.h"
#include "net/support/net_coordinator.h"
#include "ui-daemon/support/governor_rig.h"

#include "trellis/thread/system_context_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

namespace tallowmere::test::daemon {
namespace {

using clock_t = std::chrono::steady_clock;

#if defined(TALLOWMERE_SANITIZED)
constexpr std::size_t file_size = 1 << 20;
#else
constexpr std::size_t file_size = 8 << 20;
#endif

const std::string peer_text = device_id('P').get_value();

struct temp_dir_t {
  std::filesystem::path path;
  temp_dir_t() {
    auto base = std::filesystem::temp_directory_path();
    std::mt19937_64 rng(std::random_device{}());
    path = base / ("governor-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
    std::filesystem::create_directories(path);
  }
  ~temp_dir_t() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void write_file(const std::filesystem::path& path, std::size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::mt19937 rng(7);
  std::string data(size, '\0');
  for (auto& c : data)
    c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

/// One life of the daemon: the network loop on the test thread until it returns, the fs thread
/// and the hashing threads joined afterwards.
struct daemon_t {
  daemon_t(const config::main_t& cfg, const std::vector<std::string>& texts) : net{cfg, 1} {
    for (auto& text : texts) {
      auto r = tallowmere::daemon::command_t::parse(text);
      EXPECT_TRUE(r) << text;
      if (r)
        commands.push_back(std::move(r.value()));
    }
    auto registry = net.sup->get_registry_address();
    fs_sup = fs_ctx->create_supervisor<fs::fs_supervisor_t>()
                 .timeout(std::chrono::milliseconds(cfg.timeout))
                 .registry_address(registry)
                 .fs_config(cfg.fs_config)
                 .hasher_threads(cfg.hasher_threads)
                 .finish();
    fs_sup->add_launcher([this, timeout = std::chrono::milliseconds(cfg.timeout)](model::cluster_ptr_t& cluster) {
      launched_at = clock_t::now();
      replica = cluster;
      governor = fs_sup->create_actor<tallowmere::daemon::governor_actor_t>()
                     .timeout(timeout)
                     .commands(std::move(commands))
                     .cluster(cluster)
                     .autoshutdown_supervisor()
                     .finish();
    });
    for (std::uint32_t i = 1; i <= cfg.hasher_threads; ++i) {
      auto& ctx = hasher_ctxs.emplace_back(new trellis::thread::system_context_thread_t());
      ctx->create_supervisor<hasher::hasher_supervisor_t>()
          .timeout(std::chrono::milliseconds(cfg.timeout / 2))
          .registry_address(registry)
          .index(i)
          .finish();
    }
  }

  /// Runs until the network loop has nothing left, calling `tick` on the network thread between
  /// its handlers; false when that took past the deadline.
  bool run(const std::function<void()>& tick = {}, std::chrono::seconds deadline = 90s) {
    std::promise<void> fs_done;
    fs_end = fs_done.get_future();
    threads.emplace_back([this, done = std::move(fs_done)]() mutable {
      fs_ctx->run();
      fs_ended_at = clock_t::now();
      net.shutdown_flag.exchange(true); // as the program entry's fs thread body does
      done.set_value();
    });
    for (auto& ctx : hasher_ctxs)
      threads.emplace_back([this, ctx]() {
        ctx->run();
        net.shutdown_flag.exchange(true);
      });
    auto ended = net.run_until(
        [&] {
          if (tick)
            tick();
          return net.down();
        },
        deadline);
    if (!ended || fs_end.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "the daemon did not end before the deadline\n");
      std::abort(); // a hang must fail, not stall the run
    }
    for (auto& t : threads)
      t.join();
    threads.clear();
    return ended;
  }

  tallowmere::daemon::commands_t commands;
  coord::network_t net;
  boost::intrusive_ptr<trellis::thread::system_context_thread_t> fs_ctx{new trellis::thread::system_context_thread_t()};
  boost::intrusive_ptr<fs::fs_supervisor_t> fs_sup;
  std::vector<boost::intrusive_ptr<trellis::thread::system_context_thread_t>> hasher_ctxs;
  std::vector<std::thread> threads;
  std::future<void> fs_end;
  // Written on the fs thread, read once it has been joined.
  model::cluster_ptr_t replica;
  boost::intrusive_ptr<tallowmere::daemon::governor_actor_t> governor;
  clock_t::time_point launched_at;
  clock_t::time_point fs_ended_at;
};

config::main_t daemon_config(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto cfg = coord::quiet_config(dir);
  cfg.hasher_threads = 2;
  return cfg;
}

/// Lines of the log holding the text, by index.
std::vector<std::size_t> lines_with(const std::vector<std::string>& lines, std::string_view text) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos)
      found.push_back(i);
  return found;
}

/// Six base32 characters, '-', seven more.
bool is_generated_id(std::string_view id) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  if (id.size() != 14 || id[6] != '-')
    return false;
  for (std::size_t i = 0; i < id.size(); ++i)
    if (i != 6 && alphabet.find(id[i]) == std::string_view::npos)
      return false;
  return true;
}

void expect_stored_cluster(const model::cluster_t& cluster, const std::string& music) {
  auto peer = cluster.get_devices().by_sha256(std::string(32, 'P'));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->get_name(), "laptop");
  EXPECT_TRUE(peer->get_static_uris().empty());
  ASSERT_EQ(cluster.get_folders().size(), 1u);
  auto folder = *cluster.get_folders().begin();
  EXPECT_TRUE(is_generated_id(folder->get_id())) << folder->get_id();
  auto& data = folder->get_data();
  EXPECT_EQ(data.label, "music");
  EXPECT_EQ(data.path.string(), music);
  EXPECT_EQ(data.folder_type, db::send_and_receive);
  EXPECT_EQ(data.pull_order, db::random);
  EXPECT_EQ(data.rescan_interval, 3600u);
  EXPECT_TRUE(data.watched && data.ignore_permissions && data.disable_temp_indexes);
  EXPECT_FALSE(data.read_only || data.ignore_delete || data.paused);
  EXPECT_TRUE(folder->get_folder_infos().by_device(*peer));
  auto local = folder->get_folder_infos().by_device(*cluster.get_device());
  ASSERT_TRUE(local);
  auto file = local->get_file_infos().by_name("a.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->get_size(), static_cast<std::int64_t>(file_size));
  EXPECT_FALSE(cluster.is_tainted());
}

TEST(GovernorDaemon, RunsTheCommandsScansAndEndsAfterInactivity) {
  conn::log_capture_t log;
  temp_dir_t dir;
  auto music = (dir.path / "music").string();
  write_file(dir.path / "music" / "a.bin", file_size);
  auto cfg = daemon_config(dir.path / "config");
  constexpr auto limit = 3s;
  {
    daemon_t d(cfg, {"inactivate:3", "rescan_dirs:1", "add_peer:laptop:" + peer_text,
                     "add_folder:label=music:path=" + music, "share:folder=music:device=laptop",
                     "share:folder=music:device=" + peer_text.substr(0, 7)});
    ASSERT_TRUE(d.run());
    ASSERT_TRUE(d.governor);
    EXPECT_EQ(d.governor->commands_left(), 0u);
    EXPECT_TRUE(d.net.ctx->errors.empty()) << d.net.ctx->errors.front();

    // The inactivity exit, the fs side following it and the network side following the flag:
    // at the earliest one period after the governor began to track.
    EXPECT_EQ(log.count("inactivity timeout, exiting..."), 1u);
    EXPECT_GE(d.fs_ended_at - d.launched_at, limit);
    EXPECT_LE(d.fs_ended_at - d.launched_at, 2 * limit + 30s); // a hang shows, slowness does not
    auto& reason = d.fs_sup->get_shutdown_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->ec, trellis::make_error_code(trellis::shutdown_code_t::child_shutdown_policy));

    // Both copies of the model hold the commands' changes.
    expect_stored_cluster(*d.net.sup->get_cluster(), music);
    expect_stored_cluster(*d.replica, music);
  }

  // In command-line order, each waiting for what it relies on.
  auto lines = log.lines();
  auto first = [&](std::string_view text) {
    auto found = lines_with(lines, text);
    EXPECT_FALSE(found.empty()) << text;
    return found.empty() ? std::string::npos : found.front();
  };
  auto tracked = first("governor, will track inactivity for the next 3 seconds");
  auto scheduled = first("governor, scheduling dirs rescan");
  auto peer_applied = first("applyging update_peer_t");
  auto folder_applied = first("applyging create_folder_t");
  auto forced = first("governor, forcing folder 'music' rescan");
  auto shared = first("applyging share_folder_t");
  auto skipped = first("governor, folder music is already shared with " + peer_text.substr(0, 7));
  EXPECT_LT(tracked, scheduled);
  EXPECT_LT(scheduled, peer_applied);
  EXPECT_LT(peer_applied, folder_applied);
  EXPECT_LT(folder_applied, forced);
  EXPECT_LT(forced, skipped); // the second share was refused while the first was on its way
  EXPECT_LT(forced, shared);

  // A periodic rescan starts only once every requested scan has completed.
  std::size_t requested = 0, completed = 0, rescans = 0;
  for (auto& line : lines) {
    if (line.find("governor, on_scan_completed, folder = ") != std::string::npos)
      ++completed;
    else if (line.find("governor, forcing folder ") != std::string::npos)
      ++requested;
    else if (line.find("governor, issuing folders (") != std::string::npos) {
      EXPECT_EQ(completed, requested) << line;
      requested += std::stoul(line.substr(line.find('(') + 1));
      ++rescans;
    }
  }
  EXPECT_GE(rescans, 2u); // the first scan and at least one periodic one

  // The store holds the same, as a second start loads it.
  coord::network_t again(cfg, 1);
  coord::fs_side_t fs(again);
  ASSERT_TRUE(again.run_until([&] { return fs.replica->loads == 1; }));
  expect_stored_cluster(*again.sup->get_cluster(), music);
  ASSERT_TRUE(again.stop());
  ASSERT_TRUE(fs.join(again));
  expect_stored_cluster(*fs.replica->cluster, music);
}

TEST(GovernorDaemon, ExitsNoSoonerThanOnePeriodAfterAPeersIndex) {
  conn::log_capture_t log;
  temp_dir_t dir;
  auto music = (dir.path / "music").string();
  std::filesystem::create_directories(music);
  auto cfg = daemon_config(dir.path / "config");
  constexpr auto limit = 2s;
  daemon_t d(cfg, {"add_peer:laptop:" + peer_text, "add_folder:label=music:id=m-1:path=" + music,
                   "share:folder=m-1:device=laptop", "inactivate:2"});
  // Once the share is in place, wait a while, then the peer's index arrives: the last change
  // that counts, after which a whole period must pass.
  std::optional<clock_t::time_point> shared_at, indexed_at;
  auto tick = [&] {
    if (indexed_at)
      return;
    auto& cluster = *d.net.sup->get_cluster();
    auto folder = cluster.get_folders().by_id("m-1");
    auto peer = cluster.get_devices().by_sha256(std::string(32, 'P'));
    if (!folder || !peer || !folder->is_shared_with(*peer))
      return;
    auto now = clock_t::now();
    if (!shared_at)
      shared_at = now;
    if (now - *shared_at < 1s)
      return;
    auto diff = model::diff::peer::update_folder_t::create(
        cluster, *peer, "m-1", model::diff::peer::update_folder_t::files_t{test::peer_file("b.bin", 1, {1})});
    ASSERT_TRUE(diff) << diff.error().message();
    d.net.update(std::move(diff.value()));
    indexed_at = now;
  };
  ASSERT_TRUE(d.run(tick));
  ASSERT_TRUE(indexed_at);
  EXPECT_EQ(log.count("inactivity timeout, exiting..."), 1u);
  EXPECT_GE(d.fs_ended_at - *indexed_at, limit);
  EXPECT_LE(d.fs_ended_at - *indexed_at, 2 * limit + 30s);
  auto peer = d.replica->get_devices().by_sha256(std::string(32, 'P'));
  ASSERT_TRUE(peer);
  auto info = d.replica->get_folders().by_id("m-1")->get_folder_infos().by_device(*peer);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->get_file_infos().by_name("b.bin"));
}

} // namespace
} // namespace tallowmere::test::daemon
