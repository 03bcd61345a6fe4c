#pragma once

/// Version vectors: one counter per change, the last counter being the latest change. They
/// travel in their BEP form (`proto::Vector`); files keep them as `version_t`, which holds one
/// counter without a heap allocation (most files carry one) and longer vectors in an array of
/// exactly their length.

#include "fwd.h"
#include "proto/bep.pb.h"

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
  version_t() noexcept : one_{0, 0} {}
  explicit version_t(const proto::Vector& vector);
  version_t(const version_t& other);
  version_t(version_t&& other) noexcept;
  version_t& operator=(const version_t& other);
  version_t& operator=(version_t&& other) noexcept;
  ~version_t();

  [[nodiscard]] proto::Vector as_proto() const;
  void fill(proto::Vector& vector) const;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const counter_t& operator[](std::size_t i) const noexcept { return data()[i]; }
  [[nodiscard]] const counter_t* begin() const noexcept { return data(); }
  [[nodiscard]] const counter_t* end() const noexcept { return data() + size_; }
  bool operator==(const version_t& other) const noexcept;

  /// Records one more change made by the device with the given short id.
  void record_update(std::uint64_t device_short_id);

private:
  [[nodiscard]] bool is_inline() const noexcept { return size_ <= 1; }
  [[nodiscard]] const counter_t* data() const noexcept { return is_inline() ? &one_ : many_; }
  /// Takes the given counters (size_ is set by the caller's count).
  void assign(const counter_t* counters, std::uint32_t count);
  void release() noexcept;
  /// Moves the other's counters in (this one holds none) and leaves it empty.
  void take(version_t& other) noexcept;

  union {
    counter_t one_;
    counter_t* many_;
  };
  std::uint32_t size_ = 0;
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
