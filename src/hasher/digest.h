#pragma once

/// The hashes of one block: SHA-256, and Adler-32 as the weak hash. Any thread; cannot fail.

#include <cstdint>
#include <string>
#include <string_view>

namespace tallowmere::hasher {

inline constexpr std::size_t digest_size = 32;

struct block_digest_t {
  std::string digest; ///< raw SHA-256, 32 bytes
  std::uint32_t weak = 0;
};

/// Both hashes of `data`; the empty input has the weak hash 1.
[[nodiscard]] block_digest_t digest_block(std::string_view data);

/// Whether `hash` is exactly 32 bytes and equals the SHA-256 of `data`.
[[nodiscard]] bool is_valid_block(std::string_view data, std::string_view hash) noexcept;

} // namespace tallowmere::hasher
