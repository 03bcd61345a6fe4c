// The cluster supervisor inside a whole daemon (real coordinator, store and fs side; every
// network service off): its hasher proxy, and a controller for each session that reports a
// known peer online, with its time-outs; unknown peers, a tainted model and offline reports make
// none.

#include "net/support/daemon_pair.h"

#include "net/support/connection_stand_ins.h"

#include "model/diff/peer/peer_state.h"
#include "net/controller_actor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowmere::test::pair {
namespace {

using state_t = model::device_state_t;

/// Plays a peer's session: records what its controller asks and ends when the test says.
class session_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
      auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
      starter.subscribe_actor(&session_t::on_start_reading);
      starter.subscribe_actor(&session_t::on_transfer);
    }
  }
  void end() {
    if (controller)
      send<net::payload::termination_t>(controller, trellis::extended_error_ptr_t{});
  }
  trellis::address_ptr_t controller;
  std::size_t frames = 0;

private:
  void on_start_reading(net::message::start_reading_t& message) noexcept { controller = message.payload.controller; }
  void on_transfer(net::message::transfer_data_t&) noexcept { ++frames; }
};

struct ClusterSupervisor : ::testing::Test {
  ClusterSupervisor() : d{io, coord::quiet_config(dir.path())} {}

  void SetUp() override {
    ASSERT_TRUE(d.launch());
    ASSERT_NO_FATAL_FAILURE(d.befriend(peer.id, "peer", "f"));
    session = d.coordinator().create_actor<session_t>().timeout(5s).finish();
    ASSERT_TRUE(run_until(io, [&] { return session->get_state() == trellis::state_t::operational; }));
  }
  void report(const model::cluster_t& judged_by, const model::device_id_t& id, state_t state) {
    d.update(new model::diff::peer::peer_state_t(judged_by, id.get_sha256(), session->get_address(), state));
    run_for(io, 50ms);
  }
  std::vector<trellis::actor_base_t*> controllers() const { return daemon_t::children(d.controllers(), "controller/"); }

  scratch_t dir{"cluster"};
  boost::asio::io_context io;
  daemon_t d;
  conn::identity_t peer{"peer"};
  boost::intrusive_ptr<session_t> session;
};

TEST_F(ClusterSupervisor, MakesItsHasherProxyFirstAndOneControllerPerOnlineReport) {
  auto* sup = d.controllers();
  ASSERT_TRUE(sup);
  EXPECT_EQ(sup->get_identity(), "net::cluster");
  auto proxies = daemon_t::children(sup, "net::hasher_proxy");
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0]->get_init_timeout(), sup->get_init_timeout());
  EXPECT_EQ(proxies[0]->get_shutdown_timeout(), sup->get_init_timeout());

  report(d.cluster(), peer.id, state_t::online);
  ASSERT_TRUE(run_until(io, [&] { return controllers().size() == 1 && session->controller; }));
  auto* controller = controllers()[0];
  EXPECT_EQ(controller->get_identity(), "controller/" + std::string(peer.id.get_short()));
  // Seven ninths of the supervisor's own init time-out (4.5 s of the coordinator's 5 s).
  EXPECT_EQ(sup->get_init_timeout(), std::chrono::milliseconds(4500));
  EXPECT_EQ(controller->get_init_timeout(), std::chrono::milliseconds(3500));
  EXPECT_EQ(controller->get_shutdown_timeout(), std::chrono::milliseconds(3500));
  ASSERT_TRUE(run_until(io, [&] { return session->frames > 0; })); // its cluster config

  // Offline leaves the controller alone; its session's end ends it.
  report(d.cluster(), peer.id, state_t::offline);
  EXPECT_EQ(controllers().size(), 1u);
  EXPECT_EQ(controller->get_state(), trellis::state_t::operational);
  session->end();
  d.poke();
  ASSERT_TRUE(run_until(io, [&] { return controllers().empty(); }));
  EXPECT_EQ(sup->get_state(), trellis::state_t::operational);
}

TEST_F(ClusterSupervisor, UnknownPeersAndTaintedModelsGetNoController) {
  // Judged by the cluster that makes the diff: a device it lacks is unknown.
  conn::identity_t stranger("stranger");
  report(d.cluster(), stranger.id, state_t::online);
  EXPECT_TRUE(controllers().empty());
  // Connecting is no reason either.
  report(d.cluster(), peer.id, state_t::connecting);
  EXPECT_TRUE(controllers().empty());
  d.cluster().mark_tainted();
  report(d.cluster(), peer.id, state_t::online);
  EXPECT_TRUE(controllers().empty());
  EXPECT_EQ(d.controllers()->get_state(), trellis::state_t::operational);
}

TEST(ClusterSupervisorTimeouts, SevenNinthsKeepUnboundedAsItIs) {
  using net::cluster_supervisor_t;
  EXPECT_EQ(cluster_supervisor_t::controller_timeout(std::chrono::seconds(9)), std::chrono::seconds(7));
  EXPECT_EQ(cluster_supervisor_t::controller_timeout(trellis::duration_t{10}), trellis::duration_t{7});
  EXPECT_EQ(cluster_supervisor_t::controller_timeout(trellis::duration_t::max()), trellis::duration_t::max());
}

} // namespace
} // namespace tallowmere::test::pair
