/*
 * Checks the unpadded base32 encoder and decoder and the Luhn mod 32 check character against fixed
 * tables and seeded random bytes. The tables pin exact texts and which malformed inputs are
 * refused, while the random tests look at properties that hold for other data: length, round trip
 * and membership in the alphabet. The tests share no state, so they can run in any order.
 */
#include "utils/base32.h"
#include "utils/error_code.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace tallowmere;

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

struct vector_case_t {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, padding removed.
TEST(Base32, EncodesRfcVectorsWithoutPadding) {
  // Five bits go into each character, and the last group is filled with zero bits. "fo" is
  // 01100110 01101111, which splits into 01100, 11001, 10111 and 1 plus 0000, that is 12, 25, 23
  // and 16, so "MZXQ".
  const vector_case_t cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
      {std::string("\x00\xff", 2), "AD7Q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utils::base32_encode(c.bytes), c.text);
    auto decoded = utils::base32_decode(c.text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value(), c.bytes);
  }
}

TEST(Base32, OutputLengths) {
  EXPECT_EQ(utils::base32_encode(std::string(32, '\x5a')).size(), 52u);
  EXPECT_EQ(utils::base32_encode(std::string(8, '\x01')).size(), 13u);
}

TEST(Base32, RoundTripsEveryLength) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t n = 0; n <= 64; ++n) {
    SCOPED_TRACE(n);
    std::string bytes(n, '\0');
    for (auto& b : bytes)
      b = static_cast<char>(byte(gen));
    auto text = utils::base32_encode(bytes);
    // This is 8 * n / 5 rounded up: one byte gives 12 / 5 = 2 characters, five bytes give 44 / 5 =
    // 8.
    EXPECT_EQ(text.size(), (8 * n + 4) / 5);
    auto back = utils::base32_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), bytes);
  }
}

struct decode_case_t {
  const char* name;
  std::string text;
  bool ok;
  std::string bytes;
};

TEST(Base32, DecodeCases) {
  // A lone character holds five bits, too few for a byte, yet it decodes successfully to nothing.
  // "AB" holds 00000 00001: the first eight bits make the zero byte and the leftover 01 is dropped
  // although it is not zero.
  const decode_case_t cases[] = {
      {"lone char drops its bits", "A", true, ""},
      {"two chars give one byte", "AB", true, std::string(1, '\0')},
      {"lower case", "mzxw6", false, ""},
      {"padding", "MY======", false, ""},
      {"digit 0", "MZ0Q", false, ""},
      {"digit 1", "MZ1Q", false, ""},
      {"digit 8", "MZ8Q", false, ""},
      {"digit 9", "MZ9Q", false, ""},
      {"high byte", "MZ\x80Q", false, ""},
      {"high byte 0xff", "\xffMZXQ", false, ""},
      {"embedded nul", std::string("MZ\0Q", 4), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = utils::base32_decode(c.text);
    ASSERT_EQ(bool(r), c.ok);
    if (c.ok)
      EXPECT_EQ(r.value(), c.bytes);
    else
      EXPECT_EQ(r.error(), utils::make_error_code(utils::error_code_t::base32_decoding_failure));
  }
}

struct luhn_case_t {
  const char* name;
  std::string data;
  char check;
};

// For each row: the check character of `data` is `check`, data + check validates, and data
// followed by any other byte does not.
TEST(Luhn32, Cases) {
  // The factor is one for the first character and then alternates. "BB" sums 1 * 1 + 2 * 1 = 3,
  // and 32 - 3 = 29 is '5'.
  const luhn_case_t cases[] = {
      {"empty data", "", 'A'},
      {"thirteen A", std::string(13, 'A'), 'A'},
      {"B", "B", '7'},
      {"BB", "BB", '5'},
      {"factor two digit", "AB", '6'},  // 2 * 1 = 2, so 30
      {"carry of a doubled 7", "A7", 'B'}, // 2 * 31 = 62 -> 1 + 30 = 31, so 1
      {"outside alphabet at factor one", "a", 'B'},  // -1, so 1
      {"outside alphabet at factor two", "Aa", 'C'}, // -2, so 2
      {"thirteen data characters", "MFRGGZDFMZTWQ", 'Y'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::luhn32_calculate(c.data), c.check);
    EXPECT_TRUE(utils::luhn32_validate(c.data + c.check));
    for (int other = 0; other < 256; ++other) {
      if (static_cast<char>(other) == c.check)
        continue;
      EXPECT_FALSE(utils::luhn32_validate(c.data + static_cast<char>(other))) << other;
    }
  }
  EXPECT_FALSE(utils::luhn32_validate(""));
  // Empty data has the check character 'A', so "A" alone validates.
  EXPECT_FALSE(utils::luhn32_validate("a")) << "check characters are case-sensitive";
}

TEST(Luhn32, CheckIsAlwaysInAlphabet) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 200; ++i) {
    std::string text(static_cast<std::size_t>(i % 40), '\0');
    for (auto& b : text)
      b = static_cast<char>(byte(gen));
    EXPECT_NE(alphabet.find(utils::luhn32_calculate(text)), std::string_view::npos);
  }
}

} // namespace
