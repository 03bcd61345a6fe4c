// Applying and visiting: taint on failure, aggregates, the order of visitor operations.

#include "model/diff/support/diff.h"

#include "model/diff/aggregate.h"
#include "model/diff/block_diff.h"
#include "model/diff/block_visitor.h"
#include "model/diff/cluster_visitor.h"
#include "model/diff/load/load_cluster.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/peer/cluster_remove.h"
#include "model/diff/peer/peer_state.h"
#include "model/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowmere::test {
namespace {

using namespace model::diff;

// Writes down the name of each operation called and the custom pointer passed with it. With
// fail_on set to one of those names, that operation returns an error, which shows how a visit
// reacts to a failure.
struct recorder_t : cluster_visitor_t {
  std::vector<std::string> seen;
  std::vector<void*> customs;
  std::string fail_on;

  outcome::result<void> note(std::string name, void* custom) {
    // The call is recorded before the failure is decided, so the failing operation itself is the
    // last entry in seen.
    seen.push_back(name);
    customs.push_back(custom);
    if (name == fail_on)
      return model::error_code_t::folder_is_not_shared;
    return outcome::success();
  }
  outcome::result<void> operator()(const load::load_cluster_t&, void* c) override { return note("load", c); }
  outcome::result<void> operator()(const peer::cluster_remove_t&, void* c) override { return note("remove", c); }
  outcome::result<void> operator()(const peer::peer_state_t&, void* c) override { return note("state", c); }
  outcome::result<void> operator()(const modify::create_folder_t& d, void* c) override {
    // The folder id becomes part of the name, so that several creations in one aggregate can be
    // told apart and their order checked.
    return note("create " + d.item.id(), c);
  }
  outcome::result<void> operator()(const modify::share_folder_t&, void* c) override { return note("share", c); }
  outcome::result<void> operator()(const modify::update_peer_t&, void* c) override { return note("peer", c); }
};

cluster_diff_ptr_t create(std::string_view id) { return new modify::create_folder_t(folder_record(id)); }

TEST(DiffApply, EmptyAggregateAppliesAndVisitsAsNothing) {
  auto cluster = make_cluster();
  auto before = snapshot(*cluster);
  aggregate_t empty({});
  recorder_t visitor;
  EXPECT_TRUE(empty.apply(*cluster));
  EXPECT_TRUE(empty.visit(visitor, nullptr));
  EXPECT_TRUE(visitor.seen.empty());
  EXPECT_EQ(snapshot(*cluster), before);
}

// The second "a" is refused because the first one has already been applied. There is no rollback:
// "a" stays, "b" is never reached, and the taint marks the cluster as changed only in part.
TEST(DiffApply, FailingChildStopsAggregateKeepsEarlierChangesAndTaints) {
  auto cluster = make_cluster();
  aggregate_t diff({create("a"), create("a"), create("b")});
  auto r = diff.apply(*cluster);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), model::make_error_code(model::error_code_t::folder_already_exists));
  EXPECT_TRUE(cluster->is_tainted());
  EXPECT_TRUE(cluster->get_folders().by_id("a"));
  EXPECT_FALSE(cluster->get_folders().by_id("b"));
  // The refused creation did not add a second folder info to the existing folder.
  EXPECT_EQ(cluster->get_folders().by_id("a")->get_folder_infos().size(), 1u);

  // Taint is never cleared by later successes.
  apply_ok(*create("c"), *cluster);
  EXPECT_TRUE(cluster->is_tainted());
}

// The counterpart of the failing case: the taint comes from the failure, not from applying as
// such.
TEST(DiffApply, SuccessLeavesClusterClean) {
  auto cluster = make_cluster();
  apply_ok(*create("a"), *cluster);
  EXPECT_FALSE(cluster->is_tainted());
}

TEST(DiffApply, AggregateVisitsChildrenInOrderAndStopsAtFirstFailure) {
  auto peer_diff = cluster_diff_ptr_t(new peer::cluster_remove_t(digest('P'), {}, {}, {}, {}));
  aggregate_t diff({create("x"), peer_diff, create("y")});
  // Only the address matters. Each child must be visited with the very pointer given to the
  // aggregate, which the loop below compares.
  int marker = 0;
  recorder_t visitor;
  EXPECT_TRUE(diff.visit(visitor, &marker));
  EXPECT_EQ(visitor.seen, (std::vector<std::string>{"create x", "remove", "create y"}));
  for (auto* c : visitor.customs)
    EXPECT_EQ(c, &marker);

  recorder_t failing;
  failing.fail_on = "create x";
  auto r = diff.visit(failing, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), model::make_error_code(model::error_code_t::folder_is_not_shared));
  // "remove" and "create y" are missing: the error of the first child ends the visit and is
  // returned as it is.
  EXPECT_EQ(failing.seen, (std::vector<std::string>{"create x"}));
}

TEST(DiffApply, DefaultVisitorSucceedsAndChangesNothing) {
  auto cluster = make_cluster();
  auto before = snapshot(*cluster);
  // The base visitor overrides nothing, so each operation returns success. The snapshot shows that
  // visiting alone applies nothing: folder "x" is not created.
  cluster_visitor_t nothing;
  aggregate_t diff({create("x"), cluster_diff_ptr_t(new peer::peer_state_t(*cluster, digest('P'), {},
                                                                          model::device_state_t::online))});
  EXPECT_TRUE(diff.visit(nothing, nullptr));
  EXPECT_EQ(snapshot(*cluster), before);
}

// The load reports itself as one operation and does not pass the visitor on to its children,
// although it holds them in diffs as an aggregate does. A visitor that needs the children has to
// walk them itself.
TEST(DiffApply, LoadIsVisitedOnceAndItsChildrenNever) {
  aggregate_t::diffs_t children;
  for (int i = 0; i < 3; ++i)
    children.emplace_back(new load::devices_t(db::records_t{}));
  children.emplace_back(new load::close_transaction_t(db::transaction_t{}));
  // The children are moved into the load, so the later loop goes over diff.diffs and not over the
  // local vector.
  load::load_cluster_t diff(std::move(children));
  recorder_t visitor;
  EXPECT_TRUE(diff.visit(visitor, nullptr));
  EXPECT_EQ(visitor.seen, (std::vector<std::string>{"load"}));

  // Record diffs and bare block diffs keep the default visit: no operation is called.
  recorder_t other;
  for (auto& child : diff.diffs)
    EXPECT_TRUE(child->visit(other, nullptr));
  EXPECT_TRUE(other.seen.empty());
  // A minimal block diff that does not override visit, so the inherited one runs. Its apply does
  // nothing and is not called here.
  struct bare_block_t final : block_diff_t {
    using block_diff_t::block_diff_t;
    outcome::result<void> apply_impl(model::cluster_t&) const override { return outcome::success(); }
  } block("f", "folder", digest('P'), 0);
  struct block_recorder_t : block_visitor_t {
    int calls = 0;
  } blocks;
  // Only success is checked: the visitor overrides no operation that could return an error.
  EXPECT_TRUE(block.visit(blocks, nullptr));
}

} // namespace
} // namespace tallowmere::test
