/*
 * Converts 16-bit and 32-bit integers to and from big-endian bytes by shifting, so the host's byte
 * order plays no part. The caller must provide 2 or 4 bytes; nothing is checked here.
 */
#pragma once

// Big-endian fields of the binary wire formats, read and written byte by byte (no alignment).

#include <cstdint>

namespace tallowmere::proto::internal {

inline void store_be16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// 0x2EA7D90B is stored as 2E A7 D9 0B.
inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint16_t load_be16(const char* c) noexcept {
  // Read as unsigned bytes, since a signed char of 0x80 or more would extend its sign into the
  // result.
  auto const* p = reinterpret_cast<const std::uint8_t*>(c);
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t load_be32(const char* c) noexcept {
  auto const* p = reinterpret_cast<const std::uint8_t*>(c);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

} // namespace tallowmere::proto::internal
