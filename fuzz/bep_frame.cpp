// Reads hellos and frames from hostile bytes as the peer session does: message after message
// until the reader needs more or fails. A message read is written again and must read back the same.
#include "proto/bep_support.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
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

} // namespace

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
