// URI texts arrive from peers, discovery replies and the relay list.
#include "utils/uri.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uri = tallowmere::utils::parse(text);
  if (!uri)
    return 0;
  (void)uri->decompose_query();
  (void)uri->relative();
  auto copy = *uri;
  copy.set_path(text.substr(0, size / 2));
  copy.set_query(text.substr(size / 2));
  (void)(copy < *uri);
  return 0;
}
