// Scans through the daemon's fs path: the fs supervisor on its thread with its replica and scan
// actor, the hasher proxy with N hashing threads, and a coordinator stand-in on a network thread
// that applies every diff (the replica applies it again). Every thread sleeps as soon as it has
// nothing to do, as in the daemon: no spinning for replies from other threads, which would take
// cores from the hashers. Warm cache: every file is read once before the rows. Rows:
//   BM_FirstScanBig/N    one 4 GiB file, never scanned before (4 MiB blocks)
//   BM_FirstScanTree/N   20,000 files of 1-64 KiB in 100 directories, never scanned before
//   BM_RescanTree/N      the same tree again, every file recorded: nothing is hashed
//   BM_ReadBig/F         one thread's reads alone: the 4 GiB file in 4 MiB blocks through
//                        `fs::file_t::read`, F = 0 each block into a new zero-filled string (the
//                        form that serves a peer's block), F = 1 into one reused buffer (as the
//                        scan's hashing threads read, each on its own)
// with hasher_threads N = 1, 3, 8. References over the same data, measured in the same run:
// "sha256sum_s" (the coreutils tool, one process), "digest_s" (SHA-256 + Adler-32 of the same
// blocks, read from the same files, on min(N, cores) plain threads: the hashing benchmark's
// reference), and for the rescan "find_s" (`find -printf '%s %T@'` over the tree). "x_digest"
// and "x_find" are the row's time over the reference; targets: x_digest <= 1.3 for the big
// file, x_find <= 5 for the rescan. The digest reference runs again before every scan, so that
// scan and reference alternate; "x_digest_lo" / "x_digest_hi" are the best and worst pair.
//
// The data goes to $TALLOWMERE_BENCH_DIR, else the system's temporary directory (about 4.7 GB),
// and is removed at the end.

#include "fs/file.h"
#include "fs/fs_supervisor.h"
#include "fs/scan_actor.h"
#include "fs/support/scan_actors.h"
#include "fs/support/scan_model.h"
#include "fs/utils.h"
#include "hasher/digest.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/support/diff.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tallowmere;
namespace bfs = boost::filesystem;
namespace scan = tallowmere::test::scan;

constexpr std::uint64_t big_size = std::uint64_t{4} << 30;
constexpr std::size_t tree_files = 20000;
constexpr std::size_t tree_dirs = 100;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Wall time of a shell command, its output thrown away.
double run_command(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    return 0;
  return seconds_since(start);
}

std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

