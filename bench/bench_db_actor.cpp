// The store through the db actor, each figure against a reference measured in the same run:
// - save: a peer's index of N files x 4 distinct 128 KiB blocks, as the db actor saves it after
//   the coordinator applied it, against raw LMDB puts of the same records in one transaction;
// - load: a start over that store (open, load, apply the load diff), against building the
//   same cluster from the index's BEP FileInfos in memory;
// - forced commits: local updates saved one commit each, against raw LMDB transactions
//   putting the same records, one commit each; "waited" measures each update until it is
//   written, otherwise the updates follow each other as the network thread hands them on
//   (updates_per_s is the network thread's rate, written_per_s the store's).
// The store lives on disk in a temporary directory (TMPDIR), as the daemon's does.

#include "db/support/store.h"
#include "model/diff/support/diff.h"
#include "net/support/db_coordinator.h"

#include "db/utils.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/update_folder.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace tallowmere;
namespace mdiff = model::diff;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int blocks_per_file = 4;
constexpr std::int32_t block_size = 128 << 10;

double since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void ok(const mdiff::cluster_diff_t& d, model::cluster_t& cluster) {
  if (!d.apply(cluster))
    throw std::runtime_error("apply failed");
}

std::string hash_number(std::uint64_t n) {
  std::string hash(32, '\x5a');
  std::memcpy(hash.data(), &n, sizeof(n));
  return hash;
}

/// The peer's files `first` to `first + n`, each with 4 blocks of its own.
std::vector<proto::FileInfo> peer_files(std::size_t n, std::size_t first = 0) {
  std::vector<proto::FileInfo> files(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto& f = files[k];
    auto i = first + k;
    f.set_name("photos/2024/IMG_" + std::to_string(1000000 + i) + ".jpg");
    f.set_size(std::int64_t{blocks_per_file} * block_size - 1000);
    f.set_block_size(block_size);
    f.set_sequence(static_cast<std::int64_t>(i + 1));
    f.set_modified_s(1700000000 + static_cast<std::int64_t>(i));
    auto* c = f.mutable_version()->add_counters();
    c->set_id(0x1234567890abcdefull);
    c->set_value(i + 1);
    for (int b = 0; b < blocks_per_file; ++b) {
      auto* block = f.add_blocks();
      block->set_hash(hash_number(i * blocks_per_file + static_cast<std::uint64_t>(b)));
      block->set_offset(std::int64_t{b} * block_size);
      block->set_size(b + 1 == blocks_per_file ? block_size - 1000 : block_size);
      block->set_weak_hash(static_cast<std::uint32_t>(i * 7 + static_cast<std::uint64_t>(b)));
    }
  }
  return files;
}

/// A peer 'P' sharing folder "f".
void share_folder(const std::function<void(mdiff::cluster_diff_ptr_t)>& apply) {
  apply(new mdiff::modify::update_peer_t(test::device_record("peer"), test::digest('P')));
  apply(new mdiff::modify::create_folder_t(test::folder_record("f")));
  apply(new mdiff::modify::share_folder_t(test::digest('P'), "f"));
}

model::folder_info_ptr_t peer_info(const model::cluster_t& cluster) {
  return cluster.get_folders().by_id("f")->get_folder_infos().by_device_id(test::digest('P'));
}

/// What the db actor writes for the applied index, in its order: the folder info, the blocks of
/// the files, the files.
test::owned_records_t index_records(const model::cluster_t& cluster, const std::vector<proto::FileInfo>& files) {
  test::owned_records_t records;
  records.reserve(files.size() * (blocks_per_file + 1) + 1);
  auto info = peer_info(cluster);
  records.emplace_back(std::string(info->get_key()), info->serialize());
  for (auto& f : files) {
    auto file = info->get_file_infos().by_name(f.name());
    for (std::size_t b = 0; b < file->get_blocks_count(); ++b)
      records.emplace_back(file->get_block(b)->get_key(), file->get_block(b)->serialize());
  }
  for (auto& f : files) {
    auto file = info->get_file_infos().by_name(f.name());
    records.emplace_back(file->get_key(), file->serialize(true));
  }
  return records;
}

/// As in the daemon once started: the load has been applied and let go (its reader would keep
/// every page freed later from reuse), and nothing is logged below info.
void quiet(test::db::harness_t& h) {
  h.coordinator->loaded.reset();
  h.sink->set_level(spdlog::level::info);
  spdlog::get("net.db")->set_level(spdlog::level::info);
}

