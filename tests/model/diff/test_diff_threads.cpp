// One diff message held by actors of two threads: the network side applies and visits, the fs
// side applies to its replica and then visits it. ThreadSanitizer watches the diff's plain count.

#include "model/diff/support/diff.h"
#include "trellis/support/threads.h"

#include "model/diff/cluster_visitor.h"
#include "model/diff/modify/create_folder.h"
#include "model/messages.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tallowmere::test {
namespace {

namespace diff = model::diff;
namespace payload = model::payload;
using trellis_test::actor_base_t;
using trellis_test::address_ptr_t;
template <typename P> using message_t = trellis::message_t<P>;

struct go_t {};

template <typename Fn> void on_starter(trellis::plugin::plugin_base_t& plugin, Fn&& fn) {
  if ((plugin.phase & 2) && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
    fn(static_cast<trellis::plugin::starter_plugin_t&>(plugin));
}

/// Applies every update to its cluster, then visits it; the first handler at its own address.
class coordinator_t : public actor_base_t, public diff::cluster_visitor_t {
public:
  using actor_base_t::actor_base_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    on_starter(plugin, [&](auto& s) {
      s.subscribe_actor(&coordinator_t::on_update);
      s.subscribe_actor(&coordinator_t::on_go);
    });
  }
  void on_go(message_t<go_t>&) noexcept {
    if (++ready < 2)
      return;
    for (auto& d : diffs)
      send<payload::model_update_t>(address, std::move(d), nullptr);
    diffs.clear();
  }
  void on_update(message_t<payload::model_update_t>& message) noexcept {
    auto& d = *message.payload.diff;
    if (!d.apply(*cluster) || !d.visit(*this, nullptr))
      failures.fetch_add(1);
    applied.fetch_add(1, std::memory_order_release);
  }

  model::cluster_ptr_t cluster;
  std::vector<diff::cluster_diff_ptr_t> diffs;
  int ready = 0;
  std::atomic<int> applied{0};
  std::atomic<int> failures{0};
};

/// The fs side: subscribes at the coordinator's address from its own thread.
class replica_t : public actor_base_t {
public:
  using actor_base_t::actor_base_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    on_starter(plugin, [&](auto& s) { s.subscribe_actor(&replica_t::on_update, coordinator); });
  }
  void on_start() noexcept override {
    actor_base_t::on_start();
    send<go_t>(coordinator);
  }
  void on_update(message_t<payload::model_update_t>& message) noexcept {
    if (!message.payload.diff->apply(*cluster))
      failures.fetch_add(1);
    applied.fetch_add(1, std::memory_order_release);
  }

  address_ptr_t coordinator;
  model::cluster_ptr_t cluster;
  std::atomic<int> applied{0};
  std::atomic<int> failures{0};
};

/// Visits on the fs thread; the replica must have applied each diff already.
class fs_visitor_t : public replica_t, public diff::cluster_visitor_t {
public:
  using replica_t::replica_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    on_starter(plugin, [&](auto& s) { s.subscribe_actor(&fs_visitor_t::on_visit, coordinator); });
  }
  void on_visit(message_t<payload::model_update_t>& message) noexcept {
    if (!message.payload.diff->visit(*this, nullptr))
      failures.fetch_add(1);
    applied.fetch_add(1, std::memory_order_release);
  }
  diff::outcome::result<void> operator()(const diff::modify::create_folder_t& d, void*) override {
    if (!cluster->get_folders().by_id(d.item.id()))
      out_of_order.fetch_add(1);
    return diff::outcome::success();
  }
  std::atomic<int> out_of_order{0};
};

TEST(DiffThreads, OneMessageOnTwoThreadsAppliesAlikeAndIsReleasedOnce) {
  constexpr int total = 2000;
  trellis_test::thread_loop_t network;
  trellis_test::thread_loop_t fs;

  auto coordinator = network.sup->create_actor<coordinator_t>().timeout(std::chrono::seconds(5)).finish();
  coordinator->cluster = make_cluster(11);
  for (int i = 0; i < total; ++i)
    coordinator->diffs.emplace_back(new diff::modify::create_folder_t(folder_record("f" + std::to_string(i))));

  auto replica = fs.sup->create_actor<replica_t>().timeout(std::chrono::seconds(5)).finish();
  replica->coordinator = coordinator->address;
  replica->cluster = make_cluster(11);
  auto visitor = fs.sup->create_actor<fs_visitor_t>().timeout(std::chrono::seconds(5)).finish();
  visitor->coordinator = coordinator->address;
  visitor->cluster = replica->cluster;

  network.start();
  fs.start();
  auto done = [&] {
    return coordinator->applied.load(std::memory_order_acquire) == total &&
           replica->applied.load(std::memory_order_acquire) == total &&
           visitor->applied.load(std::memory_order_acquire) == total;
  };
  ASSERT_TRUE(trellis_test::wait_for(done, std::chrono::seconds(60)));
  fs.sup->shutdown();
  network.sup->shutdown();
  EXPECT_TRUE(fs.join());
  EXPECT_TRUE(network.join());

  EXPECT_EQ(coordinator->failures.load(), 0);
  EXPECT_EQ(replica->failures.load(), 0);
  EXPECT_EQ(visitor->failures.load(), 0);
  EXPECT_EQ(visitor->out_of_order.load(), 0);
  EXPECT_EQ(coordinator->cluster->get_folders().size(), static_cast<std::size_t>(total));
  EXPECT_EQ(snapshot(*coordinator->cluster), snapshot(*replica->cluster));
}

} // namespace
} // namespace tallowmere::test
