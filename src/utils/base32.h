#pragma once

/// RFC 4648 base32 (standard alphabet, no "=" padding) and Luhn mod-32 check characters: the
/// text form of device ids and generated folder ids.
///
/// Only the upper-case alphabet "A".."Z", "2".."7" is accepted; everything else (lower case,
/// "=", bytes from 0x80) is outside it. Pure functions, safe on any thread.

#include "utils/outcome.h"

#include <string>
#include <string_view>

namespace tallowmere::utils {

/// ceil(8 * n / 5) characters for n bytes.
std::string base32_encode(std::string_view bytes);

/// floor(5 * n / 8) bytes for n characters; trailing bits are dropped unchecked. A character
/// outside the alphabet: `error_code_t::base32_decoding_failure`.
outcome::result<std::string> base32_decode(std::string_view text);

/// The check character of `text`, Luhn mod 32 from the first character on (factors 1, 2, 1, ...).
/// A character outside the alphabet counts as code point -1.
char luhn32_calculate(std::string_view text) noexcept;

/// Whether the last character of `text` is the check character of the ones before it. An empty
/// text is not valid.
bool luhn32_validate(std::string_view text) noexcept;

} // namespace tallowmere::utils
