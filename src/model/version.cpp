/*
 * Orders version vectors and records changes in them, for both the protobuf form and the compact
 * version_t. The two forms share compare_any, through small counter_at and size_of overloads, and
 * next_counter, so they give the same answers. In version_t, size_ decides what words_ means: up
 * to one counter lies in the words themselves, from two on they hold the address of an owned
 * array. Whatever changes the storage must therefore keep size_ and words_ in step, and read old
 * counters before releasing them.
 */
#include "version.h"

#include "device.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace tallowmere::model {

namespace {

counter_t counter_at(const proto::Vector& v, std::size_t i) noexcept {
  auto& c = v.counters(static_cast<int>(i));
  return {c.id(), c.value()};
}
std::size_t size_of(const proto::Vector& v) noexcept { return static_cast<std::size_t>(v.counters_size()); }
counter_t counter_at(const version_t& v, std::size_t i) noexcept { return v[i]; }
std::size_t size_of(const version_t& v) noexcept { return v.size(); }

// Walks the common part and stops at the first difference. Two empty vectors are identical, and an
// empty one is older than a filled one.
template <typename Vector> version_relation_t compare_any(const Vector& lhs, const Vector& rhs) noexcept {
  auto a = size_of(lhs);
  auto b = size_of(rhs);
  auto common = std::min(a, b);
  for (std::size_t i = 0; i < common; ++i) {
    auto l = counter_at(lhs, i);
    auto r = counter_at(rhs, i);
    if (l.id != r.id)
      return version_relation_t::conflict;
    if (l.value == r.value)
      continue;
    // Both vectors must end here for the values to decide: {1:5, 2:3} against {1:5, 2:4} is older,
    // but {1:4, 2:3} against {1:5, 2:3} is a conflict, because the difference is not in the last
    // counter.
    if (i == a - 1 && i == b - 1)
      return l.value < r.value ? version_relation_t::older : version_relation_t::newer;
    return version_relation_t::conflict;
  }
  if (a > b)
    return version_relation_t::newer;
  if (a < b)
    return version_relation_t::older;
  return version_relation_t::identical;
}

/// The counter that records one more change by `id` after `last` (null: an empty vector).
counter_t next_counter(const counter_t* last, std::uint64_t id, bool& replace_last) noexcept {
  replace_last = last && last->id == id;
  if (!last)
    return {id, 0};
  // The value goes on from the last counter even when the id differs: after {7, 4}, device 7 gives
  // {7, 5} in its place, while device 9 gives a new counter {9, 5}.
  return {id, last->value + 1};
}

} // namespace

version_t::version_t(const proto::Vector& vector) {
  auto n = static_cast<std::uint32_t>(vector.counters_size());
  if (n <= 1) {
    if (n == 1)
      set_one(counter_at(vector, 0));
    size_ = n;
    return;
  }
  // The unique_ptr owns the array until set_many stores its address; from then on release() has to
  // free it.
  auto counters = std::make_unique<counter_t[]>(n);
  for (std::uint32_t i = 0; i < n; ++i)
    counters[i] = counter_at(vector, i);
  set_many(counters.release());
  size_ = n;
}

version_t::version_t(std::span<const counter_t> counters) {
  assign(const_iterator(reinterpret_cast<const unsigned char*>(counters.data())),
         static_cast<std::uint32_t>(counters.size()));
}

version_t::version_t(const version_t& other) { assign(other.begin(), other.size_); }

version_t::version_t(version_t&& other) noexcept { take(other); }

version_t& version_t::operator=(const version_t& other) {
  if (this != &other) {
    // Copying first means that a failed allocation leaves this object as it was.
    version_t copy(other);
    *this = std::move(copy);
  }
  return *this;
}

version_t& version_t::operator=(version_t&& other) noexcept {
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

version_t::~version_t() { release(); }

void version_t::take(version_t& other) noexcept {
  std::memcpy(words_, other.words_, sizeof(words_));
  size_ = other.size_;
  // The source must forget the array, or both destructors would delete it.
  other.size_ = 0;
  std::memset(other.words_, 0, sizeof(other.words_));
}

void version_t::release() noexcept {
  // Reads size_ to tell an address from a counter, so size_ may be reset only after this test.
  if (!is_inline())
    delete[] many();
  size_ = 0;
  std::memset(words_, 0, sizeof(words_));
}

void version_t::assign(const_iterator first, std::uint32_t count) {
  // The old storage goes before the source is read, so first must not point into this object's own
  // counters.
  release();
  if (count <= 1) {
    if (count == 1)
      set_one(*first);
  } else {
    auto copy = std::make_unique<counter_t[]>(count);
    for (std::uint32_t i = 0; i < count; ++i, ++first)
      copy[i] = *first;
    set_many(copy.release());
  }
  // Set last: if the allocation above throws, the object is still a valid empty vector.
  size_ = count;
}

bool version_t::operator==(const version_t& other) const noexcept {
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

proto::Vector version_t::as_proto() const {
  proto::Vector vector;
  fill(vector);
  return vector;
}

void version_t::fill(proto::Vector& vector) const {
  vector.Clear();
  for (auto c : *this) {
    auto* counter = vector.add_counters();
    counter->set_id(c.id);
    counter->set_value(c.value);
  }
}

void version_t::record_update(std::uint64_t device_short_id) {
  bool replace = false;
  counter_t last{};
  if (!empty())
    last = (*this)[size_ - 1];
  auto next = next_counter(empty() ? nullptr : &last, device_short_id, replace);
  if (replace) {
    if (is_inline())
      set_one(next);
    else
      many()[size_ - 1] = next;
    return;
  }
  if (size_ == 0) {
    set_one(next);
    size_ = 1;
    return;
  }
  // Vectors grow by one counter per change from another device: exact size, no slack.
  auto grown = std::make_unique<counter_t[]>(size_ + 1);
  // begin() and end() read the old storage, inline or array, so the copy has to come before
  // release(), which also zeroes size_; n keeps the new length across it.
  std::copy(begin(), end(), grown.get());
  grown[size_] = next;
  auto n = size_ + 1;
  release();
  set_many(grown.release());
  size_ = n;
}

version_relation_t compare(const proto::Vector& lhs, const proto::Vector& rhs) noexcept {
  return compare_any(lhs, rhs);
}

version_relation_t compare(const version_t& lhs, const version_t& rhs) noexcept { return compare_any(lhs, rhs); }

version_relation_t compare_counters(const proto::Counter& lhs, const proto::Counter& rhs) noexcept {
  if (lhs.id() != rhs.id())
    return version_relation_t::conflict;
  if (lhs.value() == rhs.value())
    return version_relation_t::identical;
  return lhs.value() < rhs.value() ? version_relation_t::older : version_relation_t::newer;
}

void record_update(proto::Vector& vector, std::uint64_t device_short_id) {
  counter_t last_counter{};
  counter_t* last = nullptr;
  if (vector.counters_size() > 0) {
    last_counter = counter_at(vector, size_of(vector) - 1);
    last = &last_counter;
  }
  bool replace = false;
  auto next = next_counter(last, device_short_id, replace);
  // A repeated change by the last device overwrites its counter, so the vector grows only when the
  // device changes.
  auto* counter = replace ? vector.mutable_counters(vector.counters_size() - 1) : vector.add_counters();
  counter->set_id(next.id);
  counter->set_value(next.value);
}

void record_update(proto::Vector& vector, const device_t& device) { record_update(vector, device.as_uint()); }

} // namespace tallowmere::model