/// Puts the records in one transaction and commits it.
void raw_commit(const test::owned_records_t& records, const db::environment_t& env) {
  auto txn = db::begin_transaction(db::transaction_type_t::RW, env);
  for (auto& [k, v] : records)
    if (!db::put_record({k, v}, txn.value()))
      throw std::runtime_error("put failed");
  if (!txn.value().commit())
    throw std::runtime_error("commit failed");
}

double raw_puts(const test::owned_records_t& records, const fs::path& dir) {
  auto env = test::open_store(dir, std::int64_t{1} << 36);
  auto start = clock_type::now();
  raw_commit(records, env);
  return since(start);
}

/// The same cluster built straight from the BEP FileInfos, as a peer's index makes it: from
/// FileInfos decoded beforehand (`files`), or each made just before it is used (`files` empty,
/// `n` of them, as bench_model_memory measures it).
double build_in_memory(const std::vector<proto::FileInfo>& files, std::size_t n) {
  auto cluster = test::make_cluster(5);
  share_folder([&](mdiff::cluster_diff_ptr_t d) { ok(*d, *cluster); });
  auto info = peer_info(*cluster);
  auto start = clock_type::now();
  auto& blocks = cluster->get_blocks();
  blocks.reserve(n * blocks_per_file);
  info->get_file_infos().reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto made = files.empty() ? peer_files(1, i) : std::vector<proto::FileInfo>{};
    auto& f = files.empty() ? made.front() : files[i];
    auto file = model::file_info_t::create(cluster->next_uuid(), f, info.get()).value();
    for (int b = 0; b < f.blocks_size(); ++b) {
      auto& bep = f.blocks(b);
      auto block = blocks.by_hash(bep.hash());
      if (!block) {
        block = model::block_info_t::create_from_proto(bep).value();
        blocks.put(block);
      }
      file->assign_block(block, static_cast<std::size_t>(b));
    }
    info->add(file, true);
  }
  return since(start);
}

/// The process's peak resident memory so far, in MiB (0 when unknown).
double peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stod(line.substr(6)) / 1024; // in kB
  return 0;
}

/// Runs `phase` in a fresh child process, as a daemon starts fresh: memory an earlier phase
/// freed (and the allocator or the model's pools keep) must not flatter or burden a later one.
/// The phase fills at most eight figures; false when it failed.
bool apart(const std::function<void(double*)>& phase, double* figures) {
  int fds[2];
  if (::pipe(fds) != 0)
    return false;
  auto child = ::fork();
  if (child < 0)
    return false;
  if (child == 0) {
    ::close(fds[0]);
    double out[8] = {};
    bool good = true;
    try {
      phase(out);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      good = false;
    }
    good = good && ::write(fds[1], out, sizeof(out)) == static_cast<ssize_t>(sizeof(out));
    std::_Exit(good ? 0 : 1); // skip the teardown of a million files
  }
  ::close(fds[1]);
  auto got = ::read(fds[0], figures, 8 * sizeof(double));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got == static_cast<ssize_t>(8 * sizeof(double)) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SaveAndLoadIndex(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    test::temp_dir_t dir;
    double saved[8], loaded[8], built[8], making[8];
    bool good = apart(
        [&](double* out) {
          auto files = peer_files(n);
          test::owned_records_t records;
          {
            auto cluster = test::make_cluster(1, true);
            test::db::harness_t h(dir.path(), cluster);
            quiet(h);
            share_folder([&](mdiff::cluster_diff_ptr_t d) { h.update(std::move(d)); });
            auto peer = cluster->get_devices().by_sha256(test::digest('P'));
            auto diff = mdiff::peer::update_folder_t::create(*cluster, *peer, "f", files).value();
            ok(*diff, *cluster);
            auto start = clock_type::now();
            h.update(std::move(diff), false); // the coordinator has applied it: the save alone
            out[0] = since(start);
            if (!h.db_operational())
              throw std::runtime_error("the db actor stopped");
            records = index_records(*cluster, files);
          }
          out[1] = raw_puts(records, dir.path() / "raw");
          out[2] = static_cast<double>(fs::file_size(dir.path() / "mbdx-db" / "data.mdb"));
          out[3] = static_cast<double>(fs::file_size(dir.path() / "raw" / "data.mdb"));
        },
        saved);
    good = good && apart(
                       [&](double* out) {
                         auto cluster = test::make_cluster(2, true);
                         auto start = clock_type::now();
                         test::db::harness_t h(dir.path(), cluster);
                         out[0] = since(start);
                         out[2] = peak_resident_mib();
                         if (h.coordinator->load_error || !h.coordinator->apply_errors.empty() ||
                             peer_info(*cluster)->get_file_infos().size() != n)
                           throw std::runtime_error("the load failed");
                         // The reading half alone: the records of one more load, not applied.
                         start = clock_type::now();
                         h.coordinator->probe();
                         h.run();
                         out[1] = since(start);
                       },
                       loaded);
    good = good && apart([&](double* out) { out[0] = build_in_memory(peer_files(n), n); }, built);
    good = good && apart([&](double* out) { out[0] = build_in_memory({}, n); }, making);
    if (!good) {
      state.SkipWithError("a measuring process failed");
      return;
    }
    state.SetIterationTime(saved[0] + loaded[0]);
    state.counters["save_s"] = saved[0];
    state.counters["raw_puts_s"] = saved[1];
    state.counters["save_vs_raw"] = saved[0] / saved[1];
    state.counters["store_MiB"] = saved[2] / (1 << 20);
    state.counters["raw_store_MiB"] = saved[3] / (1 << 20);
    state.counters["load_s"] = loaded[0];
    state.counters["load_scan_s"] = loaded[1];
    state.counters["load_peak_MiB"] = loaded[2];
    state.counters["build_s"] = built[0];
    state.counters["load_vs_build"] = loaded[0] / built[0];
    state.counters["build_making_s"] = making[0];
    state.counters["load_vs_build_making"] = loaded[0] / making[0];
  }
}

