/*
 * Checks the packets with which a device announces itself on the local network, by writing them,
 * reading them back and feeding in damaged bytes. A packet is a four-byte magic followed by a
 * protobuf message with id, addresses and instance id. The writer puts it at the start of a
 * reusable buffer and returns its length, which the caller must pass on because the buffer may be
 * larger.
 */
#include "proto/local_announce.h"
#include "support/hex.h"
#include "utils/error_code.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tallowmere;
using test::from_hex;
using test::to_hex;

namespace {

utils::URI uri(std::string_view text) {
  auto parsed = utils::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(utils::URI{});
}

// The id travels as the 32 raw digest bytes, not as printable id text.
const std::string digest = from_hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

} // namespace

TEST(LocalAnnounce, WritesIdOnlyPacketOf38Bytes) {
  fmt::memory_buffer out;
  out.resize(1500);
  // Empty addresses and instance id 0 take no bytes, which leaves 4 for the magic, 2 for tag and
  // length (0a 20) and 32 for the digest: 38.
  auto n = proto::write_local_announce(out, digest, std::vector<utils::URI>{}, 0);
  ASSERT_EQ(n, 38u);
  EXPECT_EQ(out.size(), 1500u); // never shrunk
  EXPECT_EQ(to_hex(std::string_view(out.data(), n)), "2ea7d90b0a20" + to_hex(digest));
}

TEST(LocalAnnounce, RoundTripsAddressesAndInstanceId) {
  std::vector<utils::URI> uris{uri("tcp://192.168.1.5:22000/"), uri("relay://r.example:443/?id=ABC")};
  fmt::memory_buffer out;
  // Starts from an empty buffer, so its size afterwards equals the packet length. The negative
  // instance id shows that the sign survives.
  auto n = proto::write_local_announce(out, digest, uris, -7);
  ASSERT_EQ(out.size(), n);
  auto r = proto::read_local_announce(std::string_view(out.data(), n));
  ASSERT_TRUE(r) << r.error().message();
  auto& announce = *r.value();
  EXPECT_EQ(announce.id(), digest);
  ASSERT_EQ(announce.addresses_size(), 2);
  EXPECT_EQ(announce.addresses(0), uris[0].full);
  EXPECT_EQ(announce.addresses(1), uris[1].full);
  EXPECT_EQ(announce.instance_id(), -7);
}

TEST(LocalAnnounce, GrowsBufferForLongPacket) {
  std::vector<utils::URI> uris;
  // Each address has 22 or 23 characters plus two bytes of framing, about 2500 bytes in all, which
  // exceeds the 1500 prepared below.
  for (int i = 0; i < 100; ++i)
    uris.push_back(uri("tcp://[fd00::" + std::to_string(i) + "]:22000/"));
  fmt::memory_buffer out;
  out.resize(1500);
  auto n = proto::write_local_announce(out, digest, uris, 0);
  ASSERT_GT(n, 1500u);
  ASSERT_EQ(out.size(), n);
  auto r = proto::read_local_announce(std::string_view(out.data(), n));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value()->addresses_size(), 100);
  EXPECT_EQ(r.value()->addresses(99), uris[99].full);
}

// Fewer than five bytes count as a wrong magic, even if the four magic bytes are right; from the
// fifth byte on, protobuf decides. It rejects field number 0, an id that claims 32 bytes but has
// 2, and c3 28, which is not UTF-8. The last row passes with an unknown field 5 and a one-byte id,
// so a caller has to check the id length itself.
TEST(LocalAnnounce, ReportsEachBadPacket) {
  auto const magic = utils::make_error_code(utils::error_code_t::wrong_magic);
  auto const parse = utils::make_error_code(utils::bep_error_code_t::protobuf_err);
  struct case_t {
    std::string_view name;
    std::string bytes;
    boost::system::error_code error;
  } const cases[] = {
      {"empty", "", magic},
      {"three bytes", from_hex("2ea7d9"), magic},
      {"magic only", from_hex("2ea7d90b"), magic},
      {"magic and tag of field 0", from_hex("2ea7d90b00"), parse},
      {"five bytes of another magic", from_hex("2ea7d90c0a"), magic},
      {"truncated id", from_hex("2ea7d90b0a20aabb"), parse},
      {"address not utf-8", from_hex("2ea7d90b1202c328"), parse},
      {"unknown field kept", from_hex("2ea7d90b 0a01aa 2805"), {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = proto::read_local_announce(c.bytes);
    // Success is mapped to a default error code, which matches the empty braces in the table.
    EXPECT_EQ(r ? boost::system::error_code{} : r.error(), c.error);
  }
}
