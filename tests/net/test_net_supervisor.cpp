// The network coordinator's start-up and services: the identity checks of its construction, the
// children each set of enable flags gives, their time-outs, and how spawned services come back.
// Real stores in temporary directories, real time. Tests that turn on local discovery (which
// broadcasts) run inside a network namespace of their own; global discovery is pointed at a
// loopback port nobody listens on.

#include "net/support/net_coordinator.h"

#include "db/support/store.h"
#include "net/support/netns.h"

#include "net/cluster_supervisor.h"
#include "net/http_actor.h"
#include "net/resolver_actor.h"
#include "utils/error_code.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallowmere::test::coord {
namespace {

using names_t = std::set<std::string>;

/// The calling thread inside a network namespace of its own (with a way out for broadcasts and
/// multicasts that leads only to a second one) until destroyed.
struct isolated_t {
  isolated_t() : pair{"tmco", "10.78.0.1", "10.78.0.2"}, enter{pair.fds[0]} { ok = pair.ok && enter.ok; }
  netns::pair_t pair;
  netns::enter_t enter;
  bool ok = false;
};

/// The id of a certificate made for the test: a server id that parses.
std::string some_device_id() {
  auto pair = utils::generate_pair("server");
  return pair ? model::device_id_t::from_cert(pair.value().cert_data)->get_value() : std::string{};
}

// -- construction ------------------------------------------------------------------

struct start_failure_t {
  const char* name;
  void (*prepare)(config::main_t& cfg);
  const char* line;      ///< the critical line's start
  const char* exception; ///< the exception's text, when fixed
};

const start_failure_t start_failures[] = {
    {"key file missing",
     [](config::main_t& cfg) { std::filesystem::remove(cfg.global_discovery_config.key_file); },
     "critical cannot load certificate/key pair :: ", nullptr},
    {"certificate without a common name",
     [](config::main_t& cfg) {
       auto& gd = cfg.global_discovery_config;
       ASSERT_TRUE(netns::sh(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:secp384r1 -nodes "
                                  "-subj /O=tallowmere -days 1 -keyout {} -out {}",
                                  gd.key_file, gd.cert_file)));
     },
     "critical cannot get common name from certificate", "cannot get common name from certificate"},
    {"global discovery on with a server id that is no device id",
     [](config::main_t& cfg) {
       cfg.global_discovery_config.enabled = true;
       cfg.global_discovery_config.device_id = "not-a-device-id";
     },
     "critical invalid global device id :: not-a-device-id", "invalid global device id"},
};

TEST(NetSupervisor, StartUpFailsNamingTheCause) {
  for (auto& c : start_failures) {
    SCOPED_TRACE(c.name);
    temp_dir_t dir;
    auto cfg = quiet_config(dir.path());
    c.prepare(cfg);
    conn::log_capture_t log;
    boost::asio::io_context io;
    boost::intrusive_ptr<conn::context_t> ctx(new conn::context_t(io));
    auto strand = std::make_shared<trellis::asio::strand_t>(io.get_executor());
    std::optional<std::string> thrown;
    try {
      ctx->create_supervisor<net::net_supervisor_t>()
          .app_config(cfg)
          .timeout(5s)
          .create_registry()
          .strand(strand)
          .finish();
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    ASSERT_TRUE(thrown);
    if (c.exception) {
      EXPECT_EQ(*thrown, c.exception);
    }
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.rfind(c.line, 0) == 0; }), 1)
        << fmt::format("{}", fmt::join(lines, "\n"));
    // Nothing of it remains: no root supervisor, no store.
    EXPECT_FALSE(ctx->get_supervisor());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "mbdx-db"));
  }
}

