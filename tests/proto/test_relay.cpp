/*
 * Exercises the relay protocol codec, the device id lookup in relay URIs and the masking of
 * session keys in raw bytes. A message is a 12-byte header of magic, type and payload length, then
 * a payload whose numbers are 32-bit big-endian and whose strings follow their length without
 * padding. read_message() answers with a variant: more bytes needed, an error, or a message with
 * the length it used up. Valid bytes come from written() and are decoded through read_ok(), while
 * header() lets a test claim a type or length that the payload does not honour.
 */
#include "proto/relay_support.h"

#include "model/device_id.h"
#include "support/hex.h"
#include "utils/uri.h"

#include <gtest/gtest.h>

#include <memory>

using namespace tallowmere;
namespace relay = proto::relay;

namespace {

using test::from_hex;

// The payload argument is just the claimed length; nothing is appended for it. That lets a test
// announce 1400 bytes and supply 1000. Both numbers go out with the highest byte first, so 1401
// becomes 00 00 05 79.
std::string header(std::uint32_t type, std::uint32_t payload) {
  std::string out = from_hex("9e79bc40");
  for (auto v : {type, payload})
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((v >> shift) & 0xFF));
  return out;
}

// Checks for each message written here that the returned count is the size of the output.
std::string written(const relay::message_t& m) {
  std::string out;
  auto n = relay::write_message(m, out);
  EXPECT_EQ(n, out.size());
  return out;
}

// The decoded message of a read that must succeed, with its length.
relay::wrapped_message_t read_ok(std::string_view bytes) {
  auto r = relay::read_message(bytes);
  if (auto w = std::get_if<relay::wrapped_message_t>(&r))
    return *w;
  ADD_FAILURE() << "no message, result index " << r.index();
  // The failure is already recorded; a ping of length 0 lets the caller go on. A std::get for
  // another kind then throws, which ends that test.
  return {0, relay::ping_t{}};
}

TEST(RelayWriter, PingIsTwelveBytes) {
  EXPECT_EQ(written(relay::ping_t{}), from_hex("9e79bc40 00000000 00000000"));
}

TEST(RelayWriter, ReplacesPreviousContent) {
  std::string out(100, 'x');
  // The 100 old bytes must vanish: the writer replaces the string and does not append to it.
  EXPECT_EQ(relay::write_message(relay::ping_t{}, out), 12u);
  EXPECT_EQ(out, from_hex("9e79bc40 00000000 00000000"));
}

