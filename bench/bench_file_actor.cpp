// Append-block throughput of the file actor next to `dd` writing the same number of bytes in
// blocks of the same size to the same folder, measured in the same run.
//
// BM_Append/B/S/M: 4 files of 32 MiB in blocks of B bytes, every block an append-block diff
// relayed by a coordinator stand-in on a network thread, applied to both replicas and then
// written by the file actor on its fs thread, each transaction acknowledged back as a controller
// would; blocks interleaved across the 4 files in order (S = 0) or shuffled (S = 1), with M open
// files kept (2: every block reopens its file; 128: none does). The timed region runs from the
// first block sent to the last one acknowledged (every block is flushed to the kernel before its
// visit returns); "dd_MBps" is `dd if=/dev/zero bs=B` of the same bytes into the same folder,
// right before each timed round, and "vs_dd" our rate over dd's. The finishes follow (each syncs
// its file to disk and renames it): "durable_MBps" is the rate up to the last finish
// acknowledged, "dd_sync_MBps" that of dd with conv=fsync, "vs_dd_sync" the one over the other.

#include "fs/support/file_actor_rig.h"
#include "model/diff/modify/file_lifecycle.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

#include <unistd.h>
#include <string>
#include <vector>

namespace {

using namespace tallowmere;
using namespace tallowmere::test::file_actor;
namespace modify = model::diff::modify;
using clock_type = std::chrono::steady_clock;

constexpr std::int64_t files = 4;
constexpr std::int64_t file_bytes = 32 << 20;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

/// Seconds dd takes to write (and with `sync` to sync) `count` blocks of `block_size` into
/// `dir`; 0 when it fails.
double run_dd(const bfs::path& dir, std::int64_t block_size, std::int64_t count, bool sync) {
  auto out = dir / "dd.bin";
  auto command = "dd if=/dev/zero of=" + out.string() + " bs=" + std::to_string(block_size) +
                 " count=" + std::to_string(count) + (sync ? " conv=fsync" : "") + " status=none 2>/dev/null";
  auto start = clock_type::now();
  bool ok = std::system(command.c_str()) == 0;
  auto took = seconds_since(start);
  boost::system::error_code ec;
  bfs::remove(out, ec);
  return ok ? took : 0;
}

void BM_Append(benchmark::State& state) {
  const auto block_size = static_cast<std::int32_t>(state.range(0));
  const bool shuffled = state.range(1) != 0;
  const auto mru = static_cast<std::uint32_t>(state.range(2));
  const auto blocks = file_bytes / block_size;
  const auto total = files * blocks;

  // A long-running process serves blocks from the heap: glibc raises its mmap threshold to the
  // size of the first large chunk freed. Without this, the pre-built blocks of a round would all
  // be mapped and each free an unmap with its TLB shootdown, which the daemon never pays.
  std::free(std::malloc(17 << 20));
  rig_t rig(mru);
  spdlog::get("fs")->set_level(spdlog::level::warn);
  std::mt19937 random(7);
  std::vector<std::string> pool(4);
  for (auto& data : pool) {
    data.resize(static_cast<std::size_t>(block_size));
    for (auto& c : data)
      c = static_cast<char>(random());
  }

  double ours = 0, durable = 0, dd = 0, dd_sync = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    std::vector<std::string> names;
    std::vector<proto::FileInfo> records;
    for (std::int64_t k = 0; k < files; ++k) {
      names.push_back("r" + std::to_string(round) + "/f" + std::to_string(k));
      records.push_back(peer_file(names.back(), static_cast<std::size_t>(blocks), 0, static_cast<char>('a' + k), 1,
                                  block_size));
    }
    rig.index(records);
    for (auto& name : names)
      rig.clone(name);
    std::vector<std::pair<std::size_t, std::uint32_t>> order; // file, block
    for (std::uint32_t i = 0; i < blocks; ++i)
      for (std::size_t k = 0; k < names.size(); ++k)
        order.emplace_back(k, i);
    if (shuffled)
      std::shuffle(order.begin(), order.end(), random);
    std::vector<model::diff::block_diff_ptr_t> diffs;
    rig.on_network([&] {
      for (auto [k, i] : order)
        diffs.emplace_back(new modify::append_block_t(*rig.peer(names[k]), i, pool[(k + i) % pool.size()], rig.outcome()));
    });
    rig.settle();
    dd_sync += run_dd(rig.root, block_size, total, true);
    auto dd_seconds = run_dd(rig.root, block_size, total, false);
    ::sync(); // dd's pages must not be written back during our round

    auto acked = rig.acks().size();
    auto start = clock_type::now();
    rig.on_network([&] {
      for (auto& d : diffs)
        rig.coordinator->publish(std::move(d));
    });
    bool done = wait_for([&] {
      std::lock_guard lock(rig.outbox->mutex);
      return rig.outbox->outcomes.size() >= static_cast<std::size_t>(total * round);
    });
    auto writing = seconds_since(start);
    rig.on_network([&] {
      for (auto& name : names)
        rig.coordinator->publish(new modify::finish_file_t(*rig.local(name)));
    });
    done = done && wait_for([&] { return rig.acks().size() == acked + names.size(); });
    auto took = seconds_since(start);
    if (!done) {
      state.SkipWithError("the file actor did not finish in time");
      break;
    }
    state.SetIterationTime(writing);
    ours += writing;
    durable += took;
    dd += dd_seconds;
    for (auto& name : names)
      for (std::uint32_t i = 0; i < blocks; ++i)
        if (rig.errors_of(name, i) != 0) {
          state.SkipWithError("a block was not written");
          return;
        }
    boost::system::error_code ec;
    bfs::remove_all(rig.root / ("r" + std::to_string(round)), ec);
  }
  auto bytes = static_cast<double>(files * file_bytes) * static_cast<double>(round);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["dd_MBps"] = dd > 0 ? bytes / dd / 1e6 : 0;
  state.counters["vs_dd"] = dd > 0 && ours > 0 ? dd / ours : 0;
  state.counters["durable_MBps"] = durable > 0 ? bytes / durable / 1e6 : 0;
  state.counters["dd_sync_MBps"] = dd_sync > 0 ? bytes / dd_sync / 1e6 : 0;
  state.counters["vs_dd_sync"] = dd_sync > 0 && durable > 0 ? dd_sync / durable : 0;
}

BENCHMARK(BM_Append)
    ->ArgNames({"block", "shuffled", "mru"})
    ->ArgsProduct({{128 << 10, 16 << 20}, {0, 1}, {128, 2}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
