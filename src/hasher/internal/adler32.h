#pragma once

/// Adler-32 with the same result as zlib's adler32_z for every input, computed with SIMD where
/// the CPU has it (AVX2, else SSSE3, chosen once at run time) and by a portable loop otherwise.
/// Any thread; pure functions.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tallowmere::hasher::internal {

/// The Adler-32 of an empty input, the start of every checksum.
inline constexpr std::uint32_t adler32_start = 1;

/// The checksum `adler` continued over `length` bytes at `data` (null is fine when `length` is 0).
[[nodiscard]] std::uint32_t adler32(std::uint32_t adler, const unsigned char* data, std::size_t length) noexcept;

using adler32_fn_t = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t) noexcept;

struct adler32_path_t {
  const char* name;
  adler32_fn_t fn;
  bool supported; ///< whether this CPU can run it
};

/// Every compiled path, the portable one first, so tests can hold each against zlib.
[[nodiscard]] std::span<const adler32_path_t> adler32_paths() noexcept;

} // namespace tallowmere::hasher::internal
