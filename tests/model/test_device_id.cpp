/*
 * Checks the conversions between a 32-byte digest, its text form of 63 characters and the key
 * derived from it. Known digests and a run of generated ones go to text and back, and damaged
 * texts must give no id. The certificate test rebuilds the expected text with outside tools and
 * the Luhn helper, so the id code is compared with a result it did not produce itself. The last
 * test covers the short form used when ids and devices are formatted.
 */
#include "model/device_id.h"
#include "model/device.h"
#include "model/formatters.h"
#include "utils/base32.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace tallowmere;

namespace {

// Turns each pair of hex digits into one byte, so "e3b0" gives the bytes 0xe3 and 0xb0. The loop
// condition drops an odd last digit, and std::stoi throws when a pair does not start with a hex
// digit.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Collects the standard output of a shell command. The result is empty when the pipe cannot be
// opened.
std::string run(const std::string& command) {
  std::string out;
  auto* pipe = ::popen(command.c_str(), "r");
  if (!pipe)
    return out;
  std::array<char, 256> buffer{};
  // The read ends when fread returns zero. Appending with an explicit length keeps zero bytes,
  // which binary output can contain.
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// A file that cannot be opened reads as an empty string, which the caller has to check for.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr std::string_view empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view empty_id = "4OYMIQU-Y7QOBJR-GX36TEJ-S35ZEQD-T24QPEM-SNZGTFB-ESWMRW6-CSXBKQD";

} // namespace

TEST(DeviceId, KnownDigestGivesCanonicalText) {
  struct case_t {
    std::string_view name;
    std::string digest;
    std::string_view text;
  };
  // The zero digest gives only the letter A because A stands for zero in base32, and the check
  // character of an all-zero group is zero too.
  const case_t cases[] = {
      {"sha256 of nothing", from_hex(empty_sha256), empty_id},
      {"zero digest", std::string(32, '\0'), "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = model::device_id_t::from_sha256(c.digest);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->get_value(), c.text);
    EXPECT_EQ(id->get_sha256(), c.digest);
    EXPECT_EQ(id->get_key().size(), 33u);
    EXPECT_EQ(id->get_key()[0], '\x10');
    // The text from the table is parsed, not the one just produced, so an error made the same way
    // in both directions cannot cancel out.
    auto parsed = model::device_id_t::from_string(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get_sha256(), c.digest);
    EXPECT_EQ(parsed->get_value(), c.text);
  }
}

TEST(DeviceId, EveryDigestRoundTripsThroughText) {
  // The first byte is seed * 37 modulo 256, which differs for all 64 seeds, so no digest is tested
  // twice. The cast wraps larger values: seed 63 and i 31 give 2672, which becomes 112.
  for (int seed = 0; seed < 64; ++seed) {
    std::string digest(32, '\0');
    for (int i = 0; i < 32; ++i)
      digest[i] = static_cast<char>(seed * 37 + i * 11);
    auto id = model::device_id_t::from_sha256(digest);
    ASSERT_TRUE(id);
    ASSERT_EQ(id->get_value().size(), 63u);
    auto back = model::device_id_t::from_string(id->get_value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_sha256(), digest);
  }
}

TEST(DeviceId, WrongDigestLengthGivesNoId) {
  EXPECT_FALSE(model::device_id_t::from_sha256(std::string(31, 'a')));
  EXPECT_FALSE(model::device_id_t::from_sha256(std::string(33, 'a')));
  EXPECT_FALSE(model::device_id_t::from_sha256(""));
}

TEST(DeviceId, MalformedTextIsRefused) {
  std::string canonical{empty_id};
  auto lower = canonical;
  for (auto& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto swapped = canonical; // a character of the alphabet replaced: group check fails
  // The Y at index 2 becomes A. The letter is valid in itself, so only the check character of the
  // group can reveal the change.
  swapped[2] = swapped[2] == 'A' ? 'B' : 'A';
  auto outside = canonical; // a character outside the alphabet
  // Base32 uses A to Z and 2 to 7, so the digit 1 cannot be decoded.
  outside[2] = '1';
  auto check_changed = canonical; // the check character itself
  // The first check character follows 13 data characters. With the dash at index 7 that puts it at
  // index 14, where R becomes A.
  check_changed[14] = check_changed[14] == 'A' ? 'B' : 'A';
  auto too_many_dashes = canonical;
  // The length stays at 63, but eight dashes leave 55 characters where 56 are needed, so a length
  // test alone would not refuse this text.
  too_many_dashes[3] = '-';
  struct case_t {
    std::string_view name;
    std::string text;
  };
  // In the last row 4OYMIQU becomes 4OYMQIU. The characters are the same, so the check has to
  // depend on their positions. Lower case is refused and not folded to upper case.
  const case_t cases[] = {
      {"62 characters", canonical.substr(0, 62)},
      {"64 characters", canonical + "A"},
      {"empty", ""},
      {"lower case", lower},
      {"swapped character", swapped},
      {"character outside alphabet", outside},
      {"changed check character", check_changed},
      {"eight dashes", too_many_dashes},
      {"two adjacent characters exchanged", canonical.substr(0, 4) + canonical[5] + canonical[4] + canonical.substr(6)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(model::device_id_t::from_string(c.text));
  }
}

TEST(DeviceId, MovedDashesParseToSameDigestAndCompareEqual) {
  std::string canonical{empty_id};
  std::string plain;
  for (auto c : canonical)
    if (c != '-')
      plain += c;
  // The text has 3 + 1 + 20 + 6 + 33 = 63 characters and still seven dashes, which is why it
  // parses although they stand in other places.
  std::string moved = plain.substr(0, 3) + "-" + plain.substr(3, 20) + "------" + plain.substr(23);
  ASSERT_EQ(moved.size(), 63u);
  auto a = model::device_id_t::from_string(canonical);
  auto b = model::device_id_t::from_string(moved);
  ASSERT_TRUE(a && b);
  // The id keeps the text as it was given. Equality has to rest on the digest, since two ids with
  // different texts compare equal below.
  EXPECT_EQ(b->get_value(), moved);
  EXPECT_NE(a->get_value(), b->get_value());
  EXPECT_EQ(*a, *b);
}

TEST(DeviceId, ShortFormAndShortId) {
  auto id = model::device_id_t::from_string(empty_id);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->get_short(), "4OYMIQU");
  std::string digest(32, '\0');
  for (int i = 0; i < 8; ++i)
    digest[i] = static_cast<char>(i + 1);
  auto numbered = model::device_id_t::from_sha256(digest);
  ASSERT_TRUE(numbered);
  // The digest starts with the bytes 1 to 8, and the first byte ends up lowest in the number, so
  // the result is read in little-endian order on any host.
  EXPECT_EQ(numbered->get_uint(), 0x0807060504030201ull);
}

TEST(DeviceId, LocalKeyIsFixedDigestOfPattern) {
  // sha256 of FF followed by 31 zero bytes
  std::string pattern(32, '\0');
  pattern[0] = '\xff';
  // from_cert hashes the bytes it receives, so passing the pattern gives the id of its digest, not
  // an id made from the pattern itself.
  auto expected = model::device_id_t::from_cert(pattern);
  ASSERT_TRUE(expected);
  EXPECT_EQ(model::local_device_key.get_key(), expected->get_key());
  EXPECT_EQ(model::local_device_key.get_key()[0], '\x10');
  EXPECT_NE(model::local_device_key.get_sha256(), pattern);
}

// Needs the openssl and base32 commands on the machine that runs the tests. They make a throwaway
// certificate and hash it independently of the code under test.
TEST(DeviceId, CertificateIdMatchesOpensslDigest) {
  // The process id keeps test runs that happen at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("model-cert-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto key = (dir / "key.pem").string();
  auto cert = (dir / "cert.pem").string();
  auto der = (dir / "cert.der").string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:secp384r1 -nodes -days 1 -subj /CN=tallowmere -keyout " +
      key + " -out " + cert + " 2>/dev/null");
  run("openssl x509 -in " + cert + " -outform der -out " + der);
  // The option -w0 keeps the output on one line; a line break inside the 52 characters would spoil
  // the groups cut from it below.
  auto encoded = run("openssl x509 -in " + cert + " -outform der | openssl dgst -sha256 -binary | base32 -w0");
  std::filesystem::path der_path{der};
  auto der_bytes = read_file(der_path);
  // The directory is removed before the first assertion, because a failed ASSERT leaves the test
  // at once and would leave the files behind.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(der_bytes.empty());
  // 32 bytes are 256 bits, which fill 52 characters of 5 bits. Base32 pads that to 56 with four
  // equals signs, which are not part of the id.
  while (!encoded.empty() && (encoded.back() == '=' || encoded.back() == '\n'))
    encoded.pop_back();
  ASSERT_EQ(encoded.size(), 52u);
  std::string checked;
  // Each of the four groups of 13 characters gets its own check character, making 56 in all.
  for (std::size_t i = 0; i < 52; i += 13) {
    auto group = encoded.substr(i, 13);
    checked += group;
    checked += utils::luhn32_calculate(group);
  }
  // The 56 characters are then cut into eight groups of seven. These do not line up with the check
  // groups: a check character closes every second one.
  std::string expected;
  for (std::size_t i = 0; i < 56; i += 7)
    expected += (i ? "-" : "") + checked.substr(i, 7);

  auto id = model::device_id_t::from_cert(der_bytes);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->get_value(), expected);
}

TEST(DeviceId, LogFormsAreTheShortForm) {
  auto id = *model::device_id_t::from_string(empty_id);
  auto device = model::device_t::create(id, "peer", "").value();
  EXPECT_EQ(fmt::format("{}", id), "4OYMIQU");
  EXPECT_EQ(fmt::format("{}", *device), "4OYMIQU");
  EXPECT_EQ(fmt::format("{}", device), "4OYMIQU");
  // A null device pointer has its own text, so logging one must not dereference it.
  EXPECT_EQ(fmt::format("{}", model::device_ptr_t{}), "(null)");
}
