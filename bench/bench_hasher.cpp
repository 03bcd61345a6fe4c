// Hashing throughput of blocks of 128 KiB and 1 MiB with 1, 3 and 8 hashing threads, next to the
// `openssl speed -evp sha256` figure of one core, measured at the start of each row so that both
// see the same machine. "vs_openssl" is the throughput over (one-core OpenSSL speed x
// min(threads, cores)). One core hashing alone runs faster than each of N hashing at once (boost
// clocks; on a virtual machine also the host's other guests): "vs_openssl_multi" holds the row against `openssl speed -multi N` (N processes
// hashing at once, measured right after the one-core figure), and "steal" is the share of the
// busy CPU time the host took during the timed batches (from /proc/stat). "busy_cores" of a proxy
// row is the process's CPU time over the batches' wall time.
//
// BM_Proxy*: the actor path plus the hashing: a requester and the proxy on a network thread,
// hashers on their own threads, registry and links as in the daemon, 4 requests per hasher in
// flight. The blocks are made before the timed batches, one per request in flight: a digest
// request takes its block by move and its answer brings it back for the next request (what a
// reader of files would hand over), a validation request views its block. Every answer is
// checked. BM_*OnThreads: the same hashing on plain threads, the ceiling of the actor path.
// Validation computes SHA-256 only; a digest adds Adler-32.

#include "hasher/digest.h"
#include "hasher/hasher_proxy_actor.h"
#include "hasher/hasher_supervisor.h"
#include "hasher/support/loop.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <deque>
#include <thread>

namespace {

// Bytes per second of one core by the openssl tool, measured anew at the start of every row so
// that the reference sees the same machine as the row; 0 when it cannot be run.
std::map<std::size_t, double> openssl_speeds;

// The same with N processes at once (`openssl speed -multi N`): what N cores of this machine give.
std::map<std::pair<std::size_t, std::size_t>, double> openssl_multi_speeds;

double run_openssl_speed(std::size_t block, std::size_t processes) {
  std::string command = "openssl speed -evp sha256 -seconds 1 -bytes " + std::to_string(block);
  if (processes > 1)
    command += " -multi " + std::to_string(processes);
  command += " 2>/dev/null";
  double speed = 0;
  if (auto pipe = ::popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof(line), pipe)) {
      double thousands = 0;
      if (std::sscanf(line, "sha256 %lfk", &thousands) == 1)
        speed = thousands * 1000;
    }
    ::pclose(pipe);
  }
  return speed;
}

void measure_openssl(std::size_t block, std::size_t threads = 1) {
  openssl_speeds[block] = run_openssl_speed(block, 1);
  openssl_multi_speeds[{block, threads}] = threads > 1 ? run_openssl_speed(block, threads) : openssl_speeds[block];
}

/// Busy and stolen CPU time of the whole machine so far, in clock ticks.
struct cpu_times_t {
  double busy = 0;
  double steal = 0;

  static cpu_times_t now() {
    cpu_times_t times;
    if (auto file = std::fopen("/proc/stat", "r")) {
      double user, nice, system, idle, iowait, irq, softirq, steal;
      if (std::fscanf(file, "cpu %lf %lf %lf %lf %lf %lf %lf %lf", &user, &nice, &system, &idle, &iowait, &irq,
                      &softirq, &steal) == 8) {
        times.busy = user + nice + system + irq + softirq + steal;
        times.steal = steal;
      }
      std::fclose(file);
    }
    return times;
  }
  /// The share of the busy time since `before` that the host took.
  double steal_since(const cpu_times_t& before) const {
    auto busy_ticks = busy - before.busy;
    return busy_ticks > 0 ? (steal - before.steal) / busy_ticks : 0;
  }
};

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string random_block(std::size_t size) { return hasher_test::random_block(size, 7); }

/// `bytes` hashed by this thread of the row, `threads` hashing in all, `steal` the host's share.
void report(benchmark::State& state, double bytes, std::size_t block, std::size_t threads, double steal) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  auto cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // Read-only here: the threads of a row call this at once.
  auto known = openssl_speeds.find(block);
  auto speed = known == openssl_speeds.end() ? 0.0 : known->second;
  auto reference = speed * static_cast<double>(std::min(threads, cores));
  auto multi = openssl_multi_speeds.find({block, threads});
  auto multi_reference = multi == openssl_multi_speeds.end() ? 0.0 : multi->second;
  // Summed over the threads and divided by the run's time: the share of the reference reached.
  state.counters["vs_openssl"] = benchmark::Counter(reference > 0 ? bytes / reference : 0, benchmark::Counter::kIsRate);
  state.counters["vs_openssl_multi"] =
      benchmark::Counter(multi_reference > 0 ? bytes / multi_reference : 0, benchmark::Counter::kIsRate);
  state.counters["openssl_core_MBps"] = benchmark::Counter(speed / 1e6, benchmark::Counter::kAvgThreads);
  state.counters["steal"] = benchmark::Counter(steal, benchmark::Counter::kAvgThreads);
}

