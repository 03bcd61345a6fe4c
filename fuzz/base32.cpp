// Device id texts come from peers, commands and discovery replies.
#include "utils/base32.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tallowmere::utils::base32_decode(text);
  (void)tallowmere::utils::luhn32_validate(text);
  auto encoded = tallowmere::utils::base32_encode(text);
  auto back = tallowmere::utils::base32_decode(encoded);
  if (!back || back.value() != text)
    std::abort(); // encoding must round-trip every byte string
  return 0;
}