TEST(RelayWriter, EachKindIsByteExact) {
  struct case_t {
    const char* name;
    relay::message_t message;
    std::string hex;
  };
  // Lengths can be followed by hand. The response payload is 4 for the code, 4 for the text length
  // and 2 for "ok", so 0a. The invitation has 5 + 6 + 7 bytes for its strings with their lengths,
  // then port, server socket flag and a zero word of 4 each, 30 in all or 1e. Port 22067 is 5633
  // in hex and fills a whole word.
  const case_t cases[] = {
      {"pong", relay::pong_t{}, "9e79bc40 00000001 00000000"},
      {"join relay", relay::join_relay_request_t{}, "9e79bc40 00000002 00000000"},
      {"join session", relay::join_session_request_t{"\x01\x02\x03"}, "9e79bc40 00000003 00000007 00000003 010203"},
      {"response", relay::response_t{7, "ok"}, "9e79bc40 00000004 0000000a 00000007 00000002 6f6b"},
      {"invitation", relay::session_invitation_t{"F", "KK", "1.2", 22067, false},
       "9e79bc40 00000006 0000001e 00000001 46 00000002 4b4b 00000003 312e32 00005633 00000000 00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.message), from_hex(c.hex));
  }
}

TEST(RelayWriter, ConnectRequestForDigestIs48Bytes) {
  std::string digest(32, '\xAB');
  auto out = written(relay::connect_request_t{digest});
  // 12 header bytes, 4 for the digest length and 32 for the digest; the payload length in the
  // header is therefore 36, or 24 in hex.
  ASSERT_EQ(out.size(), 48u);
  EXPECT_EQ(out.substr(0, 16), from_hex("9e79bc40 00000005 00000024 00000020"));
  EXPECT_EQ(out.substr(16), digest);
  auto back = read_ok(out);
  EXPECT_EQ(back.length, 48u);
  EXPECT_EQ(std::get<relay::connect_request_t>(back.message).device_id, digest);
}

TEST(RelayCodec, EmptyInvitationRoundTrip) {
  // With three empty strings the payload is six words: three zero lengths, port 443 (1bb), the
  // flag and the closing zero word. This makes 36 bytes with the header, the fixed cost of an
  // invitation.
  auto out = written(relay::session_invitation_t{"", "", "", 443, true});
  EXPECT_EQ(out, from_hex("9e79bc40 00000006 00000018 00000000 00000000 00000000 000001bb 00000001 00000000"));
  auto back = read_ok(out);
  EXPECT_EQ(back.length, 36u);
  auto& m = std::get<relay::session_invitation_t>(back.message);
  EXPECT_TRUE(m.from.empty());
  EXPECT_TRUE(m.key.empty());
  EXPECT_TRUE(m.address.empty());
  EXPECT_EQ(m.port, 443u);
  EXPECT_TRUE(m.server_socket);
}

TEST(RelayCodec, InvitationRoundTrip) {
  relay::session_invitation_t sent{std::string(32, '\x11'), "session-key-bytes", "192.0.2.7", 22067, false};
  auto out = written(sent);
  // The fixed 36 bytes plus the lengths of the digest, the key and the address.
  EXPECT_EQ(out.size(), 36u + 32 + 17 + 9);
  auto back = read_ok(out);
  EXPECT_EQ(back.length, out.size());
  auto& m = std::get<relay::session_invitation_t>(back.message);
  EXPECT_EQ(m.from, sent.from);
  EXPECT_EQ(m.key, sent.key);
  EXPECT_EQ(m.address, sent.address);
  EXPECT_EQ(m.port, sent.port);
  EXPECT_FALSE(m.server_socket);
}

TEST(RelayCodec, EveryKindRoundTrips) {
  // The explicit sizes keep zero bytes inside the strings, which would otherwise end at the first
  // one. Invitations are covered by the two tests above.
  const relay::message_t messages[] = {
      relay::ping_t{},
      relay::pong_t{},
      relay::join_relay_request_t{},
      relay::join_session_request_t{std::string("k\0y", 3)},
      relay::response_t{1, "already connected"},
      relay::connect_request_t{std::string(32, '\0')},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.index());
    auto out = written(m);
    auto back = read_ok(out);
    EXPECT_EQ(back.length, out.size());
    ASSERT_EQ(back.message.index(), m.index());
    // Writing the decoded message again compares its fields through their bytes, so no equality
    // operator is needed.
    EXPECT_EQ(written(back.message), out);
  }
}

TEST(RelayReader, InvitationWithZeroAddressHasNone) {
  // The address has length 4 and consists of zero bytes; the reader reports that as no address
  // rather than as four characters. Port 0x50 is 80, and 28 payload bytes plus the header give 40.
  auto bytes = header(6, 28) + from_hex("00000000 00000000 00000004 00000000 00000050 00000000 00000000");
  auto back = read_ok(bytes);
  auto& m = std::get<relay::session_invitation_t>(back.message);
  EXPECT_TRUE(m.address.empty());
  EXPECT_EQ(m.port, 80u);
  EXPECT_EQ(back.length, 40u);
}

TEST(RelayReader, ReadsMessagesOneAfterAnother) {
  auto response = written(relay::response_t{0, "success"});
  auto bytes = written(relay::pong_t{}) + response + written(relay::ping_t{});
  // The reader does not move the view itself. A caller drops the reported length after each
  // message, and the next read starts on the following header.
  std::string_view rest = bytes;

  auto first = read_ok(rest);
  EXPECT_EQ(first.length, 12u);
  EXPECT_TRUE(std::holds_alternative<relay::pong_t>(first.message));
  rest.remove_prefix(first.length);

  auto second = read_ok(rest);
  EXPECT_EQ(second.length, response.size());
  EXPECT_EQ(std::get<relay::response_t>(second.message).details, "success");
  rest.remove_prefix(second.length);

  auto third = read_ok(rest);
  EXPECT_EQ(third.length, 12u);
  EXPECT_TRUE(std::holds_alternative<relay::ping_t>(third.message));
  // The last message is not removed, so the remainder must be exactly its length.
  EXPECT_EQ(rest.size(), third.length);
}

// The order must match the alternatives of the variant returned by read_message(), because the
// test below compares its index with these values.
enum class outcome_t { incomplete, error, message };

