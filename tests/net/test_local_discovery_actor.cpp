// Local discovery on real sockets inside two network namespaces that each test makes and joins
// by a veth pair (each end with an address and a default route). The test thread enters the
// first namespace for the whole test, so the actor under test and everything it broadcasts
// stay there; sockets of the second namespace are made inside a scoped entry. Nothing is ever
// broadcast from the host's own namespace.

#include "net/local_discovery_actor.h"
#include "net/support/connection_stand_ins.h"
#include "net/support/discovery.h"
#include "net/support/netns.h"
#include "proto/bep.pb.h"
#include "proto/local_announce.h"
#include "utils/log.h"

#include "trellis/asio/supervisor_asio.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tallowmere::test::discovery {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

// The failed-send test spells this number out again in its nft rule, so a change here must be made
// there as well.
constexpr std::uint16_t port = 21027;
// Several tests write both addresses out in their URIs and expected results, so the constants
// can't be changed on their own.
constexpr const char* address_a = "10.77.0.1";
constexpr const char* address_b = "10.77.0.2";

using netns::enter_t;

/// A test's own UDP socket: records every datagram it receives and sends what it is told.
struct udp_peer_t {
  // The receive time is kept so that a test can measure the spacing of announces, and the sender
  // so that it can check where they came from.
  struct datagram_t {
    std::string bytes;
    udp::endpoint from;
    std::chrono::steady_clock::time_point at;
  };
  /// Bound to `bind_port` on every address (0: any port), with broadcasts allowed.
  udp_peer_t(asio::io_context& io, std::uint16_t bind_port) : sock{io, udp::v4()} {
    sock.set_option(udp::socket::broadcast(true));
    // This overload throws when the port is taken. The constructor opens the socket but doesn't
    // bind it, so this must come before the first receive.
    sock.bind(udp::endpoint(udp::v4(), bind_port));
    receive();
  }
  // One receive is pending at a time, because `buffer` and `from` are shared by all of them; each
  // success arms the next. The handler holds a bare `this`, so the object must stay where it is
  // while a receive is pending.
  void receive() {
    sock.async_receive_from(asio::buffer(buffer), from, [this](const boost::system::error_code& ec, std::size_t n) {
      // Closing the socket ends a pending receive with an error. The handler may then run after
      // the peer is gone, so it returns here before using a member.
      if (ec)
        return;
      // The bytes and the sender are copied out before the next receive is armed, which may
      // overwrite both.
      received.push_back({std::string(buffer.data(), n), from, std::chrono::steady_clock::now()});
      receive();
    });
  }
  // Sends synchronously, from the bound port to the discovery port of `host`, which must be a
  // numeric address. A refused send fails the test but doesn't stop it.
  void send(const std::string& bytes, const char* host) {
    boost::system::error_code ec;
    sock.send_to(asio::buffer(bytes), udp::endpoint(asio::ip::make_address(host), port), 0, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  ~udp_peer_t() {
    boost::system::error_code ec;
    // The overload with an error code keeps the destructor from throwing.
    sock.close(ec);
  }
  udp::socket sock;
  // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so no datagram is cut short and
  // the sizes the tests compare are the real ones.
  std::array<char, 65536> buffer{};
  udp::endpoint from;
  std::vector<datagram_t> received;
};

// Builds a datagram as a device would send it: four magic bytes, then the serialized announce. The
// addresses go in as given, without a check, so tests can also build announces that must be
// dropped.
std::string packet(const model::device_id_t& id, const std::vector<std::string>& addresses) {
  proto::Announce announce;
  announce.set_id(std::string(id.get_sha256()));
  for (auto& a : addresses)
    announce.add_addresses(a);
  fmt::memory_buffer out;
  auto n = proto::write_local_announce(out, announce);
  return std::string(out.data(), n);
}

/// One device's network thread: registry, coordinator stand-in and local discovery (spawned,
/// restarting after a failure), on the test's event loop.
struct daemon_t {
  // The order matters: the supervisor makes the coordinator, the builder lambda reads the
  // coordinator's cluster, and the supervisor starts last, when everything is in place.
  daemon_t(asio::io_context& io, const model::device_id_t& id, const std::vector<std::string>& uris,
           const std::vector<model::device_id_t>& peers, std::uint32_t frequency)
      : strand{std::make_shared<trellis::asio::strand_t>(io.get_executor())},
        ctx{new trellis::asio::system_context_asio_t(io)} {
    sup = ctx->create_supervisor<trellis::asio::supervisor_asio_t>()
              .timeout(5s)
              .strand(strand)
              .create_registry()
              .finish();
    coordinator = sup->create_actor<coordinator_t>().timeout(5s).cluster(make_cluster(id, uris, peers)).finish();
    // The lambda holds `this` and may be called again for each restart, so a daemon must not move
    // once made; the fixture keeps each one behind a unique_ptr.
    spawn_restarting(
        *sup, instances,
        [this, frequency](auto&& builder) {
          return std::move(builder).timeout(4500ms).port(port).frequency(frequency).cluster(coordinator->cluster);
        },
        300ms);
    sup->start();
  }
  // Looks at the newest instance only, since earlier ones may have failed and shut down. False as
  // long as nothing has been spawned.
  bool operational() const {
    return !instances.empty() && instances.back()->get_state() == trellis::state_t::operational;
  }

  // Members are destroyed in reverse order, so the references to the actors go first, then those
  // to the supervisor, the context and the strand.
  trellis::asio::strand_ptr_t strand;
  boost::intrusive_ptr<trellis::asio::system_context_asio_t> ctx;
  boost::intrusive_ptr<trellis::asio::supervisor_asio_t> sup;
  boost::intrusive_ptr<coordinator_t> coordinator;
  // One entry per spawn, with finished instances kept. A size of 1 therefore shows that no restart
  // took place, and the shutdown reasons of failed instances can still be read.
  std::vector<boost::intrusive_ptr<net::local_discovery_actor_t>> instances;
};

// A test makes its listening peers first, then its daemons, and drives both by running `io` on the
// test thread; nothing progresses outside `run_until` and `run_for`. A socket belongs to the
// namespace its thread is in when it is created, so leaving a namespace later doesn't move it.
struct local_fixture_t : ::testing::Test {
  void SetUp() override {
    if (std::getenv("NET_TEST_TRACE"))
      utils::init_default_logger("trace");
    // A fatal failure here makes the test framework skip the test body, though TearDown still
    // runs; with no daemons or peers made, its loops have nothing to do.
    ASSERT_TRUE(netns.ok) << "cannot make the network namespaces (needs root and iproute2)";
    in_a = std::make_unique<enter_t>(netns.fds[0]);
    ASSERT_TRUE(in_a->ok) << "cannot enter the test's network namespace";
  }
  // All daemons are told to stop before any is waited for, so they wind down together. Only then
  // do the sockets, the daemons and the namespace entry go, in that order.
  void TearDown() override {
    for (auto& d : daemons)
      if (d->sup->get_state() != trellis::state_t::shut_down)
        d->sup->shutdown();
    for (auto& d : daemons)
      EXPECT_TRUE(run_until([&] { return d->sup->get_state() == trellis::state_t::shut_down; }));
    peers.clear();
    // An io_context that has stopped or run out of work returns at once from every run until it is
    // restarted. The short run lets the handlers of the sockets just closed finish.
    io.restart();
    io.run_for(20ms);
    daemons.clear();
    in_a.reset();
  }

  /// A daemon in the namespace the thread is in at the call, operational when it returns.
  daemon_t& start(const model::device_id_t& id, const std::vector<std::string>& uris,
                  const std::vector<model::device_id_t>& known = {}, std::uint32_t frequency = 60000) {
    // The reference is to the daemon on the heap, not to the vector's slot, so it stays valid when
    // later daemons make the vector grow.
    auto& d = *daemons.emplace_back(std::make_unique<daemon_t>(io, id, uris, known, frequency));
    // Waiting here, and not in the caller, keeps the thread in the caller's namespace while the
    // actor sets up its socket. The check is non-fatal because a function returning a value can't
    // use ASSERT.
    EXPECT_TRUE(run_until([&] { return d.operational(); }));
    return d;
  }
  /// A socket of namespace "b" bound to the discovery port.
  udp_peer_t& peer_in_b() {
    // Left again on return; the socket made meanwhile stays in the second namespace.
    enter_t in_b(netns.fds[1]);
    EXPECT_TRUE(in_b.ok);
    return *peers.emplace_back(std::make_unique<udp_peer_t>(io, port));
  }
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s) {
    return discovery::run_until(io, done, deadline);
  }
  // Keeps the loop running for the whole period. The deadline lies one second beyond it, so the
  // condition ends the wait and not the deadline.
  void run_for(std::chrono::milliseconds period) {
    auto end = std::chrono::steady_clock::now() + period;
    run_until([&] { return std::chrono::steady_clock::now() > end; }, period + 1s);
  }

  // Declaration order matters here: `io` comes before the daemons and peers, so it outlives them
  // even when TearDown hasn't emptied the vectors.
  netns::pair_t netns{"tmld", address_a, address_b};
  std::unique_ptr<enter_t> in_a;
  asio::io_context io;
  std::vector<std::unique_ptr<daemon_t>> daemons;
  std::vector<std::unique_ptr<udp_peer_t>> peers;
  model::device_id_t id_a = make_device_id('A');
  model::device_id_t id_b = make_device_id('B');
};

using LocalDiscovery = local_fixture_t;

TEST_F(LocalDiscovery, TwoDevicesLearnEachOthersAddressesAndIgnoreTheirOwn) {
  // Of the three URIs, the other side should keep two: the first with its host replaced by the
  // sender's, the second as it is. The third names a host that isn't the sender and is dropped.
  auto& a = start(id_a, {"tcp://0.0.0.0:22000/", "tcp://10.77.0.1:22001/", "tcp://192.0.2.50:22000/"}, {id_b}, 200);
  daemon_t* b = nullptr;
  {
    enter_t in_b(netns.fds[1]);
    ASSERT_TRUE(in_b.ok);
    // Started inside the scope, so that this daemon's socket belongs to the second namespace.
    b = &start(id_b, {"tcp://[::]:22000/"}, {id_a}, 200);
  }
  // Several rounds: each device also receives its own broadcasts all along.
  ASSERT_TRUE(run_until([&] { return a.coordinator->contacts.size() >= 3 && b->coordinator->contacts.size() >= 3; }));
  for (auto& c : a.coordinator->contacts) {
    // Each device hears its own broadcasts too, so one entry with its own id would mean that it
    // had taken itself for a peer.
    EXPECT_EQ(c.device, id_b);
    // An unspecified IPv6 host is also replaced by the sender's IPv4 address, because that is
    // where the packet came from.
    EXPECT_EQ(c.uris, std::vector<std::string>{"tcp://10.77.0.2:22000/"});
    EXPECT_EQ(c.custom, a.instances.back().get());
  }
  for (auto& c : b->coordinator->contacts) {
    EXPECT_EQ(c.device, id_a);
    // The unspecified host is the sender; the host that is not the sender's is gone.
    EXPECT_EQ(c.uris, (std::vector<std::string>{"tcp://10.77.0.1:22000/", "tcp://10.77.0.1:22001/"}));
  }
  // Where the peer supervisor takes over: each knows where to dial the other.
  auto peer_of_a = a.coordinator->cluster->get_devices().by_sha256(id_b.get_sha256());
  ASSERT_TRUE(peer_of_a);
  EXPECT_EQ(texts_of(peer_of_a->get_uris()), std::vector<std::string>{"tcp://10.77.0.2:22000/"});
  auto peer_of_b = b->coordinator->cluster->get_devices().by_sha256(id_a.get_sha256());
  ASSERT_TRUE(peer_of_b);
  EXPECT_EQ(peer_of_b->get_uris().size(), 2u);
  EXPECT_EQ(a.instances.size(), 1u);
  EXPECT_EQ(b->instances.size(), 1u);
}

TEST_F(LocalDiscovery, AnnouncesAtStartAndOncePerInterval) {
  // The listener must exist before the daemon, or the announce sent at start would be lost.
  auto& listener = peer_in_b();
  const std::vector<std::string> uris = {"tcp://10.77.0.1:22000/", "tcp://0.0.0.0:22001/"};
  auto& slow = start(id_a, uris, {}, 60000);
  ASSERT_TRUE(run_until([&] { return listener.received.size() == 1; })) << "the first announce goes out at start";
  auto& first = listener.received[0];
  EXPECT_EQ(first.from.address().to_string(), address_a);
  auto parsed = proto::read_local_announce(first.bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  auto& announce = *parsed.value();
  EXPECT_EQ(announce.id(), id_a.get_sha256());
  // The unspecified host is sent unchanged; replacing it is left to the receiver, which knows the
  // packet's source.
  EXPECT_EQ(std::vector<std::string>(announce.addresses().begin(), announce.addresses().end()), uris);
  EXPECT_EQ(announce.instance_id(), 0);
  run_for(1s);
  EXPECT_EQ(listener.received.size(), 1u) << "the next one waits for the interval";

  // The first daemon has to be down before the second starts, as both use the same port in the
  // same namespace.
  slow.sup->shutdown();
  ASSERT_TRUE(run_until([&] { return slow.sup->get_state() == trellis::state_t::shut_down; }));
  listener.received.clear();
  start(id_a, uris, {}, 200);
  ASSERT_TRUE(run_until([&] { return listener.received.size() >= 4; }));
  // Four announces span three intervals, 600 ms at 200 ms each. The bound of 400 ms leaves room
  // for uneven timing but still catches announces sent in a burst.
  EXPECT_GE(listener.received[3].at - listener.received[0].at, 400ms);
}

TEST_F(LocalDiscovery, DeviceWithoutAddressesSendsNothingUntilTheNextTickAfterItGetsOne) {
  auto& listener = peer_in_b();
  auto& a = start(id_a, {}, {}, 200);
  // Room for about five ticks of 200 ms, all of which must stay silent.
  run_for(1s);
  EXPECT_TRUE(listener.received.empty());
  // The URIs are changed directly on the device and no message is sent to the actor, so the
  // announce that follows shows that a tick reads the current list.
  a.coordinator->cluster->get_device()->assign_uris(make_uris({"tcp://0.0.0.0:22000/"}));
  ASSERT_TRUE(run_until([&] { return !listener.received.empty(); }));
  EXPECT_EQ(a.instances.size(), 1u) << "the timer kept running";
}

TEST_F(LocalDiscovery, KeepsOnlyAddressesDialledAtTheSenderAndDropsEveryBadPacket) {
  auto& a = start(id_a, {"tcp://10.77.0.1:22000/"});
  auto& sender = peer_in_b();
  auto id_m = make_device_id('M');

  // The largest accepted datagram: a valid announce of exactly the limit. One byte more of a
  // further valid field makes it too large, even though its first 1500 bytes still parse.
  auto sized = [&](std::size_t size) {
    std::string filler;
    std::string bytes;
    // The filler grows by one character per round until the packet reaches the limit. It isn't a
    // URI, so the receiver drops it and keeps the one good address.
    do {
      filler.push_back('x');
      bytes = packet(id_m, {"tcp://0.0.0.0:22000/", filler});
    } while (bytes.size() < net::local_discovery_actor_t::max_packet_size);
    EXPECT_EQ(bytes.size(), net::local_discovery_actor_t::max_packet_size);
    if (size > bytes.size()) {
      proto::Announce more;
      // The two bytes taken off are the field's tag and its length, which fits one byte below 128.
      // For 100 bytes extra: 98 characters plus 2.
      more.add_addresses(std::string(size - bytes.size() - 2, 'y'));
      bytes += more.SerializeAsString();
    }
    EXPECT_EQ(bytes.size(), size);
    return bytes;
  };
  std::string magic = "\x2e\xa7\xd9\x0b";

  // In the mixed case, the first address is kept, the second is another host, the third gets the
  // sender's host, and the fourth has no port and a scheme without a default one: two of four
  // remain.
  struct case_t {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected; // empty: dropped
  } cases[] = {
      {"unspecified IPv4 host", packet(id_m, {"tcp://0.0.0.0:22000/"}), {"tcp://10.77.0.2:22000/"}},
      {"unspecified IPv6 host", packet(id_m, {"tcp://[::]:22000/"}), {"tcp://10.77.0.2:22000/"}},
      {"the sender's own address", packet(id_m, {"tcp://10.77.0.2:22001/"}), {"tcp://10.77.0.2:22001/"}},
      {"scheme default port", packet(id_m, {"https://0.0.0.0/x"}), {"https://10.77.0.2:443/x"}},
      {"mixed",
       packet(id_m, {"tcp://10.77.0.2:22001/", "tcp://192.0.2.1:22000/", "tcp://0.0.0.0:22002/", "tcp://10.77.0.2/"}),
       {"tcp://10.77.0.2:22001/", "tcp://10.77.0.2:22002/"}},
      {"exactly the packet limit", sized(net::local_discovery_actor_t::max_packet_size), {"tcp://10.77.0.2:22000/"}},
      {"another host", packet(id_m, {"tcp://192.0.2.66:22000/"}), {}},
      {"a host name", packet(id_m, {"tcp://attacker.example:22000/"}), {}},
      {"no port", packet(id_m, {"tcp://0.0.0.0/"}), {}},
      {"no URI", packet(id_m, {"::not a uri::"}), {}},
      {"no address", packet(id_m, {}), {}},
      {"short", magic.substr(0, 3), {}},
      {"magic alone", magic, {}},
      {"wrong magic", "\xde\xad\xbe\xef" + packet(id_m, {"tcp://0.0.0.0:22000/"}).substr(4), {}},
      {"malformed body", magic + "\xff\xff\xff\xff\xff", {}},
      {"id not a digest", magic + [] {
         proto::Announce announce;
         // One byte short of the 32 of a SHA-256 digest.
         announce.set_id(std::string(31, 'M'));
         announce.add_addresses("tcp://0.0.0.0:22000/");
         return announce.SerializeAsString();
       }(), {}},
      {"this device's own id", packet(id_a, {"tcp://0.0.0.0:22000/"}), {}},
      {"larger than a packet", sized(net::local_discovery_actor_t::max_packet_size + 100), {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Also the index at which this case's own contact will appear, if it has one.
    auto before = a.coordinator->contacts.size();
    sender.send(c.bytes, address_a);
    // A good packet behind it: once its diff is in, the case's packet has been read.
    auto marker = fmt::format("tcp://0.0.0.0:{}/", 30000 + i);
    // Both packets leave the same socket for the same destination, so the marker is read second.
    // Its port differs per case (30000, 30001 and so on), which ties it to this round.
    sender.send(packet(make_device_id('Z'), {marker}), address_a);
    ASSERT_TRUE(run_until([&] {
      auto& contacts = a.coordinator->contacts;
      return contacts.size() > before && contacts.back().device == make_device_id('Z');
    }));
    auto& contacts = a.coordinator->contacts;
    // A dropped packet leaves only the marker's contact, a good one adds its own before it.
    ASSERT_EQ(contacts.size(), before + (c.expected.empty() ? 1 : 2));
    if (!c.expected.empty()) {
      EXPECT_EQ(contacts[before].device, id_m);
      EXPECT_EQ(contacts[before].uris, c.expected);
    }
    EXPECT_EQ(contacts.back().uris, std::vector<std::string>{fmt::format("tcp://10.77.0.2:{}/", 30000 + i)});
  }
  // None of the bad packets may have cost a restart.
  EXPECT_EQ(a.instances.size(), 1u);
  EXPECT_EQ(a.instances.back()->get_state(), trellis::state_t::operational);
}

TEST_F(LocalDiscovery, AnnounceOfManyAddressesKeepsWithinOnePacket) {
  auto& listener = peer_in_b();
  std::vector<std::string> uris;
  // Each address has 22 characters and takes 24 bytes with its tag and length, so 200 of them need
  // 4,800 bytes, far more than the packet can hold.
  for (int i = 0; i < 200; ++i)
    uris.push_back(fmt::format("tcp://10.77.0.1:{}/", 20000 + i));
  start(id_a, uris);
  ASSERT_TRUE(run_until([&] { return !listener.received.empty(); }));
  auto& bytes = listener.received[0].bytes;
  EXPECT_LE(bytes.size(), net::local_discovery_actor_t::max_packet_size);
  auto parsed = proto::read_local_announce(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  auto& addresses = parsed.value()->addresses();
  ASSERT_GT(addresses.size(), 10);
  ASSERT_LT(addresses.size(), 200);
  // The first ones, in the device's order.
  EXPECT_EQ(std::vector<std::string>(addresses.begin(), addresses.end()),
            std::vector<std::string>(uris.begin(), uris.begin() + addresses.size()));
  // One more would not have fit.
  proto::Announce more = *parsed.value();
  // The first address left out; the check above that fewer than 200 were sent keeps this index in
  // range.
  more.add_addresses(uris[static_cast<std::size_t>(addresses.size())]);
  // The 4 is for the magic, which isn't part of the message's own size.
  EXPECT_GT(4 + more.ByteSizeLong(), net::local_discovery_actor_t::max_packet_size);
}

TEST_F(LocalDiscovery, PortInUseEndsTheActorWithoutSocketWorkAndTheSpawnerRetries) {
  auto& listener = peer_in_b();
  // The thread is in the first namespace here, so this takes the very port the actor needs. The
  // listener has the same number in the other namespace and doesn't conflict.
  auto taken = std::make_unique<udp_peer_t>(io, port);
  // Built by hand because `start` would wait for the daemon to become operational, which can't
  // happen while the port is taken.
  auto& a = *daemons.emplace_back(std::make_unique<daemon_t>(io, id_a, std::vector<std::string>{"tcp://0.0.0.0:1/"},
                                                             std::vector<model::device_id_t>{}, 60000));
  ASSERT_TRUE(run_until([&] { return a.instances.size() >= 3; })) << "restarted after each failure";
  // Converted to the standard error code type, so it can be compared with the codes in the
  // shutdown reasons.
  auto in_use = std::error_code(make_error_code(asio::error::address_in_use));
  // The newest instance is left out, as it may still be starting.
  for (std::size_t i = 0; i + 1 < a.instances.size(); ++i) {
    SCOPED_TRACE(i);
    auto& actor = *a.instances[i];
    ASSERT_EQ(actor.get_state(), trellis::state_t::shut_down);
    bool found = false;
    // The socket error may lie below a more general one, so the whole chain of causes is searched.
    for (auto e = actor.get_shutdown_reason(); e; e = e->next)
      found = found || e->ec == in_use;
    EXPECT_TRUE(found) << actor.get_shutdown_reason()->message();
  }
  EXPECT_TRUE(listener.received.empty()) << "an actor whose set-up failed announced";

  // Closes the socket and frees the port, so a later restart can succeed.
  taken.reset();
  ASSERT_TRUE(run_until([&] { return a.operational(); }));
  ASSERT_TRUE(run_until([&] { return !listener.received.empty(); }));
  auto count = a.instances.size();
  run_for(500ms);
  EXPECT_EQ(a.instances.size(), count) << "a working instance stays";
}

TEST_F(LocalDiscovery, AFailedSendLosesOneAnnounceAndTheNextGoesOutOnSchedule) {
  auto& listener = peer_in_b();
  conn::log_capture_t log;
  auto& a = start(id_a, {"tcp://10.77.0.1:22000/"}, {}, 200);
  ASSERT_TRUE(run_until([&] { return !listener.received.empty(); }));
  const std::string link = netns.a.name;
  struct case_t {
    const char* name;
    std::string fail;  ///< run in the actor's namespace
    // Taking the link down also removes its routes, and bringing it up doesn't restore the default
    // one, so the first case adds it again.
    std::string mend;
  } cases[] = {
      {"no route while the interface is down", fmt::format("ip link set {} down", link),
       fmt::format("ip link set {0} up && ip route add default dev {0}", link)},
      {"a firewall refusing the broadcast",
       "nft 'add table ip tmld; add chain ip tmld out { type filter hook output priority 0 ; policy accept ; } ; "
       "add rule ip tmld out udp dport 21027 drop'",
       "nft 'delete table ip tmld'"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures are counted from here, so those of the previous case don't help this one pass.
    auto failed = log.count("on_write_error");
    ASSERT_TRUE(netns.a.exec(c.fail));
    // Two failed sends: the second one is the next announce, from the same actor.
    ASSERT_TRUE(run_until([&] { return log.count("on_write_error") >= failed + 2; }));
    EXPECT_EQ(a.instances.size(), 1u) << "the actor ended on a send the network refused";
    EXPECT_EQ(a.instances.back()->get_state(), trellis::state_t::operational);
    ASSERT_TRUE(netns.a.exec(c.mend));
    // Read after the mend, so only a datagram that arrives from now on counts as resumed
    // announcing.
    auto heard = listener.received.size();
    ASSERT_TRUE(run_until([&] { return listener.received.size() > heard; })) << "announcing resumed";
    EXPECT_EQ(a.instances.size(), 1u);
  }
}

} // namespace
} // namespace tallowmere::test::discovery
