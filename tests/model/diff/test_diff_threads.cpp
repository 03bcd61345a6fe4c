// One diff message held by actors of two threads: the network side applies and visits, the fs
// side applies to its replica and then visits it. ThreadSanitizer watches the diff's plain count.

#include "model/diff/support/diff.h"
#include "trellis/support/threads.h"

#include "model/diff/cluster_visitor.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/peer/cluster_update.h"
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
  if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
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
  replica->coordinator = coordinator->get_address();
  replica->cluster = make_cluster(11);
  auto visitor = fs.sup->create_actor<fs_visitor_t>().timeout(std::chrono::seconds(5)).finish();
  visitor->coordinator = coordinator->get_address();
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

// A cluster update judged on the network side, applied and dropped on the fs side while the
// network side goes on changing the peer it copied: the copy shares no count with it.
TEST(DiffThreads, ClusterUpdateDroppedOnTheOtherThreadSharesNothing) {
  auto network = make_cluster(5);
  auto fs = make_cluster(5);
  for (auto* c : {network.get(), fs.get()}) {
    apply_ok(diff::modify::update_peer_t(device_record("p"), digest('P')), *c);
    apply_ok(diff::modify::create_folder_t(folder_record("f")), *c);
    apply_ok(diff::modify::share_folder_t(digest('P'), "f"), *c);
  }
  auto peer = network->get_devices().by_sha256(digest('P'));
  auto local_index = network->get_folders().by_id("f")->get_folder_infos().by_device(*network->get_device())->get_index();
  auto config = [&](std::int64_t max_sequence) {
    proto::ClusterConfig message;
    auto* f = message.add_folders();
    f->set_id("f");
    auto* d = f->add_devices();
    d->set_id(digest('L'));
    d->set_index_id(local_index);
    d->set_max_sequence(max_sequence);
    return message;
  };
  using message_ptr_t = boost::intrusive_ptr<trellis::message_t<payload::model_update_t>>;
  for (int round = 0; round < 300; ++round) {
    // What the peer reported before, still held on the network side (as an updates streamer does).
    auto held = peer->get_remote_folder_infos().by_folder_id("f");
    auto made = diff::peer::cluster_update_t::create(*network, *peer, config(round)).value();
    apply_ok(*made, *network);
    message_ptr_t message(new trellis::message_t<payload::model_update_t>({}, std::move(made), nullptr));
    std::thread fs_thread([m = message, &fs]() mutable {
      EXPECT_TRUE(m->payload.diff->apply(*fs));
      m.reset();
    });
    message.reset();
    held.reset();
    // Meanwhile the network side replaces what the peer reported.
    auto next = diff::peer::cluster_update_t::create(*network, *peer, config(round + 1)).value();
    apply_ok(*next, *network);
    fs_thread.join();
  }
  EXPECT_EQ(peer->get_remote_folder_infos().size(), 1u);
}

} // namespace
} // namespace tallowmere::test