TEST(NetSupervisor, LocalDeviceCarriesTheCertificateName) {
  temp_dir_t dir;
  auto cfg = quiet_config(dir.path());
  auto& gd = cfg.global_discovery_config;
  auto pair = utils::load_pair(gd.cert_file.c_str(), gd.key_file.c_str());
  ASSERT_TRUE(pair);
  network_t net(cfg);
  ASSERT_TRUE(net.sup);
  auto& local = *net.sup->get_cluster()->get_device();
  EXPECT_EQ(local.device_id(), *model::device_id_t::from_cert(pair.value().cert_data));
  EXPECT_EQ(local.get_name(), cfg.device_name);
  EXPECT_EQ(local.get_cert_name(), "tallowmere");
  EXPECT_TRUE(net.stop());
}

// -- children ----------------------------------------------------------------------

struct flags_t {
  bool upnp, local, global, relay, dialer;
};

struct children_case_t {
  const char* name;
  flags_t flags;
  names_t extra; ///< besides the db actor, resolver, "net::http10", cluster and peer supervisors, acceptor
};

const children_case_t children_cases[] = {
    {"all disabled", {false, false, false, false, false}, {}},
    {"upnp", {true, false, false, false, false}, {"ssdp"}},
    {"local discovery", {false, true, false, false, false}, {"local_discovery"}},
    {"global discovery", {false, false, true, false, false}, {"net::http11_gda", "net::global_discovery"}},
    {"relay", {false, false, false, true, false}, {"net::http11_relay", "relay"}},
    {"dialer", {false, false, false, false, true}, {"dialer"}},
    {"discovery both ways and the dialer", {false, true, true, false, true},
     {"local_discovery", "net::http11_gda", "net::global_discovery", "dialer"}},
    {"all enabled", {true, true, true, true, true},
     {"ssdp", "local_discovery", "net::http11_gda", "net::global_discovery", "net::http11_relay", "relay",
      "dialer"}},
};

const names_t always = {"net::db", "net::resolver", "net::http10", "net::cluster", "acceptor", "peer_supervisor"};

config::main_t with_flags(config::main_t cfg, flags_t f, const std::string& server_id) {
  cfg.upnp_config.enabled = f.upnp;
  cfg.local_discovery_config.enabled = f.local;
  cfg.global_discovery_config.enabled = f.global;
  // Looked at only when global discovery is on: otherwise any text starts.
  cfg.global_discovery_config.device_id = f.global ? server_id : "not a device id";
  cfg.relay_config.enabled = f.relay;
  cfg.dialer_config.enabled = f.dialer;
  return cfg;
}

/// The children made so far: those that came up or failed to, and those that ended while
/// they initialised (the relay actor, with no relay list).
names_t names_started(const observed_coordinator_t& sup) {
  names_t out;
  for (auto& c : sup.started)
    out.insert(c.name);
  for (auto& e : sup.ended)
    out.insert(e.name);
  out.erase("registry");
  return out;
}

TEST(NetSupervisor, ChildrenFollowTheEnableFlags) {
  isolated_t isolated;
  ASSERT_TRUE(isolated.ok) << "cannot make a network namespace (needs root and iproute2)";
  auto server_id = some_device_id();
  for (auto& c : children_cases) {
    SCOPED_TRACE(c.name);
    temp_dir_t dir;
    network_t net(with_flags(quiet_config(dir.path()), c.flags, server_id));
    ASSERT_TRUE(net.sup);
    auto expected = always;
    expected.insert(c.extra.begin(), c.extra.end());
    EXPECT_TRUE(net.run_until([&] { return names_started(*net.sup) == expected; }, 20s))
        << fmt::format("{}", fmt::join(names_started(*net.sup), ", "));
    // Whatever else would be made is made in the same pass as the rest.
    net.run_until([] { return false; }, 50ms);
    EXPECT_EQ(names_started(*net.sup), expected);
    EXPECT_TRUE(net.ctx->errors.empty()) << fmt::format("{}", fmt::join(net.ctx->errors, "\n"));
    EXPECT_TRUE(net.stop());
  }
}

// -- time-outs ---------------------------------------------------------------------

