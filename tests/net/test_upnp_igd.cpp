// Port mapping against a real gateway: Debian's miniupnpd in network namespaces that the test
// makes: "lan" (the device, 10.250.0.2) and "igd" (the gateway, 10.250.0.1) joined by a veth
// pair, and "igd" joined to "wan" (198.51.100.0/24) by another. The gateway's nftables chains
// come from data/igd/rules.nft, its configuration from data/igd/miniupnpd.conf with this run's
// interface names. The test thread stays in "lan"; nothing is routed out of the namespaces (the
// configured external address 1.2.3.4 is never sent to). miniupnpc's upnpc looks at the
// mappings from "lan" as an independent client.

#include "net/support/gateway.h"
#include "net/support/netns.h"
#include "utils/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace tallowmere::test::gateway {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string data_dir = std::string(TALLOWMERE_SOURCE_DIR) + "/tests/net/data/igd";
// Must equal the address that igd_t gives the "lan" interface, because the expected mapping is
// built from it.
constexpr const char* lan_address = "10.250.0.2";

// Runs the command through the shell and returns its output with stderr mixed in. The exit status
// is dropped and a failed popen gives an empty string, so callers judge success by the text they
// find.
std::string output_of(const std::string& command) {
  std::string out;
  if (auto* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof(buffer), pipe))
      out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Set in the signal handler and polled by the device, hence atomic.
std::atomic_bool interrupted{false};
extern "C" void on_interrupt(int) { interrupted = true; }

