/*
 * Checks that mru_list_t keeps the most recently used items in front, drops the last one when
 * full, and releases its references on eviction, removal and clearing. Items count themselves in a
 * shared counter, so each test must end with none alive.
 */
#include "model/mru_list.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <gtest/gtest.h>

#include <string>

using namespace tallowmere;

namespace {

int alive = 0;

struct item_t : boost::intrusive_ref_counter<item_t, boost::thread_unsafe_counter> {
  explicit item_t(std::string path) : path{std::move(path)} { ++alive; }
  ~item_t() { --alive; }
  std::string_view get_path_view() const noexcept { return path; }
  std::string path;
};
using item_ptr_t = boost::intrusive_ptr<item_t>;

std::string order(const model::mru_list_t<item_ptr_t>& list) {
  std::string out;
  for (auto& item : list)
    out += item->path;
  return out;
}

} // namespace

TEST(MruList, EvictsLeastRecentlyUsed) {
  {
    model::mru_list_t<item_ptr_t> list(2);
    list.put(new item_t("a"));
    list.put(new item_t("b"));
    // The lookup moves a to the front, which leaves b as the one to evict when c exceeds the
    // capacity of two.
    ASSERT_TRUE(list.get("a"));
    list.put(new item_t("c"));
    EXPECT_EQ(order(list), "ca");
    EXPECT_EQ(alive, 2); // b released
    EXPECT_FALSE(list.get("b"));
  }
  EXPECT_EQ(alive, 0);
}

TEST(MruList, PutOfHeldKeyKeepsTheHeldElement) {
  model::mru_list_t<item_ptr_t> list(3);
  item_ptr_t first(new item_t("a"));
  list.put(first);
  list.put(new item_t("b"));
  item_ptr_t duplicate(new item_t("a"));
  list.put(duplicate);
  EXPECT_EQ(order(list), "ab");
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.get("a"), first);
  // The list did not take the duplicate, so this was its last reference, and only first and b
  // remain.
  duplicate.reset();
  EXPECT_EQ(alive, 2);
}

TEST(MruList, AbsentKeyChangesNothingAndRemoveReleases) {
  model::mru_list_t<item_ptr_t> list(3);
  list.put(new item_t("a"));
  list.put(new item_t("b"));
  EXPECT_FALSE(list.get("zz"));
  EXPECT_EQ(order(list), "ba");
  list.remove("b");
  list.remove("zz");
  EXPECT_EQ(order(list), "a");
  EXPECT_EQ(alive, 1);
  list.clear();
  EXPECT_EQ(alive, 0);
}