struct timeouts_case_t {
  std::uint32_t timeout; ///< main/timeout, milliseconds
  trellis::duration_t child;
  trellis::duration_t io;
};

const timeouts_case_t timeouts_cases[] = {
    {5000, 4500ms, 4000ms},
    {3333, trellis::duration_t{2'999'700}, trellis::duration_t{2'666'400}},
};

TEST(NetSupervisor, ChildTimeoutsAreFractionsOfItsOwn) {
  isolated_t isolated;
  ASSERT_TRUE(isolated.ok) << "cannot make a network namespace (needs root and iproute2)";
  auto server_id = some_device_id();
  for (auto& c : timeouts_cases) {
    SCOPED_TRACE(c.timeout);
    temp_dir_t dir;
    auto cfg = with_flags(quiet_config(dir.path()), {true, true, true, true, true}, server_id);
    cfg.timeout = c.timeout;
    network_t net(cfg);
    ASSERT_TRUE(net.sup);
    ASSERT_TRUE(net.run_until([&] { return names_started(*net.sup).size() == always.size() + 7; }, 20s));
    for (auto& child : net.sup->started) {
      if (child.name == "registry")
        continue;
      SCOPED_TRACE(child.name);
      EXPECT_EQ(child.init_timeout, c.child);
      EXPECT_EQ(child.shutdown_timeout, c.child);
      if (auto* http = dynamic_cast<net::http_actor_t*>(child.actor)) {
        EXPECT_EQ(http->get_resolve_timeout(), c.io);
        EXPECT_EQ(http->get_request_timeout(), c.io);
        // Only the UPnP actor's requests go without keep-alive.
        EXPECT_EQ(http->get_keep_alive(), child.name != "net::http10");
      }
      if (auto* resolver = dynamic_cast<net::resolver_actor_t*>(child.actor)) {
        EXPECT_EQ(resolver->get_resolve_timeout(), c.io);
      }
    }
    // The relay actor ends while it initialises (no relay list here).
    for (auto& end : net.sup->ended) {
      SCOPED_TRACE(end.name);
      EXPECT_EQ(end.init_timeout, c.child);
      EXPECT_EQ(end.shutdown_timeout, c.child);
    }
    // The cluster supervisor hands its own init time-out on to the hasher proxy unchanged.
    auto* cluster = dynamic_cast<net::cluster_supervisor_t*>(net.sup->find("net::cluster"));
    ASSERT_TRUE(cluster);
    trellis::actor_base_t* proxy = nullptr;
    for (auto* a : cluster->get_alive_actors())
      if (name_of(*a) == net::cluster_supervisor_t::hasher_proxy_name)
        proxy = a;
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->get_init_timeout(), c.child);
    EXPECT_EQ(proxy->get_shutdown_timeout(), c.child);
    EXPECT_TRUE(net.stop());
  }
}

// -- restarts ----------------------------------------------------------------------

/// Records of children made through a spawner (alive or waiting to be made again).
std::size_t spawned_records(const observed_coordinator_t& sup) {
  std::size_t n = 0;
  for (auto& [address, record] : sup.get_child_manager()->children)
    if (record->factory)
      ++n;
  return n;
}

const observed_coordinator_t::end_t* end_of(const observed_coordinator_t& sup, const std::string& name) {
  for (auto& e : sup.ended)
    if (e.name == name)
      return &e;
  return nullptr;
}

