#include "version.h"

#include "device.h"

#include <algorithm>

namespace tallowmere::model {

version_relation_t compare(const proto::Vector& lhs, const proto::Vector& rhs) noexcept {
  auto a = lhs.counters_size();
  auto b = rhs.counters_size();
  auto common = std::min(a, b);
  for (int i = 0; i < common; ++i) {
    auto& l = lhs.counters(i);
    auto& r = rhs.counters(i);
    if (l.id() != r.id())
      return version_relation_t::conflict;
    if (l.value() == r.value())
      continue;
    if (i == a - 1 && i == b - 1)
      return l.value() < r.value() ? version_relation_t::older : version_relation_t::newer;
    return version_relation_t::conflict;
  }
  if (a > b)
    return version_relation_t::newer;
  if (a < b)
    return version_relation_t::older;
  return version_relation_t::identical;
}

version_relation_t compare_counters(const proto::Counter& lhs, const proto::Counter& rhs) noexcept {
  if (lhs.id() != rhs.id())
    return version_relation_t::conflict;
  if (lhs.value() == rhs.value())
    return version_relation_t::identical;
  return lhs.value() < rhs.value() ? version_relation_t::older : version_relation_t::newer;
}

void record_update(proto::Vector& vector, std::uint64_t device_short_id) {
  if (vector.counters_size() == 0) {
    auto* counter = vector.add_counters();
    counter->set_id(device_short_id);
    counter->set_value(0);
    return;
  }
  auto* last = vector.mutable_counters(vector.counters_size() - 1);
  if (last->id() == device_short_id) {
    last->set_value(last->value() + 1);
    return;
  }
  auto value = last->value() + 1;
  auto* counter = vector.add_counters();
  counter->set_id(device_short_id);
  counter->set_value(value);
}

void record_update(proto::Vector& vector, const device_t& device) { record_update(vector, device.as_uint()); }

} // namespace tallowmere::model