void fill_random(std::string& bytes, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    auto v = gen();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  for (std::size_t i = bytes.size() & ~std::size_t{7}; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(gen());
}

void write_all(const bfs::path& path, std::string_view bytes) {
  auto fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

/// The data of the rows, each part made once when a row first needs it; `files` lists (path,
/// size) of the tree.
struct data_t {
  bfs::path root;
  bfs::path big_dir;
  bfs::path tree_dir;
  std::vector<std::pair<bfs::path, std::size_t>> files;
  bool big_made = false;

  data_t() {
    const char* base = std::getenv("TALLOWMERE_BENCH_DIR");
    root = (base ? bfs::path(base) : bfs::temp_directory_path()) / bfs::unique_path("tallowmere-bench-scan-%%%%-%%%%");
    big_dir = root / "big";
    tree_dir = root / "tree";
  }
  ~data_t() {
    boost::system::error_code ec;
    bfs::remove_all(root, ec);
  }
  const bfs::path& big() {
    if (big_made)
      return big_dir;
    big_made = true;
    bfs::create_directories(big_dir);
    std::string chunk(16 << 20, '\0');
    fill_random(chunk, 1);
    auto fd = ::open((big_dir / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::uint64_t offset = 0; offset < big_size; offset += chunk.size()) {
      std::memcpy(chunk.data(), &offset, sizeof(offset)); // every chunk distinct
      for (std::size_t done = 0; done < chunk.size();) {
        auto n = ::write(fd, chunk.data() + done, chunk.size() - done);
        if (n <= 0)
          break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
    run_command("cat " + (big_dir / "big.bin").string()); // warm cache
    return big_dir;
  }
  const std::vector<std::pair<bfs::path, std::size_t>>& tree() {
    if (!files.empty())
      return files;
    std::mt19937 gen(2);
    std::string bytes;
    for (std::size_t i = 0; i < tree_files; ++i) {
      auto dir = tree_dir / ("d" + std::to_string(i % tree_dirs));
      if (i < tree_dirs)
        bfs::create_directories(dir);
      bytes.resize(1024 + gen() % (63 * 1024 + 1));
      fill_random(bytes, i + 10);
      auto path = dir / ("f" + std::to_string(i) + ".bin");
      write_all(path, bytes);
      files.emplace_back(path, bytes.size());
    }
    run_command("find " + tree_dir.string() + " -type f -exec cat {} +"); // warm cache
    return files;
  }
};

data_t& data() {
  static data_t instance;
  return instance;
}

/// SHA-256 + Adler-32 of the blocks the scanner cuts, read from the files, on `threads` plain
/// threads taking files (or the big file's blocks) in turn.
double plain_digest_seconds(const std::vector<std::pair<bfs::path, std::size_t>>& files, std::uint32_t block,
                            std::size_t threads) {
  struct piece_t {
    const bfs::path* path;
    std::uint64_t offset;
    std::size_t size;
  };
  std::vector<piece_t> pieces;
  for (auto& [path, size] : files) {
    auto division = fs::get_block_size(size, block);
    for (std::uint64_t i = 0; i < division.count; ++i) {
      auto offset = i * division.size;
      pieces.push_back({&path, offset, static_cast<std::size_t>(std::min<std::uint64_t>(division.size, size - offset))});
    }
  }
  std::atomic<std::size_t> next{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      std::string buffer;
      for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) {
        auto& p = pieces[i];
        buffer.resize(p.size);
        auto fd = ::open(p.path->c_str(), O_RDONLY);
        auto n = ::pread(fd, buffer.data(), p.size, static_cast<off_t>(p.offset));
        ::close(fd);
        if (n == static_cast<ssize_t>(p.size))
          benchmark::DoNotOptimize(hasher::digest_block(buffer));
      }
    });
  for (auto& w : workers)
    w.join();
  return seconds_since(start);
}

/// The daemon's fs side and network side for one folder rooted at `root`.
struct rig_t {
  static constexpr std::uint32_t seed = 17;
  static constexpr trellis::duration_t no_poll{0};
  scan::network_t network;
  hasher_test::thread_loop_t fs_loop;
  boost::intrusive_ptr<fs::fs_supervisor_t> fs_sup;
  trellis::address_ptr_t scanner;

  static model::cluster_ptr_t make(const bfs::path& root) {
    auto cluster = test::make_cluster(seed);
    auto folder = test::folder_record("f", "bench");
    folder.set_path(root.string());
    (void)model::diff::modify::create_folder_t(folder).apply(*cluster);
    return cluster;
  }

  rig_t(std::uint32_t threads, const bfs::path& root)
      : network(threads, make(root), [root] { return make(root); }, no_poll) {
    fs_sup = fs_loop.ctx->create_supervisor<fs::fs_supervisor_t>()
                 .timeout(30s)
                 .poll_duration(no_poll)
                 .registry_address(network.registry())
                 .fs_config(config::fs_config_t{86400000, 128})
                 .hasher_threads(threads)
                 .finish();
    std::promise<trellis::address_ptr_t> found;
    auto future = found.get_future();
    fs_sup->add_launcher([this, &found](model::cluster_ptr_t&) { found.set_value(fs_sup->get_scan_actor()->get_address()); });
    network.start();
    fs_loop.start();
    scanner = future.get();
  }
  ~rig_t() {
    network.stop();
    fs_loop.join();
  }
  /// One scan of the folder; its wall time.
  double scan() {
    auto before = network.coordinator->completions.load(std::memory_order_acquire);
    auto start = std::chrono::steady_clock::now();
    fs_sup->enqueue(trellis::make_message<fs::payload::scan_folder_t>(scanner, std::string("f")));
    network.coordinator->completions.wait(before, std::memory_order_acquire);
    return seconds_since(start);
  }
};

/// A first scan of `dir` (a fresh model each time), held against the references.
void first_scan(benchmark::State& state, const bfs::path& dir, const std::vector<std::pair<bfs::path, std::size_t>>& files,
                const std::string& sha256sum_command) {
  auto threads = static_cast<std::uint32_t>(state.range(0));
  std::uint64_t bytes = 0;
  for (auto& f : files)
    bytes += f.second;
  auto sha256sum = run_command(sha256sum_command);
  double total = 0;
  double digest_total = 0;
  double x_lo = 0;
  double x_hi = 0;
  for (auto _ : state) {
    // the reference right before each scan: on a shared machine the load moves between rows
    state.PauseTiming();
    auto digest = plain_digest_seconds(files, 0, std::min<std::size_t>(threads, cores()));
    state.ResumeTiming();
    rig_t rig(threads, dir); // nothing recorded yet
    auto seconds = rig.scan();
    state.SetIterationTime(seconds);
    total += seconds;
    digest_total += digest;
    auto x = digest > 0 ? seconds / digest : 0;
    x_lo = x_lo == 0 ? x : std::min(x_lo, x);
    x_hi = std::max(x_hi, x);
  }
  auto mean = total / static_cast<double>(state.iterations());
  auto digest = digest_total / static_cast<double>(state.iterations());
  state.counters["GBps"] = mean > 0 ? static_cast<double>(bytes) / mean / 1e9 : 0;
  state.counters["sha256sum_s"] = sha256sum;
  state.counters["digest_s"] = digest;
  state.counters["x_digest"] = digest > 0 ? mean / digest : 0;
  state.counters["x_digest_lo"] = x_lo; // the best and worst scan over the reference just before it
  state.counters["x_digest_hi"] = x_hi;
  state.counters["x_sha256sum"] = sha256sum > 0 ? mean / sha256sum : 0;
}

void BM_FirstScanBig(benchmark::State& state) {
  auto& dir = data().big();
  std::vector<std::pair<bfs::path, std::size_t>> big;
  big.emplace_back(dir / "big.bin", static_cast<std::size_t>(big_size));
  first_scan(state, dir, big, "sha256sum " + big[0].first.string());
}

void BM_FirstScanTree(benchmark::State& state) {
  auto& d = data();
  first_scan(state, d.tree_dir, d.tree(), "find " + d.tree_dir.string() + " -type f -print0 | xargs -0 sha256sum");
}

void BM_RescanTree(benchmark::State& state) {
  auto threads = static_cast<std::uint32_t>(state.range(0));
  auto& d = data();
  d.tree();
  rig_t rig(threads, d.tree_dir);
  rig.scan(); // records every file
  auto find = run_command("find " + d.tree_dir.string() + " -printf '%s %T@\\n'");
  double total = 0;
  for (auto _ : state) {
    auto seconds = rig.scan();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  auto mean = total / static_cast<double>(state.iterations());
  state.counters["files_per_s"] = mean > 0 ? static_cast<double>(tree_files) / mean : 0;
  state.counters["find_s"] = find;
  state.counters["x_find"] = find > 0 ? mean / find : 0;
}

void BM_ReadBig(benchmark::State& state) {
  auto& dir = data().big();
  bool reuse = state.range(0) != 0;
  constexpr std::size_t block = 4 << 20;
  std::string buffer;
  for (auto _ : state) {
    auto file = fs::file_t::open_read(dir, dir / "big.bin");
    if (!file) {
      state.SkipWithError(file.error().message().c_str());
      return;
    }
    auto start = std::chrono::steady_clock::now();
    for (std::uint64_t offset = 0; offset < big_size; offset += block) {
      if (reuse) {
        buffer.resize(block);
        if (!file.value().read(offset, std::span<char>(buffer)))
          return state.SkipWithError("read failed");
      } else {
        auto bytes = file.value().read(offset, block);
        if (!bytes)
          return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(bytes.value().data());
      }
    }
    state.SetIterationTime(seconds_since(start));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(big_size) * state.iterations());
}

void thread_args(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 3, 8})
    b->Arg(threads);
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_FirstScanBig)->Apply(thread_args)->Iterations(4);
BENCHMARK(BM_ReadBig)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FirstScanTree)->Apply(thread_args)->Iterations(3);
BENCHMARK(BM_RescanTree)->Apply(thread_args)->Iterations(10);

BENCHMARK_MAIN();
