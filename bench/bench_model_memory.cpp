// A cluster of 1M files with 4 blocks each, built from BEP file infos as a peer's index brings
// them: time, and heap and resident bytes per file beyond the file name.

#include "model/support/model.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

using namespace tallowmere;

namespace {

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t heap_bytes() { return mallinfo2().uordblks; }

// distinct: every file has 4 blocks of its own; otherwise all files share the same 4 blocks
void build(model::cluster_t& cluster, model::folder_info_t& info, std::size_t files, bool distinct,
           std::size_t& name_bytes) {
  constexpr int blocks = 4;
  constexpr std::int32_t block_size = 131072;
  auto& block_map = cluster.get_blocks();
  block_map.reserve(files * blocks);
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

void BM_ClusterOfFiles(benchmark::State& state) {
  auto files = static_cast<std::size_t>(state.range(0));
  auto distinct = state.range(1) != 0;
  for (auto _ : state) {
    auto cluster = test::make_cluster();
    auto folder = test::add_folder(*cluster, "f1");
    auto peer = test::make_device('p');
    auto info = test::share(*cluster, *folder, peer);
    ::malloc_trim(0);
    auto heap_before = heap_bytes();
    auto rss_before = resident_bytes();
    std::size_t name_bytes = 0;
    build(*cluster, *info, files, distinct, name_bytes);
    auto heap = static_cast<double>(heap_bytes() - heap_before);
    auto rss = static_cast<double>(resident_bytes() - rss_before);
    auto names = static_cast<double>(name_bytes);
    auto n = static_cast<double>(files);
    state.counters["heap_B_per_file"] = (heap - names) / n;
    state.counters["rss_B_per_file"] = (rss - names) / n;
    state.counters["blocks"] = static_cast<double>(cluster->get_blocks().size());
    state.PauseTiming();
    info.reset();
    folder.reset();
    cluster.reset();
    state.ResumeTiming();
  }
}

} // namespace

BENCHMARK(BM_ClusterOfFiles)
    ->ArgNames({"files", "distinct_blocks"})
    ->Args({100'000, 1})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
