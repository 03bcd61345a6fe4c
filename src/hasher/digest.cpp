/*
 * Computes the strong and weak hash of a block, and checks a block against an expected strong hash
 * by hashing it afresh.
 */
#include "hasher/digest.h"

#include "hasher/internal/adler32.h"
#include "utils/tls.h"

#include <array>

namespace tallowmere::hasher {
namespace {

std::array<unsigned char, digest_size> sha256(std::string_view data) noexcept {
  std::array<unsigned char, digest_size> out{};
  utils::digest(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

} // namespace

block_digest_t digest_block(std::string_view data) {
  auto digest = sha256(data);
  auto weak = internal::adler32(internal::adler32_start, reinterpret_cast<const unsigned char*>(data.data()),
                                data.size());
  return {std::string(reinterpret_cast<const char*>(digest.data()), digest.size()), static_cast<std::uint32_t>(weak)};
}

bool is_valid_block(std::string_view data, std::string_view hash) noexcept {
  // A hash of another length, the empty one included, is refused before the data is hashed, so a
  // missing hash is a mismatch and costs nothing.
  if (hash.size() != digest_size)
    return false;
  auto digest = sha256(data);
  return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()) == hash;
}

} // namespace tallowmere::hasher