// Strings must fit into the payload, but bytes left behind them are ignored: a join with n = 1 and
// two bytes passes, n = 3 fails. A connect request is stricter and needs exactly 36 payload bytes.
// An invitation needs its first five words, while the closing zero word may be absent. In the last
// row the 16 bytes of "from" use up the payload, and the key length must not be taken from the
// ping behind it.
TEST(RelayReader, JudgesEachMalformedInput) {
  struct case_t {
    const char* name;
    std::string bytes;
    outcome_t expected;
  };
  auto ping = header(0, 0);
  auto bad_magic = ping;
  bad_magic[0] = '\x9F';
  // Nothing is judged before 12 bytes are there, so a wrong magic in 11 bytes is still incomplete.
  // After that, a bad type or a payload above 1400 is an error at once, without waiting for the
  // bytes it announces.
  const case_t cases[] = {
      {"empty", "", outcome_t::incomplete},
      {"eleven header bytes", ping.substr(0, 11), outcome_t::incomplete},
      {"eleven bytes, wrong magic", bad_magic.substr(0, 11), outcome_t::incomplete},
      {"wrong magic", bad_magic, outcome_t::error},
      {"type 7", header(7, 0), outcome_t::error},
      {"type far beyond", header(0xFFFFFFFF, 0), outcome_t::error},
      {"payload 1401", header(4, 1401), outcome_t::error},
      {"payload 4 GiB", header(4, 0xFFFFFFFF), outcome_t::error},
      {"payload 1400, 1000 there", header(4, 1400) + std::string(1000, '\0'), outcome_t::incomplete},
      {"payload 1400, all there", header(3, 1400) + from_hex("00000000") + std::string(1396, 'k'),
       outcome_t::message},
      {"ping with payload", header(0, 3) + "abc", outcome_t::message},
      {"join session too short", header(3, 3) + "abc", outcome_t::error},
      {"join session n beyond", header(3, 6) + from_hex("00000003") + "ab", outcome_t::error},
      {"join session n below", header(3, 6) + from_hex("00000001") + "ab", outcome_t::message},
      {"response too short", header(4, 7) + from_hex("00000000 000000"), outcome_t::error},
      {"response n beyond", header(4, 9) + from_hex("00000000 00000002") + "a", outcome_t::error},
      {"response n huge", header(4, 8) + from_hex("00000000 ffffffff"), outcome_t::error},
      {"response extra bytes", header(4, 11) + from_hex("00000000 00000001") + "abc", outcome_t::message},
      {"connect one byte long", header(5, 37) + from_hex("00000020") + std::string(33, 'd'), outcome_t::error},
      {"connect one byte short", header(5, 35) + from_hex("00000020") + std::string(31, 'd'), outcome_t::error},
      {"connect no length", header(5, 3) + "ddd", outcome_t::error},
      {"invitation without port", header(6, 12) + std::string(12, '\0'), outcome_t::error},
      {"invitation without server socket", header(6, 16) + std::string(16, '\0'), outcome_t::error},
      {"invitation fields only", header(6, 20) + std::string(20, '\0'), outcome_t::message},
      {"invitation from beyond payload",
       header(6, 20) + from_hex("00000010") + std::string(16, '\0') + written(relay::ping_t{}), outcome_t::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = relay::read_message(c.bytes);
    EXPECT_EQ(static_cast<int>(r.index()), static_cast<int>(c.expected));
  }
}

TEST(RelayReader, NeverReadsPastItsView) {
  // Every prefix of a valid message is incomplete, never an error or a message.
  auto bytes = written(relay::session_invitation_t{"from", "key", "10.0.0.1", 1, true});
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    // Each prefix gets an allocation of its own, so the rest of the valid message does not lie
    // behind the view. The extra byte is zero and keeps the array from being empty when n is 0.
    auto copy = std::make_unique<char[]>(n + 1);
    bytes.copy(copy.get(), n);
    EXPECT_TRUE(std::holds_alternative<relay::incomplete_t>(relay::read_message({copy.get(), n})));
  }
}

