/*
 * Converts device ids between certificate, digest, text and storage key. from_cert hashes the
 * certificate and passes the digest to from_sha256, which builds the canonical text; from_string
 * goes the other way, checking the text before decoding it. Input that fails a step gives an empty
 * optional, not a partly filled id.
 */
#include "device_id.h"

#include "keys.h"
#include "utils/base32.h"
#include "utils/tls.h"

#include <algorithm>
#include <cstring>

namespace tallowmere::model {

namespace {

constexpr std::size_t encoded_size = 52; // base32 of 32 bytes
constexpr std::size_t group_size = 13;   // base32 characters per check character
constexpr std::size_t checked_size = 56; // 52 + 4 check characters
constexpr std::size_t dash_group = 7;

device_id_t make_local_key() {
  // The pattern is hashed as if it were a certificate, so the key holds the pattern's SHA-256, not
  // the pattern. Changing it would change the key the local device is stored under.
  std::string pattern(device_id_t::digest_size, '\0');
  pattern[0] = static_cast<char>(0xFF);
  auto id = device_id_t::from_cert(pattern);
  return id ? *id : device_id_t{};
}

} // namespace

// Built during static initialization, so static initializers in other source files must not rely
// on it being ready.
const device_id_t local_device_key = make_local_key();

device_id_t::device_id_t(std::string_view text, std::string_view digest) noexcept : value_{text} {
  key_[0] = static_cast<char>(key_prefix_t::device);
  // A short digest leaves the remaining key bytes zero; a longer one is cut at 32.
  std::memcpy(key_.data() + 1, digest.data(), std::min(digest.size(), digest_size));
}

std::optional<device_id_t> device_id_t::from_sha256(std::string_view digest) noexcept {
  if (digest.size() != digest_size)
    return {};
  auto encoded = utils::base32_encode(digest);
  if (encoded.size() != encoded_size)
    return {};
  std::string checked;
  checked.reserve(checked_size);
  // 52 characters make 4 groups of 13, each followed by its check character: 56 in all.
  for (std::size_t i = 0; i < encoded_size; i += group_size) {
    auto group = std::string_view(encoded).substr(i, group_size);
    checked += group;
    checked += utils::luhn32_calculate(group);
  }
  std::string text;
  text.reserve(text_size);
  // 56 characters make 8 groups of 7; the 7 dashes between them bring the text to 63.
  for (std::size_t i = 0; i < checked_size; i += dash_group) {
    if (i)
      text += '-';
    text += std::string_view(checked).substr(i, dash_group);
  }
  return device_id_t{text, digest};
}

std::optional<device_id_t> device_id_t::from_string(std::string_view text) noexcept {
  if (text.size() != text_size)
    return {};
  std::string plain;
  plain.reserve(text.size());
  for (auto c : text)
    if (c != '-')
      plain += c;
  // Too many dashes: fewer than the checked characters remain, nothing to check.
  if (plain.size() < checked_size)
    return {};
  plain.resize(checked_size);
  std::string encoded;
  encoded.reserve(encoded_size);
  // Steps over 13 data characters plus their check character, so groups start at 0, 14, 28 and 42.
  for (std::size_t i = 0; i < checked_size; i += group_size + 1) {
    auto group = std::string_view(plain).substr(i, group_size + 1);
    if (!utils::luhn32_validate(group))
      return {};
    encoded += group.substr(0, group_size);
  }
  auto digest = utils::base32_decode(encoded);
  if (!digest || digest.value().size() != digest_size)
    return {};
  return device_id_t{text, digest.value()};
}

std::optional<device_id_t> device_id_t::from_cert(std::string_view der) noexcept {
  auto digest = utils::sha256_digest(der);
  if (!digest)
    return {};
  return from_sha256(digest.value());
}

std::string_view device_id_t::get_short() const noexcept {
  return std::string_view(value_).substr(0, short_size);
}

std::uint64_t device_id_t::get_uint() const noexcept {
  std::uint64_t value = 0;
  auto digest = get_sha256();
  // The decrement sits in the condition because an unsigned index cannot go below zero; the body
  // sees 7 down to 0. Digest bytes 01 02 followed by six zeros give 0x0201. Without the unsigned
  // cast, a byte of 0x80 or more could sign-extend over the higher bits.
  for (std::size_t i = 8; i-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(digest[i]);
  return value;
}

} // namespace tallowmere::model