// A plain-thread row: thread 0 measures the references before the loop (the other threads wait
// for it at the loop's start), and each thread the host's share during its loop.
template <typename Hash> void run_on_threads(benchmark::State& state, std::size_t block, Hash&& hash) {
  auto threads = static_cast<std::size_t>(state.threads());
  if (state.thread_index() == 0)
    measure_openssl(block, threads);
  cpu_times_t before;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      before = cpu_times_t::now();
      first = false;
    }
    hash();
  }
  auto steal = cpu_times_t::now().steal_since(before);
  report(state, static_cast<double>(state.iterations()) * static_cast<double>(block), block, threads, steal);
}

// The hashing itself on plain threads: the ceiling of the actor path.
void BM_DigestOnThreads(benchmark::State& state) {
  auto block = static_cast<std::size_t>(state.range(0));
  auto data = random_block(block);
  run_on_threads(state, block, [&] { benchmark::DoNotOptimize(tallowmere::hasher::digest_block(data)); });
}

// SHA-256 alone, as a validation computes it: the figure comparable with OpenSSL's.
void BM_ValidateOnThreads(benchmark::State& state) {
  auto block = static_cast<std::size_t>(state.range(0));
  auto data = random_block(block);
  auto hash = tallowmere::hasher::digest_block(data).digest;
  run_on_threads(state, block, [&] { benchmark::DoNotOptimize(tallowmere::hasher::is_valid_block(data, hash)); });
}

using namespace std::chrono_literals;
using namespace tallowmere;

// Keeps `window` requests in flight through the proxy until `count` have been answered.
class pump_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;

  struct go_t {
    bool validate;
    std::size_t count;
    std::size_t window;
    trellis::duration_t timeout;
  };

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
      auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
      starter.subscribe_actor(&pump_t::on_go);
      starter.subscribe_actor(&pump_t::on_digest);
      starter.subscribe_actor(&pump_t::on_validation);
    }
  }

  trellis::address_ptr_t proxy;
  std::vector<std::string> blocks;       // one per request in flight, made before any batch
  std::vector<std::string> digests;      // of each block
  std::vector<std::uint32_t> weaks;      // of each block
  std::atomic<std::size_t> batches{0};
  std::atomic<std::size_t> errors{0};
  std::string first_error; // written before `batches` counts its batch

  struct slot_t {
    std::uint32_t index;
  };
  using slot_message_t = trellis::message_t<slot_t>;

  void make_blocks(std::size_t count, std::size_t size) {
    size_ = size;
    for (std::size_t i = 0; i < count; ++i) {
      blocks.push_back(hasher_test::random_block(size, static_cast<std::uint32_t>(i) + 7));
      auto d = hasher::digest_block(blocks.back());
      digests.push_back(std::move(d.digest));
      weaks.push_back(d.weak);
      free_.push_back(static_cast<std::uint32_t>(i));
      slots_.push_back(trellis::make_message<slot_t>(nullptr, static_cast<std::uint32_t>(i)));
    }
  }

private:
  void on_go(trellis::message_t<go_t>& message) noexcept {
    go_ = message.payload;
    sent_ = answered_ = 0;
    for (std::size_t i = 0; i < go_.window && sent_ < go_.count && !free_.empty(); ++i)
      send_one();
  }
  void send_one() noexcept {
    ++sent_;
    auto slot = free_.back();
    free_.pop_back();
    if (go_.validate)
      request<hasher::payload::validation_request_ptr_t>(proxy, std::string_view(blocks[slot]), digests[slot],
                                                         slots_[slot])
          .send(go_.timeout);
    else
      request<hasher::payload::digest_request_t>(proxy, std::move(blocks[slot]), slot, slots_[slot]).send(go_.timeout);
  }
  void answered(std::uint32_t slot, const trellis::extended_error_ptr_t& error) noexcept {
    if (error && errors.fetch_add(1) == 0)
      first_error = error->message();
    free_.push_back(slot);
    if (sent_ < go_.count)
      send_one();
    if (++answered_ == go_.count) {
      batches.fetch_add(1, std::memory_order_release);
      batches.notify_all();
    }
  }
  void on_digest(hasher::message::digest_response_t& m) noexcept {
    auto& request = m.payload.request->payload.request_payload;
    auto slot = request.block_index;
    blocks[slot] = std::move(request.data);
    bool whole = blocks[slot].size() == size_;
    if (!whole) // our own time-out came while the proxy held the block
      blocks[slot] = hasher_test::random_block(size_, slot + 7);
    if (!m.payload.error && (!whole || m.payload.result.digest != digests[slot] || m.payload.result.weak != weaks[slot]))
      errors.fetch_add(1);
    answered(slot, m.payload.error);
  }
  void on_validation(hasher::message::validation_response_t& m) noexcept {
    auto& request = *m.payload.request->payload.request_payload;
    if (!m.payload.error && !m.payload.result.valid)
      errors.fetch_add(1);
    answered(static_cast<slot_message_t&>(*request.custom).payload.index, m.payload.error);
  }

  go_t go_{};
  std::size_t sent_ = 0;
  std::size_t answered_ = 0;
  std::size_t size_ = 0;
  std::vector<std::uint32_t> free_;                // slots whose block is at home
  std::vector<trellis::message_ptr_t> slots_;       // each request's `custom`: its slot
};