TEST(RelayDeviceId, FromRelayUri) {
  auto a = model::device_id_t::from_sha256(std::string(32, '\x0A'));
  auto b = model::device_id_t::from_sha256(std::string(32, '\x0B'));
  ASSERT_TRUE(a && b);
  auto bad = a->get_value();
  // Swaps one letter for another that surely differs, so the text keeps its shape but no longer
  // agrees with its check character.
  bad[1] = bad[1] == 'A' ? 'B' : 'A';
  struct case_t {
    const char* name;
    std::string uri;
    std::string expected; // digest; empty: no id
  };
  // The first "id" parameter decides: if it is empty or invalid, a valid second one is not tried.
  // The scheme must be "relay" in lower case, and other parameters are passed over.
  const case_t cases[] = {
      {"relay uri", "relay://192.0.2.1:22067/?id=" + a->get_value() + "&pingInterval=1m0s", std::string(32, '\x0A')},
      {"first id counts", "relay://192.0.2.1:22067/?id=" + a->get_value() + "&id=" + b->get_value(),
       std::string(32, '\x0A')},
      {"first id counts even when invalid", "relay://h:1/?id=" + bad + "&id=" + b->get_value(), ""},
      {"scheme in capitals", "Relay://192.0.2.1:22067/?id=" + a->get_value(), ""},
      {"tcp scheme", "tcp://192.0.2.1:22067/?id=" + a->get_value(), ""},
      {"no id", "relay://192.0.2.1:22067/?pingInterval=1m0s", ""},
      {"empty id", "relay://192.0.2.1:22067/?id=&id=" + b->get_value(), ""},
      {"bad check character", "relay://192.0.2.1:22067/?id=" + bad, ""},
      {"not id text", "relay://192.0.2.1:22067/?id=relay", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uri = utils::parse(c.uri);
    ASSERT_TRUE(uri);
    auto id = relay::read_device_id(*uri);
    // An empty digest can mark "no id" because real ones have 32 bytes.
    if (c.expected.empty()) {
      EXPECT_FALSE(id);
    } else {
      ASSERT_TRUE(id);
      EXPECT_EQ(id->get_sha256(), c.expected);
    }
  }
}

TEST(RelayMask, ZeroesSessionKeysAndNothingElse) {
  const std::string key(32, '\xC7');
  auto invitation = written(relay::session_invitation_t{std::string(32, '\x11'), key, "192.0.2.7", 22067, false});
  auto join = written(relay::join_session_request_t{key});
  auto ping = written(relay::ping_t{});
  // The text repeats the key's byte, which shows that masking follows the message layout and does
  // not search for a pattern.
  auto response = written(relay::response_t{0, std::string(40, '\xC7')});
  // Looks for the first 8 key bytes, so a key that is masked only further back is still noticed.
  auto contains_key = [&](const std::string& bytes) { return bytes.find(key.substr(0, 8)) != std::string::npos; };
  struct case_t {
    const char* name;
    std::string bytes;
    std::size_t masked; // bytes that must differ from the input
  };
  // The cut rows end inside the key: 12 header bytes, 4 + 32 for "from", 4 for the key length and
  // 10 key bytes. Those 10 must be masked although read_message() would call the message
  // incomplete. In the joined row, masking goes on past the ping and covers 32 bytes twice.
  const case_t cases[] = {
      {"an invitation", invitation, 32},
      {"a join request", join, 32},
      {"a ping, an invitation and a join", ping + invitation + join, 64},
      {"an invitation cut inside its key", invitation.substr(0, 12 + 4 + 32 + 4 + 10), 10},
      {"a join cut inside its key", join.substr(0, 12 + 4 + 5), 5},
      {"a response keeps its text", response, 0},
      {"no relay message", std::string(64, '\xC7'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto masked = relay::mask_keys(c.bytes);
    ASSERT_EQ(masked.size(), c.bytes.size());
    std::size_t differ = 0;
    // No key byte is zero, so each zeroed one counts as a difference and a change elsewhere would
    // raise the total.
    for (std::size_t i = 0; i < masked.size(); ++i)
      differ += masked[i] != c.bytes[i];
    EXPECT_EQ(differ, c.masked);
    // Rows that expect no masking may still contain the pattern, as the response does.
    if (c.masked) {
      EXPECT_FALSE(contains_key(masked));
    }
  }
  // What remains still reads as the same messages, only without their keys.
  auto back = read_ok(relay::mask_keys(invitation));
  auto& m = std::get<relay::session_invitation_t>(back.message);
  EXPECT_EQ(m.key, std::string(32, '\0'));
  EXPECT_EQ(m.from, std::string(32, '\x11'));
  EXPECT_EQ(m.address, "192.0.2.7");
  EXPECT_EQ(m.port, 22067u);
}

TEST(RelayMask, HostileLengthsStayInsideTheBytes) {
  // Lengths here exceed the bytes present, or a length word is itself cut short. Masking must then
  // cover what is there and stop at the end: with a key length of ffffffff, all of "secret" goes.
  // The fourth row shows that a payload length too large for read_message() does not keep a join
  // key from being masked.
  const std::string cases[] = {
      header(6, 1400) + from_hex("ffffffff") + "abc",
      header(6, 1400) + from_hex("00000002") + "ab" + from_hex("ffffffff") + "secret",
      header(6, 8) + from_hex("00000000 000000"),
      header(3, 0xFFFFFFFF) + from_hex("00000004") + "secret",
      header(3, 2) + "ab" + header(6, 0),
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    auto masked = relay::mask_keys(bytes);
    EXPECT_EQ(masked.size(), bytes.size());
    EXPECT_EQ(masked.find("secret"), std::string::npos);
  }
}

} // namespace