void BM_ForcedCommits(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  bool waited = state.range(1) != 0;
  for (auto _ : state) {
    test::temp_dir_t dir;
    double saved = 0;
    double written = 0;
    std::vector<test::owned_records_t> per_update;
    {
      auto cluster = test::make_cluster(1, true);
      test::db::harness_t h(dir.path(), cluster);
      quiet(h);
      h.update(new mdiff::modify::create_folder_t(test::folder_record("f")));
      auto local = cluster->get_folders().by_id("f")->get_folder_infos().by_device(*cluster->get_device());
      auto commits = h.count_log("committing tx");
      for (std::size_t i = 0; i < n; ++i) {
        proto::FileInfo file;
        file.set_name("notes/" + std::to_string(i) + ".txt");
        file.set_size(4096);
        file.set_block_size(block_size);
        auto* b = file.add_blocks();
        b->set_hash(hash_number(1u << 30 | i));
        b->set_size(4096);
        mdiff::cluster_diff_ptr_t diff(new mdiff::modify::local_update_t(*cluster, "f", std::move(file)));
        ok(*diff, *cluster);
        auto start = clock_type::now();
        if (waited) {
          h.update(std::move(diff), false);
        } else {
          h.coordinator->send<model::payload::model_update_t>(h.coordinator->get_address(), std::move(diff),
                                                              &test::db::coordinator_t::unapplied);
          trellis::test::run({h.coordinator.get()});
        }
        saved += since(start);
        auto made = local->get_file_infos().by_name("notes/" + std::to_string(i) + ".txt");
        per_update.push_back({{std::string(local->get_key()), local->serialize()},
                              {made->get_key(), made->serialize(true)},
                              {made->get_block(0)->get_key(), made->get_block(0)->serialize()}});
      }
      auto start = clock_type::now();
      h.run();
      written = saved + since(start);
      if (h.count_log("committing tx") != commits + n)
        throw std::runtime_error("not one commit per update");
    }
    auto env = test::open_store(dir.path() / "raw", std::int64_t{1} << 30);
    auto start = clock_type::now();
    for (auto& records : per_update)
      raw_commit(records, env);
    auto raw = since(start);
    state.SetIterationTime(saved);
    state.counters["updates_per_s"] = static_cast<double>(n) / saved;
    state.counters["written_per_s"] = static_cast<double>(n) / written;
    state.counters["raw_commits_per_s"] = static_cast<double>(n) / raw;
    state.counters["rate_vs_raw"] = raw / saved;
  }
}

} // namespace

BENCHMARK(BM_SaveAndLoadIndex)
    ->ArgName("files")
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_ForcedCommits)
    ->ArgNames({"updates", "waited"})
    ->Args({2000, 1})
    ->Args({2000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
