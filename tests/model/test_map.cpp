/*
 * Runs generic_map_t against plain standard containers and demands the same contents after long
 * random sequences of puts, erases and reserves. Two-index maps, holding items by pointer or by
 * pool handle, go through the same churn template, while a one-key map is kept nearly full.
 * Further tests cover growth, copying, moving and removal during iteration. The random engines
 * have fixed seeds, so a failing round comes back on the next run.
 */
#include "model/map.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

using namespace tallowmere;

namespace {

// The extractors return views into the item's own strings, so these must stay unchanged while a
// map indexes the item.
struct item_t : boost::intrusive_ref_counter<item_t, boost::thread_unsafe_counter> {
  item_t(std::string k, std::string n) : key{std::move(k)}, name{std::move(n)} {}
  std::string key, name;
  static std::string_view key_of(const item_t& item) noexcept { return item.key; }
  static std::string_view name_of(const item_t& item) noexcept { return item.name; }
};
using item_ptr_t = boost::intrusive_ptr<item_t>;
using map_t = model::generic_map_t<item_t, &item_t::key_of, &item_t::name_of>;

// Held by 4-byte handles, whose slots pack more to a line than pointers do.
struct pooled_item_t : boost::intrusive_ref_counter<pooled_item_t, boost::thread_unsafe_counter> {
  using handle_pooled_tag = void;
  pooled_item_t(std::string k, std::string n) : key{std::move(k)}, name{std::move(n)} {}
  // Storage comes from the type's own pool, and the sized delete hands back the same size that new
  // asked for. Deleting through the intrusive pointer therefore returns the slot to the pool.
  static void* operator new(std::size_t size) { return model::internal::pool_of<pooled_item_t>().allocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept {
    model::internal::pool_of<pooled_item_t>().deallocate(p, size);
  }
  std::string key, name;
  static std::string_view key_of(const pooled_item_t& item) noexcept { return item.key; }
  static std::string_view name_of(const pooled_item_t& item) noexcept { return item.name; }
};
using pooled_map_t = model::generic_map_t<pooled_item_t, &pooled_item_t::key_of, &pooled_item_t::name_of>;
// One key: a put replaces in place.
using single_map_t = model::generic_map_t<pooled_item_t, &pooled_item_t::key_of>;

// The map must agree with a plain reference model: key -> name, names unique.
template <typename Map> void expect_same(const Map& map, const std::map<std::string, std::string>& model) {
  ASSERT_EQ(map.size(), model.size());
  // The set catches an entry visited twice, and comparing its size with the model catches one that
  // iteration skipped.
  std::set<std::string> seen;
  for (auto& item : map)
    EXPECT_TRUE(seen.insert(item->key).second) << item->key;
  EXPECT_EQ(seen.size(), model.size());
  for (auto& [key, name] : model) {
    auto by_key = map.template get<0>(key);
    ASSERT_TRUE(by_key) << key;
    EXPECT_EQ(by_key->name, name);
    // Both indexes must lead to the very same object, not merely to equal contents.
    EXPECT_EQ(map.template get<1>(name), by_key);
  }
}

template <typename Map> void churn() {
  using item_ptr_t = typename Map::ptr_t;
  using item_t = typename item_ptr_t::element_type;
  std::mt19937 engine(7);
  Map map;
  std::map<std::string, std::string> model;
  // The inverse of model, needed to find which key must go when a put brings a name that another
  // key holds.
  std::map<std::string, std::string> owner; // name -> key
  // The argument may be a reference into an owner node, which owner.erase destroys. That is why
  // model.erase takes the iterator and key is not read again after the find.
  auto drop = [&](const std::string& key) {
    if (auto it = model.find(key); it != model.end()) {
      owner.erase(it->second);
      model.erase(it);
    }
  };
  for (int round = 0; round < 60000; ++round) {
    SCOPED_TRACE(round);
    // A small key space makes removed slots, reuse and in-place clean-ups frequent.
    auto key = "k" + std::to_string(engine() % 3000);
    auto name = "n" + std::to_string(engine() % 3000);
    switch (engine() % 5) {
    case 0:
    case 1:
      // A put evicts whatever shares its key or its name. With k1-n1 and k2-n2 held, putting k1-n2
      // removes both and leaves one entry, so the model drops by key first and then by name.
      map.put(item_ptr_t(new item_t(key, name)));
      drop(key);
      if (auto it = owner.find(name); it != owner.end())
        drop(it->second);
      model[key] = name;
      owner[name] = key;
      break;
    case 2:
      map.template erase<0>(key);
      drop(key);
      break;
    case 3:
      map.template erase<1>(name);
      if (auto it = owner.find(name); it != owner.end())
        drop(it->second);
      break;
    case 4:
      // Asks for room for at most three more entries than are held. The contents must survive
      // whatever rearranging this causes.
      map.reserve(map.size() + engine() % 4);
      break;
    }
    if (round % 5000 == 0)
      expect_same(map, model);
  }
  expect_same(map, model);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_FALSE(map.template get<0>("k1"));
}

TEST(ModelMap, AgreesWithReferenceUnderChurn) { churn<map_t>(); }
TEST(ModelMap, HeldByHandleAgreesWithReferenceUnderChurn) { churn<pooled_map_t>(); }

// Keys replaced, removed and put back in a map kept near its fullest: entries that went past a
// full group stay found after the entries before them leave.
TEST(ModelMap, OneKeyMapAgreesWithReferenceNearFull) {
  std::mt19937 engine(11);
  single_map_t map;
  map.reserve(1000);
  std::map<std::string, pooled_item_t*> model;
  for (int round = 0; round < 50000; ++round) {
    auto key = "k" + std::to_string(engine() % 1000);
    if (engine() % 20) { // about 950 of the 1000 keys present: 3/4 of the slots
      boost::intrusive_ptr<pooled_item_t> item(new pooled_item_t(key, ""));
      // Half of the puts bring a hash computed beforehand. Both forms must find and replace the
      // same entry.
      if (engine() % 2)
        map.put(item);
      else
        map.put(item, single_map_t::hashed<0>(item->key));
      // Raw pointers suffice for checking identity, since the map holds the reference. A replaced
      // item's pointer is overwritten here in the same round.
      model[key] = item.get();
    } else {
      map.erase<0>(key);
      model.erase(key);
    }
    if (round % 1000 == 0 || round + 1 == 50000) {
      SCOPED_TRACE(round);
      ASSERT_EQ(map.size(), model.size());
      // Probes the whole key space, so that absent keys are also shown to give null.
      for (int k = 0; k < 1000; ++k) {
        auto name = "k" + std::to_string(k);
        auto it = model.find(name);
        auto found = map.get<0>(name);
        ASSERT_EQ(found.get(), it == model.end() ? nullptr : it->second) << name;
        EXPECT_EQ(map.get<0>(single_map_t::hashed<0>(name)), found);
      }
      // Counts the entries whose object is the one last put. A key unknown to the model makes at()
      // throw.
      std::size_t seen = 0;
      for (auto& item : map)
        seen += model.at(item->key) == item.get();
      EXPECT_EQ(seen, model.size());
    }
  }
}

TEST(ModelMap, GrowsThroughManyInsertsAndCopiesApart) {
  map_t map;
  // The small reservation leaves nearly all of the 20000 inserts to the map's own growth.
  map.reserve(10);
  std::map<std::string, std::string> model;
  for (int i = 0; i < 20000; ++i) {
    auto key = "key" + std::to_string(i);
    map.put(item_ptr_t(new item_t(key, "name" + std::to_string(i))));
    model[key] = "name" + std::to_string(i);
  }
  expect_same(map, model);
  auto copy = map;
  map.erase<0>("key5");
  EXPECT_FALSE(map.get<0>("key5"));
  EXPECT_TRUE(copy.get<0>("key5"));
  EXPECT_EQ(copy.size(), map.size() + 1);
  auto moved = std::move(copy);
  EXPECT_EQ(moved.size(), 20000u);
  EXPECT_TRUE(moved.get<1>("name19999"));
}

// GCC 12 at -O2 reports a use-after-free here that is not one: the loop's own reference keeps
// the item alive until the end of the body, after the map has released its reference.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
TEST(ModelMap, RemovingWhileIteratingVisitsEveryEntryOnce) {
  map_t map;
  for (int i = 0; i < 1000; ++i)
    map.put(item_ptr_t(new item_t("k" + std::to_string(i), "n" + std::to_string(i))));
  std::set<std::string> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    auto item = *it;
    EXPECT_TRUE(seen.insert(item->key).second);
    // Odd counts trigger removal: the 1st, 3rd, 5th and so on up to the 999th, 500 entries in all.
    // Erasing the current entry must neither invalidate the iterator nor move entries that are
    // still to be visited.
    if (seen.size() % 2)
      map.remove(item);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(map.size(), 500u);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace
