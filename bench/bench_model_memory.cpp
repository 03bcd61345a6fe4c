// A cluster of 1M files with 4 blocks each, built from BEP file infos as a peer's index brings
// them: time, and heap and resident bytes per file beyond the file name.
//
// Each case runs in a fresh child process, as a daemon loads its cluster at start: memory that
// an earlier case freed (and the allocator keeps) must not make a later case look smaller.

#include "model/internal/pool.h"
#include "model/support/model.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace tallowmere;

namespace {

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Small chunks and the large (mmap-ed) ones alike, headers and rounding included, and the
// objects of the model's handle pools, which live outside the heap.
std::size_t heap_bytes() {
  auto info = mallinfo2();
  return info.uordblks + info.hblkhd + model::internal::handle_pool_bytes();
}

// distinct: every file has 4 blocks of its own; otherwise all files share the same 4 blocks
void build(model::cluster_t& cluster, model::folder_info_t& info, std::size_t files, bool distinct,
           std::size_t& name_bytes) {
  constexpr int blocks = 4;
  constexpr std::int32_t block_size = 131072;
  auto& block_map = cluster.get_blocks();
  block_map.reserve(distinct ? files * blocks : blocks);
  info.get_file_infos().reserve(files);
  proto::FileInfo bep;
  for (std::size_t i = 0; i < files; ++i) {
    char name[64];
    auto length = std::snprintf(name, sizeof(name), "photos/2024/IMG_%07zu.jpg", i);
    name_bytes += static_cast<std::size_t>(length);
    bep = test::make_proto_file(name, std::int64_t{blocks} * block_size - 1000, block_size, blocks,
                                distinct ? i * blocks : 0);
    bep.set_sequence(static_cast<std::int64_t>(i + 1));
    auto* counter = bep.mutable_version()->add_counters();
    counter->set_id(0x1234567890abcdefull);
    counter->set_value(i);
    auto file = model::file_info_t::create(cluster.next_uuid(), bep, &info).value();
    for (int b = 0; b < bep.blocks_size(); ++b) {
      auto& bep_block = bep.blocks(b);
      auto block = block_map.by_hash(bep_block.hash());
      if (!block) {
        block = model::block_info_t::create_from_proto(bep_block).value();
        block_map.put(block);
      }
      file->assign_block(block, static_cast<std::size_t>(b));
    }
    info.add(file, true);
  }
}

struct figures_t {
  double seconds, heap, rss, blocks;
};

figures_t measure(std::size_t files, bool distinct) {
  auto cluster = test::make_cluster();
  auto folder = test::add_folder(*cluster, "f1");
  auto peer = test::make_device('p');
  auto info = test::share(*cluster, *folder, peer);
  ::malloc_trim(0);
  auto heap_before = heap_bytes();
  auto rss_before = resident_bytes();
  std::size_t name_bytes = 0;
  auto start = std::chrono::steady_clock::now();
  build(*cluster, *info, files, distinct, name_bytes);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  auto heap = static_cast<double>(heap_bytes() - heap_before);
  auto rss = static_cast<double>(resident_bytes() - rss_before);
  auto names = static_cast<double>(name_bytes);
  auto n = static_cast<double>(files);
  return {took.count(), (heap - names) / n, (rss - names) / n, static_cast<double>(cluster->get_blocks().size())};
}

// The figures of one case, measured in a child process.
bool measure_apart(std::size_t files, bool distinct, figures_t& out) {
  int fds[2];
  if (::pipe(fds) != 0)
    return false;
  auto child = ::fork();
  if (child < 0)
    return false;
  if (child == 0) {
    ::close(fds[0]);
    auto figures = measure(files, distinct);
    auto ok = ::write(fds[1], &figures, sizeof(figures)) == static_cast<ssize_t>(sizeof(figures));
    std::_Exit(ok ? 0 : 1); // the parent owns the rest; skip the teardown of a million files
  }
  ::close(fds[1]);
  auto got = ::read(fds[0], &out, sizeof(out));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got == static_cast<ssize_t>(sizeof(out)) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ClusterOfFiles(benchmark::State& state) {
  auto files = static_cast<std::size_t>(state.range(0));
  auto distinct = state.range(1) != 0;
  for (auto _ : state) {
    figures_t figures{};
    if (!measure_apart(files, distinct, figures)) {
      state.SkipWithError("the measuring process failed");
      return;
    }
    state.SetIterationTime(figures.seconds);
    state.counters["heap_B_per_file"] = figures.heap;
    state.counters["rss_B_per_file"] = figures.rss;
    state.counters["blocks"] = figures.blocks;
    state.counters["file_object_B"] = sizeof(model::file_info_t);
    state.counters["block_object_B"] = sizeof(model::block_info_t);
  }
}

} // namespace

BENCHMARK(BM_ClusterOfFiles)
    ->ArgNames({"files", "distinct_blocks"})
    ->Args({100'000, 1})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
