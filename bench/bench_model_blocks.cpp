// One block shared by N files (the all-zero block of sparse files, duplicated files): loading,
// relinking and unlinking must grow linearly with N, and so must asking where the block is local.

#include "model/block_info.h"
#include "model/support/model.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace tallowmere;

namespace {

// Times three operations on one block shared by n files: linking them, linking them again and
// dropping them. The fixture builds the cluster, the block and n files not yet linked to it;
// load() makes the links, so the relink and unlink cases run it before their measured loops. Each
// step also asks the block for its local file, so the cost of that lookup is part of the figure.
struct shared_block_t {
  model::cluster_ptr_t cluster = test::make_cluster();
  model::folder_ptr_t folder = test::add_folder(*cluster, "f1");
  model::folder_info_ptr_t info = folder->is_shared_with(*cluster->get_device());
  model::block_info_ptr_t block;
  std::vector<model::file_info_ptr_t> files;

  explicit shared_block_t(std::size_t n) {
    proto::BlockInfo bep;
    bep.set_hash(test::make_hash(0));
    bep.set_size(131072);
    block = model::block_info_t::create_from_proto(bep).value();
    auto proto_file = test::make_proto_file("file", 131072, 131072, 1);
    files.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      files.push_back(model::file_info_t::create(cluster->next_uuid(), proto_file, info.get()).value());
  }

  void load() {
    for (std::size_t i = 0; i < files.size(); ++i) {
      files[i]->assign_block(block, 0);
      // Only file 0 is marked as holding the block, once its link is in place.
      if (i == 0)
        files[i]->mark_local_available(0);
      benchmark::DoNotOptimize(block->local_file());
    }
  }
};

void BM_SharedBlockLoad(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    shared_block_t fixture(n);
    state.ResumeTiming();
    fixture.load();
    state.PauseTiming();
    // The fixture is destroyed at the end of the body, when the clock runs again, so the n files
    // are released here while it is paused.
    fixture.files.clear();
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
}

void BM_SharedBlockRelink(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  // Slot 0 of each file already holds this block, so a pass repeats the same assignment and one
  // fixture serves all iterations.
  shared_block_t fixture(n);
  fixture.load();
  for (auto _ : state) {
    for (auto& file : fixture.files) {
      file->assign_block(fixture.block, 0);
      benchmark::DoNotOptimize(fixture.block->local_file());
    }
  }
  state.SetComplexityN(state.range(0));
}

void BM_SharedBlockUnlink(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    shared_block_t fixture(n);
    fixture.load();
    state.ResumeTiming();
    // oldest first: the front of the block's users empties, the worst case for a plain list
    for (auto& file : fixture.files) {
      // File 0, the one load() marked local, goes first, so the later queries run with no marked
      // file left.
      file.reset();
      benchmark::DoNotOptimize(fixture.block->local_file());
    }
    state.PauseTiming();
    fixture.files.clear();
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
}

} // namespace

// From 10'000 to 1'000'000 files a linear cost grows 100 times, a quadratic one 10'000 times,
// which shows as a poor fit to oN.
BENCHMARK(BM_SharedBlockLoad)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedBlockRelink)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedBlockUnlink)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