std::size_t window(std::uint32_t threads) { return 4 * std::size_t{threads}; }

// The daemon's threads around the proxy: network thread with registry, coordinator stand-in,
// proxy and pump; one thread per hasher.
struct rig_t {
  hasher_test::thread_loop_t network;
  std::deque<hasher_test::thread_loop_t> hashing;
  boost::intrusive_ptr<trellis::thread::supervisor_thread_t> net_sup;
  boost::intrusive_ptr<pump_t> pump;

  rig_t(std::uint32_t threads, std::size_t block) {
    net_sup = network.ctx->create_supervisor<trellis::thread::supervisor_thread_t>()
                  .timeout(5s)
                  .create_registry()
                  .finish();
    net_sup->create_actor<hasher_test::stand_in_t>().timeout(5s).name("net::coordinator").finish();
    for (std::uint32_t i = 1; i <= threads; ++i)
      hashing.emplace_back().ctx->create_supervisor<hasher::hasher_supervisor_t>()
          .index(i)
          .timeout(2500ms)
          .registry_address(net_sup->get_registry_address())
          .finish();
    auto proxy = net_sup->create_actor<hasher::hasher_proxy_actor_t>()
                     .hasher_threads(threads)
                     .name("net::hasher_proxy")
                     .timeout(4500ms)
                     .finish();
    pump = net_sup->create_actor<pump_t>().timeout(5s).finish();
    pump->proxy = proxy->get_address();
    pump->make_blocks(window(threads), block);
    network.start();
    for (auto& loop : hashing)
      loop.start();
  }
  ~rig_t() {
    net_sup->shutdown();
    network.join();
    for (auto& loop : hashing)
      loop.join();
  }
  /// One batch; its wall time in seconds.
  double run(bool validate, std::size_t count, std::size_t window, trellis::duration_t timeout = 10s) {
    auto before = pump->batches.load(std::memory_order_acquire);
    auto start = std::chrono::steady_clock::now();
    net_sup->enqueue(trellis::make_message<pump_t::go_t>(pump->get_address(), validate, count, window, timeout));
    // Asleep, not spinning: the waiting thread takes no core from the hashers.
    pump->batches.wait(before, std::memory_order_acquire);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

void proxy_bench(benchmark::State& state, bool validate) {
  auto threads = static_cast<std::uint32_t>(state.range(0));
  auto block = static_cast<std::size_t>(state.range(1));
  // At least 64 MiB and 64 blocks per hasher a batch: a hasher may end a batch idle for up to one
  // block while the others finish theirs, which a steady stream of requests never sees.
  std::size_t count = std::max((std::size_t{64} << 20) / block, std::size_t{64} * threads);
  rig_t rig(threads, block);
  // Requests reach the proxy only once every hasher is linked: probe until a batch goes through.
  for (int tries = 0; tries < 200; ++tries) {
    auto errors = rig.pump->errors.load();
    rig.run(validate, threads, threads, 50ms);
    if (rig.pump->errors.load() == errors)
      break;
  }
  rig.pump->errors = 0;
  measure_openssl(block, threads);
  // Threads and cores that sat idle while the reference was measured come up to speed before
  // the timed batches: a cold start is not the actor path's cost.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1); std::chrono::steady_clock::now() < until;)
    rig.run(validate, count, window(threads));
  auto before = cpu_times_t::now();
  auto cpu_before = process_cpu_seconds();
  double wall = 0;
  for (auto _ : state) {
    auto seconds = rig.run(validate, count, window(threads));
    wall += seconds;
    state.SetIterationTime(seconds);
  }
  auto steal = cpu_times_t::now().steal_since(before);
  // Hashers, proxy and requester together: threads + 1 when every hasher is kept busy and the
  // network thread polls for their answers.
  state.counters["busy_cores"] = wall > 0 ? (process_cpu_seconds() - cpu_before) / wall : 0;
  if (rig.pump->errors.load())
    state.SkipWithError(("hashing requests failed: " + rig.pump->first_error).c_str());
  report(state, static_cast<double>(state.iterations()) * static_cast<double>(count * block), block, threads, steal);
}

void BM_ProxyValidate(benchmark::State& state) { proxy_bench(state, true); }
void BM_ProxyDigest(benchmark::State& state) { proxy_bench(state, false); }

void proxy_args(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 3, 8})
    for (int block : {128 << 10, 1 << 20})
      b->Args({threads, block});
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_ProxyValidate)->Apply(proxy_args);
BENCHMARK(BM_ProxyDigest)->Apply(proxy_args);
BENCHMARK(BM_ValidateOnThreads)->Arg(128 << 10)->Arg(1 << 20)->Threads(1)->Threads(3)->Threads(8)->UseRealTime();
BENCHMARK(BM_DigestOnThreads)->Arg(128 << 10)->Arg(1 << 20)->Threads(1)->Threads(3)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