TEST(NetSupervisor, FailedServiceComesBackAfterTheRestartPeriodCleanEndStaysEnded) {
  isolated_t isolated;
  ASSERT_TRUE(isolated.ok) << "cannot make a network namespace (needs root and iproute2)";
  temp_dir_t dir;
  // Global discovery fails on its own: nobody listens at its server's port.
  network_t net(with_flags(quiet_config(dir.path()), {false, true, true, false, false}, some_device_id()));
  ASSERT_TRUE(net.sup);
  auto& sup = *net.sup;
  ASSERT_TRUE(
      net.run_until([&] { return sup.count("local_discovery") == 1 && sup.count("net::global_discovery") == 1; }));
  EXPECT_EQ(spawned_records(sup), 2u);

  // Local discovery is asked to end without an error.
  auto* local = sup.find("local_discovery");
  ASSERT_TRUE(local);
  auto normal = trellis::make_error("test", trellis::make_error_code(trellis::shutdown_code_t::normal_shutdown));
  sup.enqueue(
      trellis::make_message<trellis::payload::shutdown_trigger_t>(sup.get_address(), local->get_address(), normal));
  ASSERT_TRUE(net.run_until([&] { return end_of(sup, "local_discovery") && end_of(sup, "net::global_discovery"); }));
  auto* local_end = end_of(sup, "local_discovery");
  auto* global_end = end_of(sup, "net::global_discovery");
  EXPECT_EQ(local_end->reason->root()->ec.value(), 0) << local_end->reason->message();
  EXPECT_NE(global_end->reason->root()->ec.value(), 0) << global_end->reason->message();
  // The clean end leaves nothing to restart; the failure waits for its period.
  EXPECT_EQ(spawned_records(sup), 1u);

  auto failed_at = global_end->at;
  ASSERT_TRUE(net.run_until([&] { return sup.count("net::global_discovery") == 2; }, 20s));
  auto back_at = sup.started.back().at;
  EXPECT_GE(back_at - failed_at, 4500ms);
  EXPECT_EQ(sup.count("local_discovery"), 1u);
  EXPECT_EQ(sup.get_state(), trellis::state_t::operational);
  EXPECT_TRUE(net.stop());
}

TEST(NetSupervisor, ServicesAreServedByTheirHttpActorsFromTheStart) {
  isolated_t isolated;
  ASSERT_TRUE(isolated.ok) << "cannot make a network namespace (needs root and iproute2)";
  temp_dir_t dir;
  // Each asks its HTTP actor, made just before it, at once; nobody listens at the servers'
  // port, so the first answer is a refused connection, not a time-out.
  network_t net(with_flags(quiet_config(dir.path()), {true, true, true, true, true}, some_device_id()));
  ASSERT_TRUE(net.sup);
  auto& sup = *net.sup;
  ASSERT_TRUE(net.run_until([&] { return end_of(sup, "relay") && end_of(sup, "net::global_discovery"); }, 20s));
  for (const char* name : {"relay", "net::global_discovery"}) {
    SCOPED_TRACE(name);
    auto text = end_of(sup, name)->reason->message();
    EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  }
  EXPECT_TRUE(net.stop());
}

// -- shutdown ----------------------------------------------------------------------

TEST(NetSupervisor, ShutdownFlagEndsItAndEveryChild) {
  temp_dir_t dir;
  auto cfg = quiet_config(dir.path());
  cfg.dialer_config.enabled = true;
  conn::log_capture_t log;
  network_t net(cfg);
  ASSERT_TRUE(net.sup);
  ASSERT_TRUE(net.run_until([&] { return names_started(*net.sup).size() == always.size() + 1; }));
  net.shutdown_flag = true;
  ASSERT_TRUE(net.run_until([&] { return net.down(); }));
  EXPECT_EQ(net.sup->get_alive_actors().size(), 0u);
  names_t ended;
  for (auto& e : net.sup->ended)
    if (e.name != "registry")
      ended.insert(e.name);
  auto expected = always;
  expected.insert("dialer");
  EXPECT_EQ(ended, expected);
  EXPECT_TRUE(log.contains("trace net::coordinator, on_child_shutdown, 'net::db' due to "));
  EXPECT_TRUE(net.ctx->errors.empty()) << fmt::format("{}", fmt::join(net.ctx->errors, "\n"));
}

} // namespace
} // namespace tallowmere::test::coord
