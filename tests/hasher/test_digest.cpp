/*
 * Checks block digests against separate calculations: an Adler-32 loop written out below and the
 * openssl tool, which must be on the PATH, for SHA-256. Random blocks of several sizes go through
 * both, the empty block is compared with constants, and validation is tried with hashes of the
 * wrong length or with one bit changed.
 */
#include "hasher/digest.h"
#include "hasher/support/loop.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

namespace hasher = tallowmere::hasher;
using hasher_test::random_block;
namespace bfs = boost::filesystem;

namespace {

// Adler-32 from its definition, independent of zlib.
std::uint32_t reference_adler32(std::string_view data) {
  // Reducing after every byte keeps both sums below 65521, so nothing can overflow. For the single
  // byte 'a' (97), a and b both become 98 and the result is 0x00620062.
  std::uint64_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return static_cast<std::uint32_t>((b << 16) | a);
}

// SHA-256 by the openssl command-line tool, raw bytes.
std::string openssl_sha256(const std::string& data) {
  auto path = bfs::temp_directory_path() / bfs::unique_path("tallowmere-hash-%%%%-%%%%");
  {
    // The inner scope closes the stream, and so flushes the file, before openssl opens it.
    std::ofstream out(path.string(), std::ios::binary);
    out << data;
  }
  std::string command = "openssl dgst -sha256 -binary '" + path.string() + "'";
  std::string digest;
  // If the pipe or the tool fails, the digest stays empty and the caller's comparison with 32
  // bytes fails.
  if (auto pipe = ::popen(command.c_str(), "r")) {
    char buffer[64];
    std::size_t n;
    // The output is raw and may hold zero bytes, so it is appended by count and not as a C string.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      digest.append(buffer, n);
    ::pclose(pipe);
  }
  bfs::remove(path);
  return digest;
}

} // namespace

TEST(BlockDigest, EqualsIndependentCheckersOnRandomBlocks) {
  std::uint32_t seed = 1;
  for (std::size_t size : {1u, 1000u, 131072u, 131071u, 1048576u + 3}) {
    SCOPED_TRACE(size);
    auto block = random_block(size, seed++);
    auto d = hasher::digest_block(block);
    ASSERT_EQ(d.digest.size(), 32u);
    EXPECT_EQ(d.digest, openssl_sha256(block));
    EXPECT_EQ(d.weak, reference_adler32(block));
    EXPECT_TRUE(hasher::is_valid_block(block, d.digest));
  }
}

TEST(BlockDigest, EmptyInput) {
  auto d = hasher::digest_block({});
  const unsigned char empty_sha256[] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                        0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                        0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
  EXPECT_EQ(d.digest, std::string(reinterpret_cast<const char*>(empty_sha256), 32));
  EXPECT_EQ(d.weak, 1u);
}

TEST(BlockDigest, ValidationNeedsExactly32MatchingBytes) {
  auto block = random_block(5000, 42);
  auto digest = hasher::digest_block(block).digest;
  auto flipped = digest;
  // Changing only the lowest bit of the last byte catches a comparison that stops early.
  flipped[31] = static_cast<char>(flipped[31] ^ 1);
  struct {
    const char* name;
    std::string hash;
    bool valid;
  } const cases[] = {
      {"exact", digest, true},
      {"31 bytes of it", digest.substr(0, 31), false},
      {"33 bytes starting with it", digest + "x", false},
      {"last bit flipped", flipped, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasher::is_valid_block(block, c.hash), c.valid);
  }
  // The reverse case: the digest is right but the block has one byte more.
  EXPECT_FALSE(hasher::is_valid_block(block + "!", digest));
}
