// The dialer on the deterministic back end: peer states and the announce notification reach it
// through a coordinator stand-in, the clock moves only when the test says, and every look-up it
// asks for is kept by the stand-in.

#include "net/dialer_actor.h"
#include "net/support/connection_stand_ins.h"

#include "model/diff/peer/peer_state.h"

#include "trellis/test/test_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tallowmere::test::conn {
namespace {

using state_t = model::device_state_t;
// The schedule test builds its steps from this period: a clock move of redial_ms - 1 must give no
// look-up, and 1 ms more must give one.
constexpr std::uint32_t redial_ms = 1000;

// The fill is repeated to a 32-byte digest, so new_lookups can name a device by the first byte of
// its digest. The result is dereferenced unchecked.
model::device_id_t id_of(char fill) { return *model::device_id_t::from_sha256(std::string(32, fill)); }

struct Dialer : ::testing::Test {
  Dialer() {
    sup = ctx->create_supervisor<trellis::test::supervisor_test_t>().timeout(1s).create_registry().finish();
    model::device_ptr_t local(new model::local_device_t(id_of('L'), "local", "local"));
    cluster.reset(new model::cluster_t(local, 1, 8));
    cluster->get_devices().put(local);
    add_peer(*cluster, id_of('A'));
    add_peer(*cluster, id_of('B'));
    add_peer(*cluster, id_of('S'), {"tcp://192.0.2.1:22000/"}); // static address: never looked up
    coordinator = sup->create_actor<coordinator_t>().timeout(1s).finish();
    coordinator->cluster = cluster;
    // The coordinator is brought up with its cluster before the dialer is made, so the dialer
    // starts against a running one; the second run then starts the dialer itself.
    run();
    config::dialer_config_t settings{true, redial_ms};
    dialer = sup->create_actor<net::dialer_actor_t>().timeout(1s).dialer_config(settings).cluster(cluster).finish();
    run();
  }
  // A test may have shut the supervisor down already, so it is asked only if still up. Any error
  // the context gathered fails the test; the message reads errors.front() only on that failure,
  // when the list is not empty.
  ~Dialer() override {
    if (sup->get_state() != trellis::state_t::shut_down) {
      sup->do_shutdown();
      run();
    }
    EXPECT_TRUE(ctx->errors.empty()) << ctx->errors.front().text;
  }

  void run() { EXPECT_TRUE(trellis::test::run({sup.get()})); }
  void announce() {
    coordinator->send<net::payload::announce_notification_t>(coordinator->get_address(), coordinator->get_address());
    run();
  }
  // The change travels as a diff in a model update sent to the coordinator's address, and run()
  // delivers it before returning, so callers can check the outcome at once.
  void set_state(char device, state_t state) {
    model::diff::cluster_diff_ptr_t diff(new model::diff::peer::peer_state_t(*cluster, id_of(device).get_sha256(), {}, state));
    coordinator->send<model::payload::model_update_t>(coordinator->get_address(), std::move(diff), nullptr);
    run();
  }
  void advance(std::int64_t ms) {
    sup->advance(std::chrono::milliseconds(ms));
    run();
  }
  /// Devices looked up since the last call, as their fill characters, sorted.
  std::string new_lookups() {
    // Each look-up is reported once, because `reported` moves past what was read. Sorting makes
    // "AB" hold whichever of the two was asked for first in the same run.
    std::string seen;
    for (; reported < coordinator->discoveries.size(); ++reported)
      seen += coordinator->discoveries[reported].get_sha256()[0];
    std::sort(seen.begin(), seen.end());
    return seen;
  }

