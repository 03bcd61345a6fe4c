#pragma once

/// Version vectors: one counter per change, the last counter being the latest change. They
/// travel in their BEP form (`proto::Vector`); files keep them as `version_t`, which holds one
/// counter without a heap allocation (most files carry one) and longer vectors in an array of
/// exactly their length. A version is 20 bytes aligned to 4, so a file packs it next to its
/// other 4-byte fields; counters are read out by value.

#include "fwd.h"
#include "proto/bep.pb.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>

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
  /// Walks the counters, yielding each by value.
  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = counter_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = const counter_t;

    const_iterator() noexcept = default;
    reference operator*() const noexcept { return load(bytes_); }
    const_iterator& operator++() noexcept {
      bytes_ += sizeof(counter_t);
      return *this;
    }
    const_iterator operator++(int) noexcept {
      auto copy = *this;
      ++*this;
      return copy;
    }
    const_iterator operator+(difference_type n) const noexcept {
      return const_iterator(bytes_ + n * static_cast<difference_type>(sizeof(counter_t)));
    }
    difference_type operator-(const const_iterator& other) const noexcept {
      return (bytes_ - other.bytes_) / static_cast<difference_type>(sizeof(counter_t));
    }
    bool operator==(const const_iterator& other) const noexcept { return bytes_ == other.bytes_; }

  private:
    friend class version_t;
    explicit const_iterator(const unsigned char* bytes) noexcept : bytes_{bytes} {}
    const unsigned char* bytes_ = nullptr;
  };

  version_t() noexcept = default;
  explicit version_t(const proto::Vector& vector);
  explicit version_t(std::span<const counter_t> counters);
  version_t(const version_t& other);
  version_t(version_t&& other) noexcept;
  version_t& operator=(const version_t& other);
  version_t& operator=(version_t&& other) noexcept;
  ~version_t();

  [[nodiscard]] proto::Vector as_proto() const;
  void fill(proto::Vector& vector) const;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] counter_t operator[](std::size_t i) const noexcept { return load(data() + i * sizeof(counter_t)); }
  [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(data()); }
  [[nodiscard]] const_iterator end() const noexcept { return const_iterator(data() + size_ * sizeof(counter_t)); }
  bool operator==(const version_t& other) const noexcept;

  /// Records one more change made by the device with the given short id.
  void record_update(std::uint64_t device_short_id);

private:
  static counter_t load(const unsigned char* bytes) noexcept {
    counter_t counter;
    std::memcpy(&counter, bytes, sizeof(counter));
    return counter;
  }
  [[nodiscard]] bool is_inline() const noexcept { return size_ <= 1; }
  [[nodiscard]] counter_t* many() const noexcept {
    counter_t* many;
    std::memcpy(&many, words_, sizeof(many));
    return many;
  }
  [[nodiscard]] const unsigned char* data() const noexcept {
    return is_inline() ? reinterpret_cast<const unsigned char*>(words_) : reinterpret_cast<const unsigned char*>(many());
  }
  void set_one(const counter_t& counter) noexcept { std::memcpy(words_, &counter, sizeof(counter)); }
  void set_many(counter_t* many) noexcept { std::memcpy(words_, &many, sizeof(many)); }
  /// Takes the given counters.
  void assign(const_iterator first, std::uint32_t count);
  void release() noexcept;
  /// Moves the other's counters in (this one holds none) and leaves it empty.
  void take(version_t& other) noexcept;

  // The one counter, or the address of the array of several; 4-byte words keep the alignment low.
  std::uint32_t words_[sizeof(counter_t) / sizeof(std::uint32_t)] = {};
  std::uint32_t size_ = 0;
};

static_assert(sizeof(version_t) == 20 && alignof(version_t) == 4);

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
