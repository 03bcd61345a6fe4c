#pragma once

/// Device ids: the SHA-256 digest of a device's certificate (DER), as 63-character text with
/// Luhn check characters and as the 33-byte storage key (0x10 + digest).
///
/// Two ids denote the same device when their digests are equal; the text of a parsed id is
/// kept as given (dashes may stand elsewhere), so ids are compared by digest only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::model {

class device_id_t {
public:
  static constexpr std::size_t digest_size = 32;
  static constexpr std::size_t key_size = digest_size + 1;
  static constexpr std::size_t text_size = 63;
  static constexpr std::size_t short_size = 7;

  /// An empty id (no text, zero key).
  device_id_t() noexcept = default;
  /// Keeps the text; the key is the device prefix followed by the 32 digest bytes.
  device_id_t(std::string_view text, std::string_view digest) noexcept;

  /// Empty unless the digest is exactly 32 bytes.
  [[nodiscard]] static std::optional<device_id_t> from_sha256(std::string_view digest) noexcept;
  /// Empty unless the text is 63 characters whose four check characters hold.
  [[nodiscard]] static std::optional<device_id_t> from_string(std::string_view text) noexcept;
  /// The id of a certificate given in DER form.
  [[nodiscard]] static std::optional<device_id_t> from_cert(std::string_view der) noexcept;

  [[nodiscard]] const std::string& get_value() const noexcept { return value_; }
  [[nodiscard]] std::string_view get_key() const noexcept { return {key_.data(), key_.size()}; }
  [[nodiscard]] std::string_view get_sha256() const noexcept { return {key_.data() + 1, digest_size}; }
  /// The first 7 characters of the text (the first group of a canonical id).
  [[nodiscard]] std::string_view get_short() const noexcept;
  /// The digest's first 8 bytes read little-endian: the device in version vectors.
  [[nodiscard]] std::uint64_t get_uint() const noexcept;

  explicit operator bool() const noexcept { return !value_.empty(); }
  bool operator==(const device_id_t& other) const noexcept { return get_sha256() == other.get_sha256(); }

private:
  std::string value_;
  std::array<char, key_size> key_{};
};

/// The storage identity of the local device: the id of the fixed digest input FF 00 .. 00
/// (32 bytes), independent of the local certificate.
extern const device_id_t local_device_key;

} // namespace tallowmere::model
