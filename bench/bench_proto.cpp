// Throughput of the BEP frame codec on block traffic: reading Response frames (plain and
// LZ4-compressed bodies) and writing them.
#include "proto/bep_support.h"

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <random>
#include <string>

using namespace tallowmere;

namespace {

// Size of the data field alone. The serialised message is a little larger, since the id and the
// field headers add their own bytes.
constexpr std::size_t block_size = 128 * 1024;

// The fixed seed gives the same bytes on each call, so the frames read, the message written and
// the size reported for the compressed row all describe one message.
proto::Response block_response() {
  proto::Response response;
  response.set_id(1234);
  std::string data(block_size, '\0');
  std::mt19937_64 random(7);
  for (auto& c : data)
    c = static_cast<char>(random() % 16); // compressible, but not trivially
  response.set_data(std::move(data));
  return response;
}

std::string plain_frame() {
  fmt::memory_buffer out;
  proto::write_frame(out, block_response());
  return {out.data(), out.size()};
}

std::string compressed_frame() {
  auto body = block_response().SerializeAsString();
  // Sized for LZ4's worst case, so that incompressible input would still fit; the block is cut to
  // the real length n afterwards.
  std::string block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(body.size()))), '\0');
  auto n = LZ4_compress_default(body.data(), block.data(), static_cast<int>(body.size()), static_cast<int>(block.size()));
  block.resize(static_cast<std::size_t>(n));
  auto be32 = [](std::uint32_t v) {
    // Most significant byte first; each cast keeps the low eight bits, so 0x00020010 becomes 00 02
    // 00 10.
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string header = "\x08\x04\x10\x01";
  // The prefix holds a NUL, so it is built from a character list, which keeps it. The first length
  // includes the four bytes of the uncompressed size before the block: a 70,000-byte block is
  // announced as 70,004.
  return std::string{'\0', '\x04'} + header + be32(static_cast<std::uint32_t>(block.size() + 4)) +
         be32(static_cast<std::uint32_t>(body.size())) + block;
}

// Expects the bytes of one iteration and scales them by the iteration count. kIsRate divides the
// total by the elapsed time, and 1e6 makes these decimal megabytes.
void report(benchmark::State& state, std::size_t bytes) {
  auto total = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["MB/s"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
}

void read(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    auto r = proto::read_bep_frame(frame);
    // The error test must come first, because value() is read only on success. A frame consumed in
    // part also fails the row, as the reported bytes would be too high.
    if (!r || r.value().consumed != frame.size()) {
      state.SkipWithError("frame not read");
      break;
    }
    benchmark::DoNotOptimize(r.value().message);
  }
  report(state, frame.size());
}

void BM_ReadResponseFrame(benchmark::State& state) { read(state, plain_frame()); }

// Bytes counted are the uncompressed message: the payload delivered to the session.
void BM_ReadCompressedResponseFrame(benchmark::State& state) {
  auto frame = compressed_frame();
  for (auto _ : state) {
    auto r = proto::read_bep_frame(frame);
    if (!r) {
      state.SkipWithError("frame not read");
      break;
    }
    benchmark::DoNotOptimize(r.value().message);
  }
  report(state, block_response().ByteSizeLong());
}

void BM_WriteResponseFrame(benchmark::State& state) {
  auto response = block_response();
  std::size_t size = 0;
  for (auto _ : state) {
    fmt::memory_buffer out; // a fresh buffer per frame, as the senders do
    proto::write_frame(out, response);
    // Every frame encodes the same response, so the size of the last one stands for each
    // iteration.
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, size);
}

} // namespace

BENCHMARK(BM_ReadResponseFrame);
BENCHMARK(BM_ReadCompressedResponseFrame);
BENCHMARK(BM_WriteResponseFrame);
BENCHMARK_MAIN();
