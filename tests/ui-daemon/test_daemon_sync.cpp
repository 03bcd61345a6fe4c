// Two daemon programs, each in a network namespace the test makes (joined by a veth pair),
// find each other by local discovery and keep a folder in step, also when either is killed
// with SIGKILL in the middle of a transfer and started again.

#include "ui-daemon/support/daemon_process.h"

#include "net/support/netns.h"

#include "model/device_id.h"
#include "utils/tls.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace tallowmere::test::daemon {
namespace {

namespace stdfs = std::filesystem;

#if defined(TALLOWMERE_SANITIZED)
constexpr std::size_t large_size = 24u << 20;
#else
constexpr std::size_t large_size = 256u << 20;
#endif

void write_random(const stdfs::path& path, std::size_t size, unsigned seed) {
  stdfs::create_directories(path.parent_path());
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (std::size_t done = 0; done < size; done += chunk.size()) {
    auto n = std::min(chunk.size(), size - done);
    for (std::size_t i = 0; i < n; i += 8) {
      auto v = rng();
      std::memcpy(&chunk[i], &v, std::min<std::size_t>(8, n - i));
    }
    out.write(chunk.data(), static_cast<std::streamsize>(n));
  }
}

/// Names with their sizes and contents (files), kinds otherwise; temporaries included.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    auto rel = stdfs::relative(it->path(), root).generic_string();
    if (it->is_symlink())
      out[rel] = "link:" + stdfs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[rel] = "file:" + std::to_string(std::hash<std::string>{}(ss.str()));
    }
  }
  return out;
}

struct side_t {
  stdfs::path home, config, folder;
  std::string id;
  std::unique_ptr<process_t> process;
};

struct DaemonSync : ::testing::Test {
  DaemonSync() {
    static int serial = 0;
    base = stdfs::temp_directory_path() / ("tallowmere-sync-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(serial++));
    for (auto* s : {&a, &b}) {
      auto name = s == &a ? "a" : "b";
      s->home = base / name;
      s->config = s->home / "config";
      s->folder = s->home / "folder";
      stdfs::create_directories(s->config);
      stdfs::create_directories(s->folder);
      auto cfg = quiet_config(s->config);
      cfg.local_discovery_config = {true, 21027, 1000};
      cfg.device_name = name;
      write_config(cfg);
      auto pair = utils::load_pair(cfg.global_discovery_config.cert_file.c_str(),
                                   cfg.global_discovery_config.key_file.c_str());
      EXPECT_TRUE(pair);
      if (pair)
        s->id = model::device_id_t::from_cert(pair.value().cert_data)->get_value();
    }
  }
  ~DaemonSync() override {
    for (auto* s : {&a, &b})
      if (s->process)
        stop_normally(*s->process, SIGTERM);
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }

  void start(side_t& s) {
    auto& other = &s == &a ? b : a;
    options_t o;
    o.home = s.home;
    o.netns_fd = &s == &a ? ns.fds[0] : ns.fds[1];
    o.args = {"--config_dir", s.config.string(), "--command", "add_peer:other:" + other.id, "--command",
              "add_folder:label=docs:id=f:path=" + s.folder.string(), "--command",
              "share:folder=f:device=" + other.id, "--command", "rescan_dirs:1"};
    s.process = std::make_unique<process_t>(o);
  }
  bool in_step(std::chrono::seconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (tree_of(a.folder) == tree_of(b.folder))
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  /// Kills one side (the receiver, or the sender) while a large file is on its way, starts it
  /// again; the trees end equal.
  void kill_mid_transfer(side_t& from, side_t& to, unsigned seed, bool sender = false) {
    write_random(from.folder / ("large-" + std::to_string(seed)), large_size, seed);
    auto temporary = to.folder / ("large-" + std::to_string(seed) + ".tallowmere-tmp");
    auto end = std::chrono::steady_clock::now() + 120s;
    while (!stdfs::exists(temporary) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(stdfs::exists(temporary));
    auto& victim = sender ? from : to;
    victim.process->signal(SIGKILL);
    ASSERT_TRUE(victim.process->wait(30s));
    start(victim);
    ASSERT_TRUE(in_step(180s)) << victim.process->output();
  }

  netns::pair_t ns{"tsy", "10.231.0.1", "10.231.0.2"};
  stdfs::path base;
  side_t a, b;
};

TEST_F(DaemonSync, FindEachOtherAndSurviveAKillOfEitherSide) {
  ASSERT_TRUE(ns.ok) << "cannot make network namespaces (needs root and iproute2)";
  write_random(a.folder / "one", 1, 1);
  write_random(a.folder / "sub" / "blocks", 3 * (128 << 10) + 5, 2);
  write_random(b.folder / "from-b", 1000, 3);
  start(a);
  start(b);
  ASSERT_TRUE(in_step(120s)) << a.process->output() << b.process->output();
  kill_mid_transfer(a, b, 10); // the receiver killed
  kill_mid_transfer(b, a, 11); // the receiver killed, from the other side
  kill_mid_transfer(a, b, 12, true); // the sender killed
  kill_mid_transfer(b, a, 13, true);
  auto tree = tree_of(b.folder);
  for (auto& [name, _] : tree)
    EXPECT_EQ(name.find(".tallowmere-tmp"), std::string::npos) << name;
}

} // namespace
} // namespace tallowmere::test::daemon
