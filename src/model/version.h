#pragma once

/// Version vectors in their BEP form (`proto::Vector`): one counter per change, the last
/// counter being the latest change.

#include "fwd.h"
#include "proto/bep.pb.h"

#include <cstdint>

namespace tallowmere::model {

/// How the first vector relates to the second.
enum class version_relation_t : std::uint32_t {
  identical = 0,
  older = 1, ///< the first is behind the second
  newer = 2, ///< the first is ahead of the second
  conflict = 3,
};

/// Only a difference in the very last counter of two vectors of equal length, or a strict
/// prefix, gives an order; every other difference is a conflict.
[[nodiscard]] version_relation_t compare(const proto::Vector& lhs, const proto::Vector& rhs) noexcept;

[[nodiscard]] version_relation_t compare_counters(const proto::Counter& lhs, const proto::Counter& rhs) noexcept;

/// Records one more change made by the device with the given short id.
void record_update(proto::Vector& vector, std::uint64_t device_short_id);
/// Records one more change made by the device.
void record_update(proto::Vector& vector, const device_t& device);

} // namespace tallowmere::model
