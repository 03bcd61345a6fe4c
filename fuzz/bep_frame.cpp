// Reads hellos and frames from hostile bytes as the peer session does: message after message
// until the reader needs more or fails. A message read is written again and must read back the same.
#include "seeds.h"

#include "proto/bep_support.h"

#include <google/protobuf/stubs/logging.h>
#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace tallowmere;

namespace {

// The reader's parse failures are expected here; protobuf's log lines about them only slow us down.
[[maybe_unused]] const bool quiet = [] {
  google::protobuf::SetLogHandler(nullptr);
  return true;
}();

void check(bool condition) {
  if (!condition)
    __builtin_trap();
}

template <typename T> void check_rewrite(const T& message) {
  if constexpr (!std::is_same_v<T, proto::Hello>) {
    fmt::memory_buffer out;
    proto::write_frame(out, message);
    if (out.size() > proto::max_frame_size)
      return; // a decompressed body may be larger than any uncompressed frame we accept
    auto again = proto::read_bep_frame(std::string_view(out.data(), out.size()));
    check(again && again.value().consumed == out.size());
    auto* held = std::get_if<std::unique_ptr<T>>(&again.value().message);
    check(held && *held && (*held)->SerializeAsString() == message.SerializeAsString());
  }
}

// -- seeds: frames as peers send them ----------------------------------------------------------

std::string framed(const google::protobuf::MessageLite& message, proto::MessageType type) {
  fmt::memory_buffer out;
  proto::detail::write_frame(out, message, type, proto::NONE);
  return {out.data(), out.size()};
}

void put_u32(std::string& out, std::size_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xFF);
}

/// The frame with an LZ4 body: the size prefix and one block, as a peer compresses it.
std::string compressed(const google::protobuf::MessageLite& message, proto::MessageType type) {
  proto::Header header;
  header.set_type(type);
  header.set_compression(proto::LZ4);
  auto head = header.SerializeAsString();
  auto body = message.SerializeAsString();
  std::string block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(body.size()))), '\0');
  auto n = LZ4_compress_default(body.data(), block.data(), static_cast<int>(body.size()), static_cast<int>(block.size()));
  check(n > 0);
  std::string out;
  out += static_cast<char>(head.size() >> 8);
  out += static_cast<char>(head.size() & 0xFF);
  out += head;
  put_u32(out, 4 + static_cast<std::size_t>(n));
  put_u32(out, body.size());
  out.append(block.data(), static_cast<std::size_t>(n));
  return out;
}

// A block response of 128 KiB as it is sent and compressed, and an index of many files.
fuzz::seeds_t make_seeds() {
  proto::Response response;
  response.set_id(7);
  std::string data(128 << 10, '\0');
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < data.size(); ++i) {
    state = state * 1103515245u + 12345u;
    data[i] = i % 4096 < 2048 ? static_cast<char>(state >> 24) : 'a'; // half compressible
  }
  response.set_data(data);
  proto::Index index;
  index.set_folder("default");
  for (int i = 0; i < 400; ++i) {
    auto* f = index.add_files();
    f->set_name(fmt::format("photos/2024/img_{:04}.jpg", i));
    f->set_size(300000);
    f->set_block_size(128 << 10);
    f->set_sequence(i + 1);
    f->mutable_version()->add_counters()->set_id(0x1234);
    for (int b = 0; b < 3; ++b) {
      auto* block = f->add_blocks();
      block->set_offset(std::int64_t{b} << 17);
      block->set_size(b < 2 ? 128 << 10 : 300000 - (2 << 17));
      block->set_hash(std::string(32, static_cast<char>(i + b)));
    }
  }
  return {{"response_block", framed(response, proto::RESPONSE)},
          {"response_block_lz4", compressed(response, proto::RESPONSE)},
          {"index_large_lz4", compressed(index, proto::INDEX)}};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_if_asked(make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (true) {
    auto r = proto::read_bep_frame(in);
    if (!r || r.value().consumed == 0)
      break;
    check(r.value().consumed <= in.size());
    std::visit(
        [](const auto& message) {
          check(message != nullptr);
          check_rewrite(*message);
        },
        r.value().message);
    in.remove_prefix(r.value().consumed);
  }
  return 0;
}
