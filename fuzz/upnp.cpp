// Feeds hostile bytes to the readers of what a gateway (or a spoofer on the local network)
// sends. The first byte picks the reader: 0 SSDP reply datagram, 1 device description,
// 2 GetExternalIPAddress reply, 3 the three flag readers of the SOAP replies.
#include "utils/upnp_support.h"

#include <cstddef>
#include <cstdint>

using namespace tallowmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  auto* bytes = reinterpret_cast<const char*>(data + 1);
  auto n = size - 1;
  switch (data[0] % 4) {
  case 0: {
    auto r = utils::parse_discovery_reply(bytes, n);
    // Only the IGD search target passes.
    if (r && r.value().search_target != utils::igd_search_target)
      __builtin_trap();
    break;
  }
  case 1: {
    auto r = utils::parse_igd_description(bytes, n);
    if (r && (r.value().control_path.size() > n || r.value().description_path.size() > n))
      __builtin_trap();
    break;
  }
  case 2: {
    auto r = utils::parse_external_ip(bytes, n);
    if (r && r.value().size() > n)
      __builtin_trap();
    break;
  }
  default:
    (void)utils::parse_mapping_reply(bytes, n);
    (void)utils::parse_mapping_validation_reply(bytes, n);
    (void)utils::parse_unmapping_reply(bytes, n);
    break;
  }
  return 0;
}
