#pragma once

/// Version vectors: one counter per change, the last counter being the latest change. They
/// travel in their BEP form (`proto::Vector`); files keep them as `version_t`, which holds one
/// counter without a heap allocation (most files carry one or two).

#include "fwd.h"
#include "proto/bep.pb.h"

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>

namespace tallowmere::model {

/// How the first vector relates to the second.
enum class version_relation_t : std::uint32_t {
  identical = 0,
  older = 1, ///< the first is behind the second
  newer = 2, ///< the first is ahead of the second
  conflict = 3,
};

struct counter_t {
  std::uint64_t id;
  std::uint64_t value;
  bool operator==(const counter_t&) const noexcept = default;
};

class version_t {
public:
  version_t() noexcept = default;
  explicit version_t(const proto::Vector& vector);

  [[nodiscard]] proto::Vector as_proto() const;
  void fill(proto::Vector& vector) const;

  [[nodiscard]] std::size_t size() const noexcept { return counters_.size(); }
  [[nodiscard]] bool empty() const noexcept { return counters_.empty(); }
  [[nodiscard]] const counter_t& operator[](std::size_t i) const noexcept { return counters_[i]; }
  [[nodiscard]] auto begin() const noexcept { return counters_.begin(); }
  [[nodiscard]] auto end() const noexcept { return counters_.end(); }
  bool operator==(const version_t&) const noexcept = default;

  /// Records one more change made by the device with the given short id.
  void record_update(std::uint64_t device_short_id);

private:
  boost::container::small_vector<counter_t, 1> counters_;
};

/// Only a difference in the very last counter of two vectors of equal length, or a strict
/// prefix, gives an order; every other difference is a conflict.
[[nodiscard]] version_relation_t compare(const proto::Vector& lhs, const proto::Vector& rhs) noexcept;
[[nodiscard]] version_relation_t compare(const version_t& lhs, const version_t& rhs) noexcept;

[[nodiscard]] version_relation_t compare_counters(const proto::Counter& lhs, const proto::Counter& rhs) noexcept;

/// Records one more change made by the device with the given short id.
void record_update(proto::Vector& vector, std::uint64_t device_short_id);
/// Records one more change made by the device.
void record_update(proto::Vector& vector, const device_t& device);

} // namespace tallowmere::model
