// Hashing throughput of blocks of 128 KiB and 1 MiB on 1, 3 and 8 threads, next to the
// `openssl speed -evp sha256` figure of one core measured at start-up of the same run.
// "vs_openssl" is the throughput over (one-core OpenSSL speed x min(threads, cores)).

#include "hasher/digest.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace {

// Bytes per second of one core by the openssl tool; 0 when it cannot be run.
double openssl_speed(std::size_t block) {
  static std::map<std::size_t, double> cache;
  if (auto it = cache.find(block); it != cache.end())
    return it->second;
  std::string command = "openssl speed -evp sha256 -seconds 2 -bytes " + std::to_string(block) + " 2>/dev/null";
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
  return cache[block] = speed;
}

std::string random_block(std::size_t size) {
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (auto& c : out)
    c = static_cast<char>(gen());
  return out;
}

void report(benchmark::State& state, std::size_t block, std::size_t threads) {
  auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(block);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  auto cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  auto reference = openssl_speed(block) * static_cast<double>(std::min(threads, cores));
  // Summed over the threads and divided by the run's time: the share of the reference reached.
  state.counters["vs_openssl"] = benchmark::Counter(reference > 0 ? bytes / reference : 0, benchmark::Counter::kIsRate);
  state.counters["openssl_core_MBps"] = benchmark::Counter(openssl_speed(block) / 1e6, benchmark::Counter::kAvgThreads);
}

// The hashing itself on plain threads: the ceiling of the actor path.
void BM_DigestOnThreads(benchmark::State& state) {
  auto block = static_cast<std::size_t>(state.range(0));
  auto data = random_block(block);
  for (auto _ : state)
    benchmark::DoNotOptimize(tallowmere::hasher::digest_block(data));
  report(state, block, static_cast<std::size_t>(state.threads()));
}

// SHA-256 alone, as a validation computes it: the figure comparable with OpenSSL's.
void BM_ValidateOnThreads(benchmark::State& state) {
  auto block = static_cast<std::size_t>(state.range(0));
  auto data = random_block(block);
  auto hash = tallowmere::hasher::digest_block(data).digest;
  for (auto _ : state)
    benchmark::DoNotOptimize(tallowmere::hasher::is_valid_block(data, hash));
  report(state, block, static_cast<std::size_t>(state.threads()));
}

} // namespace

BENCHMARK(BM_ValidateOnThreads)->Arg(128 << 10)->Arg(1 << 20)->Threads(1)->Threads(3)->Threads(8)->UseRealTime();
BENCHMARK(BM_DigestOnThreads)->Arg(128 << 10)->Arg(1 << 20)->Threads(1)->Threads(3)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
