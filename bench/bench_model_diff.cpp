// A peer's index turned into a diff and applied (1k to 100k files), and choosing downloads
// among a million peer files. The diff takes the received message's records, as the peer's
// session hands it over; copying them is not part of the figure.

#include "model/diff/file_iterator.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/peer/update_folder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <string>

using namespace tallowmere;
namespace diff = model::diff;

namespace {

// Times a peer's index becoming a diff and being applied, on an empty folder and over an earlier
// index, and the draining of a file iterator built on the result. The cases start from a shared_t,
// a cluster with one peer and a folder shared with it, and feed it messages from make_index, whose
// salt sets the block hashes of two indexes apart. ok() applies a diff and throws on failure, so a
// failed step cannot pass as a fast one.
void ok(const diff::cluster_diff_t& d, model::cluster_t& cluster) {
  if (!d.apply(cluster))
    throw std::runtime_error("apply failed");
}

struct shared_t {
  model::cluster_ptr_t cluster;
  model::device_ptr_t peer;

  shared_t() {
    auto id = *model::device_id_t::from_sha256(std::string(32, 'L'));
    model::device_ptr_t local(new model::local_device_t(id, "local", "cert"));
    cluster.reset(new model::cluster_t(local, 1, 8));
    cluster->get_devices().put(local);
    db::Device device;
    device.set_name("peer");
    ok(diff::modify::update_peer_t(std::move(device), std::string(32, 'P')), *cluster);
    db::Folder folder;
    folder.set_id("f");
    folder.set_label("f");
    folder.set_path("/srv/f");
    ok(diff::modify::create_folder_t(folder), *cluster);
    // Sharing names the peer by its sha256 and the folder by its id, so the two diffs above have
    // to be applied first.
    ok(diff::modify::share_folder_t(std::string(32, 'P'), "f"), *cluster);
    peer = cluster->get_devices().by_sha256(std::string(32, 'P'));
  }
};

/// n files of two 128 KiB blocks each, every block new.
proto::Index make_index(std::size_t n, std::uint64_t salt = 0) {
  proto::Index index;
  index.set_folder("f");
  index.mutable_files()->Reserve(static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i) {
    auto* f = index.add_files();
    f->set_name("dir/file-" + std::to_string(i));
    f->set_size(2 * (128 << 10));
    f->set_block_size(128 << 10);
    f->set_sequence(static_cast<std::int64_t>(i + 1));
    auto* c = f->mutable_version()->add_counters();
    c->set_id(1);
    c->set_value(i + 1);
    for (std::uint64_t b = 0; b < 2; ++b) {
      auto* block = f->add_blocks();
      std::string hash(32, '\x11');
      // The key makes each hash unique: file 3, block 1 gives 7 with salt 0 and 2^40 + 7 with salt
      // 1. As long as i * 2 + b stays below 2^40, it cannot touch the salt's bits, so indexes with
      // different salts share no block.
      std::uint64_t key = (i * 2 + b) ^ (salt << 40);
      std::memcpy(hash.data(), &key, sizeof(key));
      block->set_hash(hash);
      block->set_size(128 << 10);
      block->set_offset(static_cast<std::int64_t>(b) * (128 << 10));
    }
  }
  return index;
}

void UpdateFolderCreateApply(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  auto index = make_index(n);
  for (auto _ : state) {
    state.PauseTiming();
    shared_t fx;
    auto message = index; // the received message, which the diff consumes
    state.ResumeTiming();
    auto d = diff::peer::update_folder_t::create(*fx.cluster, *fx.peer, std::move(message));
    ok(*d.value(), *fx.cluster);
    state.PauseTiming();
    // The diff and the filled cluster are freed while the clock is paused. Assigning {} runs the
    // shared_t constructor, so what is left to destroy after timing resumes is a new cluster
    // without files.
    d.value().reset();
    fx = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(UpdateFolderCreateApply)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

// A second index replacing every file's version: the old blocks are dropped in the same diff.
void UpdateFolderReplaceAll(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  auto first = make_index(n);
  auto second = make_index(n, 1);
  // Sequences carry on where the first index ended: with n = 100000 it used 1 to 100000, and this
  // one uses 100001 to 200000.
  for (auto& f : *second.mutable_files())
    f.set_sequence(f.sequence() + static_cast<std::int64_t>(n));
  for (auto _ : state) {
    state.PauseTiming();
    shared_t fx;
    ok(*diff::peer::update_folder_t::create(*fx.cluster, *fx.peer, first).value(), *fx.cluster);
    auto message = second;
    state.ResumeTiming();
    auto d = diff::peer::update_folder_t::create(*fx.cluster, *fx.peer, std::move(message));
    ok(*d.value(), *fx.cluster);
    // The two indexes have no hash in common, so with n = 100000 exactly 200000 blocks may remain;
    // 400000 would mean that the first index's blocks are still there.
    if (fx.cluster->get_blocks().size() != 2 * n)
      state.SkipWithError("old blocks kept");
    state.PauseTiming();
    d.value().reset();
    fx = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(UpdateFolderReplaceAll)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);

void FileIteratorBuildDrain(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  shared_t fx;
  ok(*diff::peer::update_folder_t::create(*fx.cluster, *fx.peer, make_index(n)).value(), *fx.cluster);
  for (auto _ : state) {
    model::file_iterator_t it(*fx.cluster, fx.peer);
    std::size_t count = 0;
    // The iterator can be true and next() still return null, so only real files are counted, and
    // the count must reach n.
    while (it)
      count += it.next() ? 1 : 0;
    if (count != n)
      state.SkipWithError("files lost");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
// With a fixed count the library needs no trial runs to choose one, each of which would build the
// million-file cluster again.
BENCHMARK(FileIteratorBuildDrain)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
