// Reads hostile datagrams as the local discovery actor does; a packet read is written again and
// must read back the same.
#include "proto/local_announce.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace tallowmere;

namespace {

[[maybe_unused]] const bool quiet = [] {
  google::protobuf::SetLogHandler(nullptr);
  return true;
}();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = proto::read_local_announce(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r || r.value()->ByteSizeLong() == 0)
    return 0; // an all-default announce writes as the bare magic, which the reader refuses
  fmt::memory_buffer out;
  auto n = proto::write_local_announce(out, *r.value());
  auto again = proto::read_local_announce(std::string_view(out.data(), n));
  if (!again || again.value()->SerializeAsString() != r.value()->SerializeAsString())
    __builtin_trap();
  return 0;
}
