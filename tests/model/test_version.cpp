/*
 * Pins down how two version vectors are ordered and how a device records a change in one. The
 * rules are checked on the protobuf message and on the compact model::version_t, and both forms
 * have to give the same answers and the same bytes.
 */
#include "model/version.h"
#include "support/model.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

using namespace tallowmere;
using model::version_relation_t;

namespace {

constexpr auto vec = test::make_vector;

constexpr std::uint64_t x = 0x11, y = 0x22, z = 0x33;


} // namespace

TEST(VersionVector, ComparesAsSpecified) {
  struct case_t {
    std::string_view name;
    proto::Vector a, b;
    version_relation_t relation;
  };
  // Position matters: vectors that agree up to the last counter of both are ordered by that
  // counter, and a strict prefix is older. A difference anywhere else is a conflict: {x:1, y:2}
  // against {x:1, y:3, z:1} conflicts, because y is last in the first vector but not in the
  // second. The final row has ~0, which must count as the largest unsigned value and not as -1.
  const case_t cases[] = {
      {"both empty", vec({}), vec({}), version_relation_t::identical},
      {"first longer", vec({{x, 1}}), vec({}), version_relation_t::newer},
      {"first empty", vec({}), vec({{x, 1}}), version_relation_t::older},
      {"last counter lower", vec({{x, 1}, {y, 2}}), vec({{x, 1}, {y, 5}}), version_relation_t::older},
      {"last counter higher", vec({{x, 1}, {y, 5}}), vec({{x, 1}, {y, 2}}), version_relation_t::newer},
      {"differs before last", vec({{x, 1}, {y, 2}}), vec({{x, 2}, {y, 2}}), version_relation_t::conflict},
      {"differs not at last of both", vec({{x, 1}, {y, 2}}), vec({{x, 1}, {y, 3}, {z, 1}}),
       version_relation_t::conflict},
      {"strict prefix", vec({{x, 1}, {y, 2}}), vec({{x, 1}, {y, 2}, {z, 1}}), version_relation_t::older},
      {"other device", vec({{x, 1}}), vec({{y, 1}}), version_relation_t::conflict},
      {"same", vec({{x, 3}, {y, 4}}), vec({{x, 3}, {y, 4}}), version_relation_t::identical},
      {"unsigned values", vec({{x, ~0ull}}), vec({{x, 1}}), version_relation_t::newer},
  };
  for (auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same two expectations.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model::compare(c.a, c.b), c.relation);
    EXPECT_EQ(model::compare(model::version_t(c.a), model::version_t(c.b)), c.relation);
  }
}

TEST(VersionVector, ComparesCounters) {
  auto a = vec({{x, 1}});
  auto b = vec({{x, 2}});
  auto c = vec({{y, 1}});
  EXPECT_EQ(model::compare_counters(a.counters(0), b.counters(0)), version_relation_t::older);
  EXPECT_EQ(model::compare_counters(b.counters(0), a.counters(0)), version_relation_t::newer);
  EXPECT_EQ(model::compare_counters(a.counters(0), a.counters(0)), version_relation_t::identical);
  // Both values are 1, but counters of different devices have no order, so equal values do not
  // make them identical.
  EXPECT_EQ(model::compare_counters(a.counters(0), c.counters(0)), version_relation_t::conflict);
}

TEST(VersionVector, RecordsUpdates) {
  auto local = test::make_device('L');
  auto s = local->as_uint();
  proto::Vector v;
  // The first update of an empty vector adds the device's counter at 0; the second one raises it
  // to 1 in place.
  model::record_update(v, *local);
  ASSERT_EQ(v.counters_size(), 1);
  EXPECT_EQ(v.counters(0).id(), s);
  EXPECT_EQ(v.counters(0).value(), 0u);
  model::record_update(v, *local);
  ASSERT_EQ(v.counters_size(), 1);
  EXPECT_EQ(v.counters(0).value(), 1u);

  auto other = vec({{x, 4}});
  // A device new to the vector starts one above the counter already there, 4 + 1 = 5, not at 0.
  model::record_update(other, y);
  ASSERT_EQ(other.counters_size(), 2);
  EXPECT_EQ(other.counters(1).id(), y);
  EXPECT_EQ(other.counters(1).value(), 5u);

  // The largest value plus one wraps to 0 as unsigned arithmetic does.
  auto wrapping = vec({{x, ~0ull}});
  model::record_update(wrapping, x);
  EXPECT_EQ(wrapping.counters(0).value(), 0u);
}

TEST(VersionVector, CompactFormRoundTripsAndRecords) {
  auto bep = vec({{x, 4}, {y, 9}});
  model::version_t v(bep);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.as_proto().SerializeAsString(), bep.SerializeAsString());
  // The same update goes to both forms, so equal bytes afterwards show that they append alike: z
  // gets 9 + 1 = 10.
  v.record_update(z);
  model::record_update(bep, z);
  EXPECT_EQ(v.as_proto().SerializeAsString(), bep.SerializeAsString());
  EXPECT_EQ(v[2], (model::counter_t{z, 10}));
  v.record_update(z);
  EXPECT_EQ(v[2].value, 11u);
  model::version_t empty;
  empty.record_update(x);
  EXPECT_EQ(empty[0], (model::counter_t{x, 0}));
}
