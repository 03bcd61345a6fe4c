/*
 * Turns bytes into 5-bit letters and back through a small bit buffer, most significant bits first,
 * and computes check letters over such text. The decoder and the check sum share one table built
 * at compile time, where -1 marks a character outside the alphabet. The decoder fails on that
 * mark, while the check sum counts it in.
 */
#include "utils/base32.h"

#include "utils/error_code.h"

#include <array>
#include <cstdint>

namespace tallowmere::utils {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

constexpr std::array<std::int32_t, 256> make_decode_table() {
  std::array<std::int32_t, 256> table{};
  for (auto& entry : table)
    entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int32_t>(i);
  return table;
}

// Shared by the decoder and the Luhn functions.
constexpr auto decode_table = make_decode_table();

constexpr std::int32_t code_point(char c) noexcept { return decode_table[static_cast<unsigned char>(c)]; }

} // namespace

std::string base32_encode(std::string_view bytes) {
  std::string out((bytes.size() * 8 + 4) / 5, '\0');
  std::size_t pos = 0;
  std::uint32_t buffer = 0;
  unsigned bits = 0;
  for (char byte : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(byte);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out[pos++] = alphabet[(buffer >> bits) & 0x1F];
    }
    // Keeps just the 0 to 4 bits not yet written, so the next shift by 8 cannot overflow.
    buffer &= (1u << bits) - 1;
  }
  // Left-over bits are padded with zeros on the right: byte 0x66 gives 01100, "M", then 110 padded
  // to 11000, "Y".
  if (bits > 0)
    out[pos++] = alphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

outcome::result<std::string> base32_decode(std::string_view text) {
  std::string out(text.size() * 5 / 8, '\0');
  std::size_t pos = 0;
  std::uint32_t buffer = 0;
  unsigned bits = 0;
  for (char c : text) {
    auto value = code_point(c);
    if (value < 0)
      return error_code_t::base32_decoding_failure;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[pos++] = static_cast<char>((buffer >> bits) & 0xFF);
      buffer &= (1u << bits) - 1;
    }
  }
  return out;
}

char luhn32_calculate(std::string_view text) noexcept {
  // The sum is kept reduced mod 32 (non-negative) so no text length can overflow it.
  std::int32_t sum = 0;
  std::int32_t factor = 1;
  for (char c : text) {
    std::int32_t addend = factor * code_point(c);
    // Adds the two base-32 digits of the product: "Z" is 25, doubled 50, which adds 1 + 18 = 19.
    // The + 32 lifts a sum that code point -1 made negative.
    sum = ((sum + addend / 32 + addend % 32) % 32 + 32) % 32;
    factor = factor == 1 ? 2 : 1;
  }
  // The % 32 brings a sum of 0 back to index 0; "AB" sums to 2 and gives index 30, "6".
  return alphabet[static_cast<std::size_t>((32 - sum) % 32)];
}

bool luhn32_validate(std::string_view text) noexcept {
  if (text.empty())
    return false;
  return luhn32_calculate(text.substr(0, text.size() - 1)) == text.back();
}

} // namespace tallowmere::utils
