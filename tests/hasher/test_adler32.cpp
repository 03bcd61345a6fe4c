/*
 * Holds every supported Adler-32 path to zlib's result for the same bytes. The first test starts
 * from the initial checksum over many lengths and alignments, the second passes a checksum back in
 * as the start of the next part, and the third calls the single entry point that picks a path.
 * Test data always comes from memory, so a mismatch points at the path named in the trace.
 */
#include "hasher/internal/adler32.h"
#include "hasher/support/loop.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace internal = tallowmere::hasher::internal;
using hasher_test::random_block;

namespace {

// Uses adler32_z because its length is a size_t, where plain adler32 takes a 32-bit count. The
// caller keeps offset + length within data.
std::uint32_t zlib_adler32(std::uint32_t adler, const std::string& data, std::size_t offset, std::size_t length) {
  return static_cast<std::uint32_t>(
      adler32_z(adler, reinterpret_cast<const Bytef*>(data.data()) + offset, length));
}

const unsigned char* bytes(const std::string& data, std::size_t offset) {
  return reinterpret_cast<const unsigned char*>(data.data()) + offset;
}

// Lengths around the edges of every path: vector widths, the scalar modulo run (5552) and the
// vector runs (16 KiB of 16-byte chunks, 32 KiB of 32-byte chunks), and block sizes.
constexpr std::size_t lengths[] = {0,     1,     15,    16,    17,    31,    32,    33,     63,
                                   5551,  5552,  5553,  16383, 16384, 16385, 32767, 32768,  32769,
                                   65537, 131072, 131075, (1u << 20) + 7};

} // namespace

TEST(Adler32, EveryPathEqualsZlibForEveryLengthAndAlignment) {
  // The 64 spare bytes cover the largest case: length 1 MiB + 7 at offset 31 ends 38 bytes past 1
  // MiB. Bytes of 0xff make the sums grow fastest, which strains any late modulo.
  const std::string filled[] = {random_block((1u << 20) + 64, 11), std::string((1u << 20) + 64, '\xff'),
                                std::string((1u << 20) + 64, '\0')};
  const char* fill_names[] = {"random", "all 0xff", "all zero"};
  std::size_t supported = 0;
  for (const auto& path : internal::adler32_paths()) {
    if (!path.supported)
      continue;
    ++supported;
    SCOPED_TRACE(path.name);
    for (std::size_t f = 0; f < std::size(filled); ++f) {
      SCOPED_TRACE(fill_names[f]);
      for (std::size_t length : lengths) {
        SCOPED_TRACE(length);
        for (std::size_t offset : {0u, 1u, 3u, 7u, 13u, 31u}) {
          SCOPED_TRACE(offset);
          ASSERT_EQ(path.fn(internal::adler32_start, bytes(filled[f], offset), length),
                    zlib_adler32(1, filled[f], offset, length));
        }
      }
    }
  }
  // Without this the test would pass even if every path had been skipped.
  EXPECT_GE(supported, 1u);
}

TEST(Adler32, ContinuesFromAnyChecksumLikeZlib) {
  // Split points whose parts start from a checksum near the modulus, where a and b are largest.
  auto data = std::string(200000, '\xff');
  data += random_block(70000, 5);
  for (const auto& path : internal::adler32_paths()) {
    if (!path.supported)
      continue;
    SCOPED_TRACE(path.name);
    // 199999 and 200001 fall on either side of the change from 0xff to random bytes, and 269999
    // leaves one byte for the second call.
    for (std::size_t split : {0u, 1u, 31u, 5552u, 40000u, 199999u, 200001u, 269999u}) {
      SCOPED_TRACE(split);
      auto head = path.fn(internal::adler32_start, bytes(data, 0), split);
      ASSERT_EQ(head, zlib_adler32(1, data, 0, split));
      EXPECT_EQ(path.fn(head, bytes(data, split), data.size() - split), zlib_adler32(1, data, 0, data.size()));
    }
    // 0xfff0 is 65520, the largest remainder modulo 65521, so both halves of the checksum start at
    // their maximum.
    const std::uint32_t starts[] = {0, 0xfff0fff0u, (65520u << 16) | 65520u};
    for (auto start : starts) {
      SCOPED_TRACE(start);
      EXPECT_EQ(path.fn(start, bytes(data, 0), data.size()), zlib_adler32(start, data, 0, data.size()));
    }
  }
}

TEST(Adler32, ChosenPathEqualsZlibAndHandlesEmptyInput) {
  // With length 0 the start value must come back unchanged and the null pointer must not be read.
  EXPECT_EQ(internal::adler32(internal::adler32_start, nullptr, 0), 1u);
  auto data = random_block(1u << 20, 3);
  EXPECT_EQ(internal::adler32(internal::adler32_start, bytes(data, 0), data.size()),
            zlib_adler32(1, data, 0, data.size()));
}