  // Declared first, so it captures from before the context is created until after the actors, the
  // supervisor and the context are released.
  log_capture_t log;
  boost::intrusive_ptr<trellis::test::system_context_test_t> ctx{new trellis::test::system_context_test_t()};
  boost::intrusive_ptr<trellis::test::supervisor_test_t> sup;
  model::cluster_ptr_t cluster;
  boost::intrusive_ptr<coordinator_t> coordinator;
  boost::intrusive_ptr<net::dialer_actor_t> dialer;
  std::size_t reported = 0;
};

TEST_F(Dialer, LooksUpOfflinePeersOnTheirSchedule) {
  enum class op_t { announce, offline, connecting, online, advance };
  struct step_t {
    const char* name;
    op_t op;
    char device; // for state changes
    std::int64_t ms; // for advance
    const char* lookups;
    std::size_t timers;
  };
  // The steps share one clock and one dialer, so their order matters. B is looked up, 100 ms pass,
  // and it goes offline: 900 ms remain, so 899 ms give nothing and 1 ms more gives "B". A was last
  // looked up 2000 ms before it goes offline, longer than the period, so it is asked for at once.
  const step_t steps[] = {
      {"nothing before the announce", op_t::advance, 0, 5000, "", 0},
      {"announce: every peer without static address at once", op_t::announce, 0, 0, "AB", 2},
      {"not before the period has passed", op_t::advance, 0, redial_ms - 1, "", 2},
      {"then again", op_t::advance, 0, 1, "AB", 2},
      {"a second announce keeps the pending timers", op_t::announce, 0, 0, "", 2},
      {"online cancels the timer", op_t::online, 'A', 0, "", 1},
      {"the others go on", op_t::advance, 0, redial_ms, "B", 1},
      {"connecting cancels the timer", op_t::connecting, 'B', 0, "", 0},
      {"time passes", op_t::advance, 0, 100, "", 0},
      {"offline soon after a look-up waits for the rest", op_t::offline, 'B', 0, "", 1},
      {"not before the rest has passed", op_t::advance, 0, redial_ms - 101, "", 1},
      {"then at once", op_t::advance, 0, 1, "B", 1},
      {"offline long after the last look-up: at once", op_t::offline, 'A', 0, "A", 2},
      {"offline again while pending keeps one timer", op_t::offline, 'A', 0, "", 2},
      {"the local device is never scheduled", op_t::offline, 'L', 0, "", 2},
      {"a static device is never looked up", op_t::offline, 'S', 0, "", 2},
      {"an unknown device is ignored", op_t::offline, 'X', 0, "", 2},
      {"both follow the period", op_t::advance, 0, redial_ms, "AB", 2},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    switch (step.op) {
    case op_t::announce:
      announce();
      break;
    case op_t::offline:
      set_state(step.device, state_t::offline);
      break;
    case op_t::connecting:
      set_state(step.device, state_t::connecting);
      break;
    case op_t::online:
      set_state(step.device, state_t::online);
      break;
    case op_t::advance:
      advance(step.ms);
      break;
    }
    EXPECT_EQ(new_lookups(), step.lookups);
    EXPECT_EQ(dialer->pending_timers(), step.timers);
  }
  auto b = id_of('B');
  // The logged wait is the 1000 ms period less the 100 ms already passed since B's last look-up:
  // 900 ms.
  EXPECT_TRUE(log.contains(fmt::format("trace dialer, scheduling (re)dial to {} in {} ms", b.get_short(), redial_ms - 100)));
  // S gets this message although its step saw neither a look-up nor a timer, so a static address
  // is ruled out only after the message. L is not logged in this quoted form at all.
  EXPECT_TRUE(log.contains(fmt::format("trace dialer, will discover '{}' immediately", id_of('S').get_short())));
  EXPECT_FALSE(log.contains(fmt::format("'{}'", id_of('L').get_short())));
}

TEST_F(Dialer, ShutdownWithTimersPendingCancelsThemAndSendsNothingMore) {
  announce();
  ASSERT_EQ(new_lookups(), "AB");
  ASSERT_EQ(dialer->pending_timers(), 2u);
  set_state('A', state_t::offline); // a second schedule for a device whose timer is pending
  dialer->do_shutdown();
  run();
  EXPECT_EQ(dialer->get_state(), trellis::state_t::shut_down);
  EXPECT_EQ(dialer->pending_timers(), 0u);
  EXPECT_EQ(sup->armed_timers(), 0u);
  // Two cancellations, not three: the repeated offline of A added no timer beside the pending one.
  // The dialer's own count and the supervisor's armed timers must both drop to zero.
  EXPECT_EQ(log.count("trace dialer, on_timer, cancelled = true"), 2u);
  advance(10 * redial_ms);
  EXPECT_EQ(new_lookups(), "");
  EXPECT_EQ(coordinator->get_state(), trellis::state_t::operational); // nothing escalated
}

// A has no earlier look-up to wait for, so going offline asks at once and arms the one timer. B
// changes no state and no announce came, so it stays out of both results.
TEST_F(Dialer, WithoutAnnounceOnlyDevicesGoingOfflineAreScheduled) {
  set_state('A', state_t::online);
  set_state('A', state_t::offline);
  EXPECT_EQ(new_lookups(), "A");
  advance(redial_ms);
  EXPECT_EQ(new_lookups(), "A");
  EXPECT_EQ(dialer->pending_timers(), 1u);
}

} // namespace
} // namespace tallowmere::test::conn
