#pragma once
// Durations derived from others: time-outs handed from an actor to what it creates.

#include "trellis/forward.h"

#include <cstdint>

namespace trellis {

/// `d` multiplied by `num`, then divided by `den` (truncating toward zero), without overflow.
/// The extremes of the range stand for infinite durations and stay what they are.
constexpr duration_t fraction(duration_t d, std::int64_t num, std::int64_t den) noexcept {
  if (d == duration_t::max() || d == duration_t::min())
    return d;
  auto scaled = static_cast<__int128>(d.count()) * num / den;
  return duration_t(static_cast<duration_t::rep>(scaled));
}

} // namespace trellis
