#include "version.h"

#include "device.h"

#include <algorithm>

namespace tallowmere::model {

namespace {

counter_t counter_at(const proto::Vector& v, std::size_t i) noexcept {
  auto& c = v.counters(static_cast<int>(i));
  return {c.id(), c.value()};
}
std::size_t size_of(const proto::Vector& v) noexcept { return static_cast<std::size_t>(v.counters_size()); }
counter_t counter_at(const version_t& v, std::size_t i) noexcept { return v[i]; }
std::size_t size_of(const version_t& v) noexcept { return v.size(); }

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
  return {id, last->value + 1};
}

} // namespace

version_t::version_t(const proto::Vector& vector) {
  counters_.reserve(static_cast<std::size_t>(vector.counters_size()));
  for (auto& c : vector.counters())
    counters_.push_back({c.id(), c.value()});
}

proto::Vector version_t::as_proto() const {
  proto::Vector vector;
  fill(vector);
  return vector;
}

void version_t::fill(proto::Vector& vector) const {
  vector.Clear();
  for (auto& c : counters_) {
    auto* counter = vector.add_counters();
    counter->set_id(c.id);
    counter->set_value(c.value);
  }
}

void version_t::record_update(std::uint64_t device_short_id) {
  bool replace = false;
  auto next = next_counter(counters_.empty() ? nullptr : &counters_.back(), device_short_id, replace);
  if (replace)
    counters_.back() = next;
  else
    counters_.push_back(next);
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
  auto* counter = replace ? vector.mutable_counters(vector.counters_size() - 1) : vector.add_counters();
  counter->set_id(next.id);
  counter->set_value(next.value);
}

void record_update(proto::Vector& vector, const device_t& device) { record_update(vector, device.as_uint()); }

} // namespace tallowmere::model