/// The gateway's three namespaces and its miniupnpd, which ends (by its pid) with the object.
struct igd_t {
  // The initialisers run in member order, so stem is ready before the names built from it. The
  // suffixes stay at one letter: Linux limits an interface name to 15 characters.
  igd_t()
      : stem{netns::unique_name("ti")}, lan{stem + "l"}, igd{stem + "g"}, wan{stem + "w"},
        dir{fs::temp_directory_path() / stem} {
    // Each step needs the one before it, and && stops at the first failure. The "lan" namespace
    // and its interface share one name, so the route command can use {0} for both.
    ok = netns::veth(lan, stem + "l", "10.250.0.2/24", igd, stem + "g", "10.250.0.1/24") &&
         netns::veth(igd, stem + "x", "198.51.100.1/24", wan, stem + "w", "198.51.100.2/24") &&
         netns::sh(fmt::format("ip -n {0} route add default dev {0}", lan.name)) &&
         igd.exec("nft -f " + data_dir + "/rules.nft");
    if (!ok)
      return;
    fs::create_directories(dir);
    // This run's interface names in place of the recipe's.
    std::ifstream in(data_dir + "/miniupnpd.conf");
    std::ofstream conf(dir / "miniupnpd.conf");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ext_ifname=", 0) == 0)
        line = "ext_ifname=" + stem + "x";
      else if (line.rfind("listening_ip=", 0) == 0)
        line = "listening_ip=" + stem + "g";
      conf << line << "\n";
    }
    // Flushes the file before the fork: the daemon has to find it complete.
    conf.close();
    pid = ::fork();
    // The child must not return into the test. exec replaces it, with pid still naming the daemon
    // since "ip netns exec" does not fork, and _exit ends it without the parent's cleanup if exec
    // fails.
    if (pid == 0) {
      auto log = (dir / "miniupnpd.log").string();
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      auto conf_path = (dir / "miniupnpd.conf").string();
      auto pid_path = (dir / "miniupnpd.pid").string();
      ::execlp("ip", "ip", "netns", "exec", igd.name.c_str(), "miniupnpd", "-d", "-f", conf_path.c_str(), "-P",
               pid_path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ok = pid > 0;
  }
  // The guard matters, as kill with pid -1 would signal every process it may reach. The daemon is
  // waited for before its files are removed and before the members, namespaces included, are
  // destroyed.
  ~igd_t() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  /// What upnpc, run in "lan", prints.
  std::string upnpc(const std::string& args) const {
    return output_of(fmt::format("ip netns exec {} upnpc {}", lan.name, args));
  }
  std::string log() const {
    std::ifstream in(dir / "miniupnpd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string stem;
  netns::namespace_t lan;
  netns::namespace_t igd;
  netns::namespace_t wan;
  fs::path dir;
  pid_t pid = -1;
  bool ok = false;
};

struct igd_fixture_t : ::testing::Test {
  void SetUp() override {
    if (std::getenv("NET_TEST_TRACE"))
      utils::init_default_logger("trace");
    ASSERT_TRUE(netns::sh("{ command -v miniupnpd && command -v upnpc && command -v nft; }"))
        << "needs miniupnpd-nftables, miniupnpc and nftables (scripts/install-deps)";
    gateway = std::make_unique<igd_t>();
    ASSERT_TRUE(gateway->ok) << "cannot make the gateway's network namespaces and start miniupnpd (needs root)";
    // Sockets belong to the namespace of the thread that opens them, so this comes before any
    // device is made.
    in_lan = std::make_unique<netns::enter_t>(gateway->lan.fd);
    ASSERT_TRUE(in_lan->ok) << "cannot enter the test's network namespace";
    // Up once it serves its description.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (gateway->upnpc("-u http://10.250.0.1:5000/rootDesc.xml -l").find("ExternalIPAddress = 1.2.3.4") ==
           std::string::npos) {
      // A fatal failure here skips the test body but still runs TearDown, which therefore copes
      // with a device that was never made.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "miniupnpd does not answer:\n" << gateway->log();
      ::usleep(100'000);
    }
  }
  void TearDown() override {
    if (device && !device->down())
      device->sup->shutdown();
    if (device) {
      EXPECT_TRUE(discovery::run_until(io, [&] { return device->down(); }));
    }
    // The context may have stopped, and run_for would then return at once. The restart lets
    // leftover handlers run before the device goes; the thread then leaves "lan" before the
    // gateway is destroyed.
    io.restart();
    io.run_for(20ms);
    device.reset();
    in_lan.reset();
    gateway.reset();
  }

  std::string mappings() const { return gateway->upnpc("-u http://10.250.0.1:5000/rootDesc.xml -l"); }

  std::unique_ptr<igd_t> gateway;
  std::unique_ptr<netns::enter_t> in_lan;
  boost::asio::io_context io;
  std::unique_ptr<device_t> device;
};

using UpnpGateway = igd_fixture_t;

TEST_F(UpnpGateway, MapsThePortPublishesTheExternalAddressAndUnmapsAfterSigint) {
  struct sigaction action {}, previous{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &action, &previous), 0);
  interrupted = false;

  auto cluster = discovery::make_cluster(discovery::make_device_id('L'), {"tcp://0.0.0.0:22000/"});
  device = std::make_unique<device_t>(io, cluster, upnp_config(22001), 5000ms, &interrupted);
  // Finds the contact published for the UPnP actor by comparing its custom pointer. Without the
  // null check, a device with no such actor would match a contact whose custom is null.
  auto published = [&]() -> const discovery::coordinator_t::contact_t* {
    for (auto& c : device->coordinator->contacts)
      if (device->upnp() && c.custom == device->upnp())
        return &c;
    return nullptr;
  };
  // Stopping on a device that went down as well makes a failure show at once; the next assertion
  // tells the two apart.
  ASSERT_TRUE(discovery::run_until(io, [&] { return published() != nullptr || device->down(); }))
      << gateway->log();
  ASSERT_TRUE(published()) << gateway->log();
  EXPECT_EQ(published()->uris,
            (std::vector<std::string>{"tcp://0.0.0.0:22000/", "tcp://1.2.3.4:22001/", "tcp://10.250.0.2:22000/"}));

  auto listed = mappings();
  EXPECT_NE(listed.find(fmt::format("TCP 22001->{}:22000", lan_address)), std::string::npos) << listed;
  EXPECT_NE(listed.find("'tallowmere'"), std::string::npos) << listed;
  // Looks at the rules in the gateway's kernel too, not just at the list that miniupnpd reports.
  auto rules = output_of(fmt::format("ip netns exec {} nft list chain inet filter prerouting_miniupnpd",
                                     gateway->igd.name));
  EXPECT_NE(rules.find("dnat ip to 10.250.0.2:22000"), std::string::npos) << rules;

  // The daemon's interrupt: the flag that its network thread polls.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(discovery::run_until(io, [&] { return device->down(); }));
  ::sigaction(SIGINT, &previous, nullptr);

  listed = mappings();
  // The output of a failed upnpc run would lack "22001->" too, so finding the external address
  // proves that the gateway answered.
  EXPECT_NE(listed.find("ExternalIPAddress = 1.2.3.4"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("22001->"), std::string::npos) << listed;
  rules = output_of(fmt::format("ip netns exec {} nft list chain inet filter prerouting_miniupnpd",
                                gateway->igd.name));
  EXPECT_EQ(rules.find("dnat"), std::string::npos) << rules;
}

} // namespace
} // namespace tallowmere::test::gateway
