// The connection initiator over real loopback sockets and TLS: two devices' network sides on
// one event loop, the real resolver, and listeners of the test that hand connections to the
// other side's passive initiators or misbehave on purpose.

#include "net/initiator_actor.h"
#include "net/support/connection_stand_ins.h"
#include "utils/error_code.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace tallowmere::test::conn {
namespace {

using state_t = model::device_state_t;
using role_t = net::initiator_actor_t::role_t;

// Turns the project's error enum into std::error_code, the type root_of() returns, so expected and
// actual codes can be compared directly.
std::error_code own(utils::error_code_t code) { return std::error_code(utils::make_error_code(code)); }

// Reads the innermost error of the shutdown reason, because outer reasons may merely wrap the one
// that started the shutdown. An actor without a reason gives an empty code, so
// EXPECT_FALSE(root_of(...)) means it ended without an error.
std::error_code root_of(const net::initiator_actor_t& actor) {
  auto& reason = actor.get_shutdown_reason();
  return reason ? reason->root()->ec : std::error_code{};
}

/// What a listener of the test does with each connection it accepts.
enum class serve_t {
  handshake, ///< hands it to the side's passive initiators
  hold,      ///< keeps it open and says nothing
  close,     ///< closes it at once
};

// A small server on one loopback address whose accept loop runs on the test's event loop. The
// pending accept handler captures this, so a listener must stay where it was built. As a local of
// a test body it is gone before TearDown() drives the loop again.
struct listener_t {
  // Port 0 lets the system pick a free port, which uri() then reads back. The side is dereferenced
  // in handshake mode alone, so hold and close listeners can leave it null.
  listener_t(boost::asio::io_context& io, const char* address, serve_t mode_, side_t* side_ = nullptr)
      : acceptor{io, tcp::endpoint(boost::asio::ip::make_address(address), 0)}, mode{mode_}, side{side_} {
    accept();
  }
  ~listener_t() { stop(); }

  // Asks the acceptor for the port really bound, so it has to be called before stop(): a closed
  // acceptor has no local endpoint and the call would throw.
  utils::URI uri() const {
    auto ep = acceptor.local_endpoint();
    return conn::uri(fmt::format("tcp://{}:{}/", ep.address().to_string(), ep.port()));
  }
  // The overload taking an error code keeps close() from throwing inside the destructor. Closing
  // ends the pending accept with an error, and clearing the list closes the connections kept in
  // hold mode.
  void stop() {
    boost::system::error_code ec;
    acceptor.close(ec);
    held.clear();
  }

  tcp::acceptor acceptor;
  serve_t mode;
  side_t* side;
  // Owns the connections of hold mode. Dropping an entry closes its descriptor, which the
  // descriptor count at the end of the last test depends on.
  std::vector<tcp::socket> held;
  // Counts successful accepts in each mode, so a test can prove that an address was not dialled at
  // all.
  int accepted = 0;

private:
  // Keeps one accept pending at a time: the handler deals with its connection and then arms the
  // next one. An error, including the one caused by stop(), ends the chain before a member is
  // touched.
  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket sock) {
      if (ec)
        return;
      ++accepted;
      switch (mode) {
      case serve_t::handshake:
        side->peers->accept(std::move(sock));
        // The new passive initiator's first messages wait in the supervisor's queue. This handler
        // belongs to the acceptor and not to the side's strand, so the processing is posted there.
        boost::asio::post(*side->strand, [s = side->sup] { s->do_process(); });
        break;
      case serve_t::hold:
        held.push_back(std::move(sock));
        break;
      case serve_t::close:
        // Nothing takes the socket over, so it is destroyed with the handler's parameter and the
        // connection closes.
        break;
      }
      accept();
    });
  }
};

/// A bound port that listens to nothing: connecting to it is refused.
struct refused_t {
  // The port is bound but listen() is not called, so the system answers a connect with a refusal.
  // The open socket reserves the port for the life of the object, so no other program can be given
  // it in between.
  explicit refused_t(boost::asio::io_context& io, const char* address = "127.0.0.1") : sock{io} {
    sock.open(tcp::v4());
    sock.bind(tcp::endpoint(boost::asio::ip::make_address(address), 0));
  }
  utils::URI uri() const {
    auto ep = sock.local_endpoint();
    return conn::uri(fmt::format("tcp://{}:{}/", ep.address().to_string(), ep.port()));
  }
  tcp::socket sock;
};

// Two network sides that know each other as peers: a dials and b answers. Both are members built
// before the constructor body runs, so each cluster can be given the other's device id there. They
// are destroyed before the io_context they use, because members go in reverse order.
struct Initiator : ::testing::Test {
  explicit Initiator(bool real_resolver = true) : a{io, "alpha", real_resolver} {
    add_peer(*a.cluster, b.me.id);
    add_peer(*b.cluster, a.me.id);
  }
  // A fatal failure here makes the test framework skip the test body, so no test dials from a side
  // that is not up yet.
  void SetUp() override { ASSERT_TRUE(run_until(io, [&] { return a.up() && b.up(); })); }
  // Runs both sides down on the loop and then requires that neither context collected an error.
  // The call to front() belongs to the failure message and is evaluated just when the list is not
  // empty.
  void TearDown() override {
    EXPECT_TRUE(shut_down(io, {&a, &b}));
    EXPECT_TRUE(a.ctx->errors.empty()) << a.ctx->errors.front();
    EXPECT_TRUE(b.ctx->errors.empty()) << b.ctx->errors.front();
  }

  /// Delivers what the test queued from outside a handler.
  void deliver(side_t& side) {
    boost::asio::post(*side.strand, [s = side.sup] { s->do_process(); });
  }
  // Makes an active initiator on side a. The posted processing runs when the loop is next driven,
  // so a caller can still inspect the actor or set up more before anything happens. The returned
  // pointer lets the test read state and shutdown reason after the actor has ended.
  peer_supervisor_t::initiator_ptr_t dial(const model::device_id_t& peer, std::vector<utils::URI> uris) {
    auto actor = a.peers->dial(peer, std::move(uris));
    deliver(a);
    return actor;
  }
  // Returns false when the deadline of run_until() passes first, so callers assert on it before
  // they read the shutdown reason.
  bool wait_down(const peer_supervisor_t::initiator_ptr_t& actor) {
    return run_until(io, [&] { return actor->get_state() == trellis::state_t::shut_down; });
  }

  std::optional<log_capture_t> log{std::in_place}; // first: the actors take their loggers when made
  boost::asio::io_context io;
  side_t a;
  side_t b{io, "beta"};
};

// Exercises order_uris() by itself, without actors or sockets. The helper fills in scheme and text
// alone, so the result can depend on nothing else in the address.
TEST(InitiatorOrder, RelayFirstThenByteOrderOfTheText) {
  auto make = [](std::string proto, std::string full) {
    utils::URI u;
    u.proto = std::move(proto);
    u.full = std::move(full);
    return u;
  };
  struct case_t {
    const char* name;
    std::vector<std::pair<std::string, std::string>> given; // scheme, text
    bool relay_enabled;
    std::vector<std::string> expected;
  };
  // The order is by text within a scheme group, with bytes taken as signed: 0xc3 is -61 and so
  // comes before 'a', which is 97. Comparing with std::string's own operator would put it last,
  // since that treats bytes as unsigned. A proper prefix wins, so port 22 precedes 220. Schemes
  // match by exact case, which is why "TCP" is dropped while "tcp" stays.
  const case_t cases[] = {
      {"relay addresses before every tcp one",
       {{"tcp", "tcp://b:1/"}, {"relay", "relay://r2:1/"}, {"tcp", "tcp://a:1/"}, {"relay", "relay://r1:1/"}},
       true,
       {"relay://r1:1/", "relay://r2:1/", "tcp://a:1/", "tcp://b:1/"}},
      {"relaying disabled drops relay addresses",
       {{"relay", "relay://r:1/"}, {"tcp", "tcp://a:1/"}},
       false,
       {"tcp://a:1/"}},
      {"a proper prefix comes first", {{"tcp", "tcp://1.2.3.4:220"}, {"tcp", "tcp://1.2.3.4:22"}}, true,
       {"tcp://1.2.3.4:22", "tcp://1.2.3.4:220"}},
      {"a byte above 127 sorts before ASCII", {{"tcp", "tcp://a:1/"}, {"tcp", "tcp://\xc3\xa9:1/"}}, true,
       {"tcp://\xc3\xa9:1/", "tcp://a:1/"}},
      {"other schemes are dropped",
       {{"http", "http://a/"}, {"", "//a:1"}, {"TCP", "TCP://a:1/"}, {"tcp", "tcp://a:1/"}},
       true,
       {"tcp://a:1/"}},
      {"nothing kept", {{"relay", "relay://r:1/"}, {"https", "https://a/"}}, false, {}},
  };
  // The capture has to exist before the logger is fetched, for the same reason it is the first
  // member of the fixture.
  log_capture_t log;
  auto logger = utils::get_logger("net.imitator");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::initiator_actor_t::uris_t given;
    for (auto& [proto, full] : c.given)
      given.push_back(make(proto, full));
    std::vector<std::string> got;
    for (auto& u : net::initiator_actor_t::order_uris(given, c.relay_enabled, logger))
      got.push_back(u.full);
    EXPECT_EQ(got, c.expected);
  }
  // The capture spans the whole loop, so these lines may come from whichever case dropped the
  // address.
  EXPECT_TRUE(log.contains("debug init/unknown, relay is not enabled, skipping 'relay://r:1/'"));
  EXPECT_TRUE(log.contains("debug init/unknown, unsupported proto 'http' for the url 'http://a/'"));
  EXPECT_TRUE(log.contains("debug init/unknown, unsupported proto '' for the url '//a:1'"));
}

TEST(InitiatorOrder, ResolveTimeoutIsHalfTheInitTimeout) {
  using d = trellis::duration_t;
  // Halving is integer division, so 3 ticks give 1. The two extreme values come back unchanged
  // instead of being halved, and zero stays zero.
  const std::pair<d, d> cases[] = {
      {d{10'000'000}, d{5'000'000}}, {d{3}, d{1}}, {d::max(), d::max()}, {d::min(), d::min()}, {d{0}, d{0}}};
  for (auto& [init, expected] : cases) {
    SCOPED_TRACE(init.count());
    EXPECT_EQ(net::initiator_actor_t::resolve_timeout(init), expected);
  }
}

TEST_F(Initiator, DialsPastARefusedAddressAndBothSidesReport) {
  refused_t refused{io};                                // "tcp://127.0.0.1:..." sorts first
  listener_t server{io, "127.0.0.2", serve_t::handshake, &b}; // then "tcp://127.0.0.2:..."
  // The addresses are passed in the opposite order to the one expected, so the refusal happens
  // first only if the initiator sorts them itself.
  auto actor = dial(b.me.id, {server.uri(), refused.uri()});
  EXPECT_EQ(actor->get_role(), role_t::active);
  ASSERT_TRUE(run_until(io, [&] { return a.peers->connected.size() == 1 && b.peers->connected.size() == 1; }));
  // An initiator lives for one attempt: after handing the connection over it shuts down, on
  // success too.
  ASSERT_TRUE(wait_down(actor));

  auto& mine = a.peers->connected[0];
  EXPECT_EQ(mine.peer, b.me.id);
  EXPECT_EQ(mine.proto, "tcp");
  EXPECT_EQ(mine.remote, server.acceptor.local_endpoint());
  EXPECT_FALSE(mine.custom);
  auto& theirs = b.peers->connected[0];
  EXPECT_EQ(theirs.peer, a.me.id);
  EXPECT_EQ(theirs.proto, "tcp");
  ASSERT_TRUE(mine.transport && theirs.transport);
  boost::system::error_code ec;
  // What b sees as the remote address must be the local address of a's end of the same connection.
  EXPECT_EQ(theirs.remote.address(), mine.transport->local_address(ec));

  // The reported transports are the verified TLS connection itself.
  std::string out = "over the reported transport", in(64, '\0');
  // Optionals tell a completion with zero bytes apart from no completion. The callbacks write to
  // these locals by reference, so the loop has to run until both are set before the test may
  // leave.
  std::optional<std::size_t> sent, received;
  transport::io_fn_t on_sent = [&](std::size_t n) { sent = n; };
  transport::io_fn_t on_read = [&](std::size_t n) { received = n; };
  transport::error_fn_t on_error = [&](const boost::system::error_code& e) { ADD_FAILURE() << e.message(); };
  transport::error_fn_t on_error2 = on_error;
  mine.transport->async_send(boost::asio::buffer(out), on_sent, on_error);
  theirs.transport->async_recv(boost::asio::buffer(in), on_read, on_error2);
  ASSERT_TRUE(run_until(io, [&] { return sent && received; }));
  EXPECT_EQ(in.substr(0, *received), out);

  // Success adds no further state from the initiator: the device stays at connecting, both in the
  // published updates and in the cluster.
  EXPECT_EQ(a.coordinator->states_of(b.me.id), std::vector<state_t>{state_t::connecting});
  EXPECT_TRUE(b.coordinator->states_of(a.me.id).empty()); // a passive attempt publishes nothing
  EXPECT_EQ(a.cluster->get_devices().by_sha256(b.me.id.get_sha256())->get_state(), state_t::connecting);
  auto active_name = fmt::format("init/active:{}", b.me.id.get_short());
  EXPECT_TRUE(log->contains(fmt::format("debug {}, trying '{}' as active tls", active_name, refused.uri().full)));
  // The refused address leaves a warning in the log even though the attempt as a whole succeeds
  // with the next one.
  EXPECT_TRUE(log->contains(fmt::format("warning {}, on_io_error: Connection refused", active_name)));
  EXPECT_TRUE(log->contains(fmt::format("debug {}, trying '{}' as active tls", active_name, server.uri().full)));
  EXPECT_TRUE(log->contains("trace init/passive:127.0.0.1:"));
  // A reported connection ends the actor without an error as its root.
  EXPECT_FALSE(root_of(*actor));
}

// Three ways to run out of addresses must look alike from outside: refused by the network,
// filtered out by scheme, or an empty list from the start.
TEST_F(Initiator, AttemptsWithoutAWayThroughEndWith42AndOffline) {
  refused_t first{io}, second{io};
  struct case_t {
    const char* name;
    std::vector<utils::URI> uris;
    bool relay_enabled;
  } cases[] = {
      {"every address refused", {first.uri(), second.uri()}, true},
      {"no address kept", {conn::uri("relay://127.0.0.1:1/"), conn::uri("https://127.0.0.1/")}, false},
      {"no address at all", {}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture and states_of() is compared as a whole, so updates left by the
    // case before would break the comparison.
    a.coordinator->model_updates.clear();
    a.peers->relay_enabled = c.relay_enabled;
    auto actor = dial(b.me.id, c.uris);
    ASSERT_TRUE(wait_down(actor));
    EXPECT_EQ(root_of(*actor), own(utils::error_code_t::cannot_connect_to_peer));
    // Connecting is published even when there is no address to try, and offline then takes it
    // back, so a device is not left at connecting after a failure.
    EXPECT_EQ(a.coordinator->states_of(b.me.id), (std::vector<state_t>{state_t::connecting, state_t::offline}));
    EXPECT_EQ(a.cluster->get_devices().by_sha256(b.me.id.get_sha256())->get_state(), state_t::offline);
  }
  EXPECT_TRUE(a.peers->connected.empty());
  EXPECT_TRUE(log->contains("try_next_uri, no way to connect found, shut down"));
}

TEST_F(Initiator, AnotherDevicesCertificateIsRefusedInsideTheHandshake) {
  identity_t expected{"expected"};
  // The dialled id has to be a known peer of a, so that the certificate check is what fails and
  // not the lookup of the device.
  add_peer(*a.cluster, expected.id);
  listener_t server{io, "127.0.0.1", serve_t::handshake, &b};
  listener_t later{io, "127.0.0.2", serve_t::handshake, &b};
  auto actor = dial(expected.id, {server.uri(), later.uri()});
  ASSERT_TRUE(wait_down(actor));
  // The list cannot be empty here, which would satisfy all_of at once: a could refuse b's
  // certificate only after a passive initiator of b had sent it.
  ASSERT_TRUE(run_until(io, [&] {
    return std::all_of(b.peers->initiators.begin(), b.peers->initiators.end(),
                       [](auto& i) { return i->get_state() == trellis::state_t::shut_down; });
  }));
  // The category is compared by its name and the exact TLS error is left open.
  EXPECT_STREQ(root_of(*actor).category().name(), boost::asio::error::get_ssl_category().name());
  EXPECT_EQ(later.accepted, 0); // once a handshake started, the attempt ends with it
  EXPECT_TRUE(a.peers->connected.empty());
  EXPECT_TRUE(b.peers->connected.empty());
  EXPECT_EQ(a.coordinator->states_of(expected.id), (std::vector<state_t>{state_t::connecting, state_t::offline}));
  EXPECT_TRUE(log->contains(fmt::format("unexpected peer device_id. Got: {}, expected: {}", b.me.id.get_short(),
                                        expected.id.get_short())));
  EXPECT_TRUE(log->contains("on_io_error, initiating shutdown..."));
}

/// A certificate and key whose subject has no common name, made with the openssl tool.
struct nameless_t {
  // Each failing step returns early and leaves the pair empty, which the test asserts on before it
  // uses anything else.
  nameless_t() {
    // mkdtemp writes the chosen name over the trailing X characters, so this must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/tallowmere-nocn-XXXXXX";
    if (!::mkdtemp(pattern))
      return;
    dir = pattern;
    auto cert = dir + "/cert.pem", key = dir + "/key.pem";
    // The subject holds an organisation and no CN entry. With -nodes the key is written
    // unencrypted, so the tool does not ask for a passphrase.
    auto command = fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:secp384r1 -nodes "
                               "-subj /O=nameless -days 2 -keyout {} -out {} >/dev/null 2>&1",
                               key, cert);
    if (std::system(command.c_str()) != 0)
      return;
    auto loaded = utils::load_pair(cert.c_str(), key.c_str());
    if (!loaded)
      return;
    pair = std::move(loaded.value());
    id = *model::device_id_t::from_cert(pair->cert_data);
  }
  // An empty name means that no directory was made and there is nothing to remove. The error code
  // overload keeps the destructor from throwing.
  ~nameless_t() {
    std::error_code ec;
    if (!dir.empty())
      std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::optional<utils::key_pair_t> pair;
  model::device_id_t id;
};

TEST_F(Initiator, CertificateWithoutCommonNameIsNeverReported) {
  nameless_t nameless;
  ASSERT_TRUE(nameless.pair) << "cannot make a certificate without common name with the openssl tool";
  struct case_t {
    const char* name;
    bool server_nameless;
  } cases[] = {{"active side gets it", true}, {"passive side gets it", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One side gets the nameless pair and the other its usual one, so it is clear which of them
    // has to refuse.
    a.peers->key_pair = c.server_nameless ? &a.me.pair : &*nameless.pair;
    b.peers->key_pair = c.server_nameless ? &*nameless.pair : &b.me.pair;
    // The dialled id is taken from the certificate the server will present. The device check
    // therefore passes, and the missing common name is left as the reason to refuse.
    auto& expected = c.server_nameless ? nameless.id : b.me.id;
    listener_t server{io, "127.0.0.1", serve_t::handshake, &b};
    // The list of b's initiators grows over both cases. Waiting for it to exceed this count makes
    // sure that back() is the initiator of the current case.
    auto before = b.peers->initiators.size();
    auto actor = dial(expected, {server.uri()});
    ASSERT_TRUE(wait_down(actor));
    ASSERT_TRUE(run_until(io, [&] {
      return b.peers->initiators.size() > before &&
             b.peers->initiators.back()->get_state() == trellis::state_t::shut_down;
    }));
    auto& refusing = c.server_nameless ? *actor : *b.peers->initiators.back();
    EXPECT_EQ(root_of(refusing), own(utils::error_code_t::cannot_get_certificate_name));
    // The check covers the side that refuses. Whether the other end had already finished its own
    // handshake is left open.
    auto& reports = c.server_nameless ? a.peers->connected : b.peers->connected;
    EXPECT_TRUE(reports.empty());
  }
  EXPECT_TRUE(log->contains("on_handshake, can't get certificate name: "));
}

// The listener completes the TCP connection but sends no TLS bytes, so the handshake stays pending
// until something cancels it.
TEST_F(Initiator, ShutdownDuringTheHandshakeCancelsItAndPublishesOffline) {
  listener_t silent{io, "127.0.0.1", serve_t::hold};
  auto actor = dial(b.me.id, {silent.uri()});
  // Waiting for this log line makes the shutdown hit the handshake and not the resolving or
  // connecting before it.
  ASSERT_TRUE(run_until(io, [&] { return log->contains("initializing handshake"); }));
  actor->do_shutdown();
  deliver(a);
  ASSERT_TRUE(wait_down(actor));
  EXPECT_TRUE(a.peers->connected.empty());
  EXPECT_EQ(a.coordinator->states_of(b.me.id), (std::vector<state_t>{state_t::connecting, state_t::offline}));
  // A cancellation the actor caused itself is logged at trace level. The same message as a warning
  // would mean that it was taken for a network failure.
  EXPECT_TRUE(log->contains("trace " + actor->get_identity() + ", on_io_error: Operation canceled"));
  EXPECT_FALSE(log->contains("warning " + actor->get_identity() + ", on_io_error"));
}

TEST_F(Initiator, InitTimeoutEndsAnUnansweredHandshake) {
  listener_t silent{io, "127.0.0.1", serve_t::hold};
  a.peers->connect_timeout = 100ms; // the whole attempt may take 200 ms
  // The time for shutting down is set apart from the short connect time-out, so the attempt
  // expires quickly while the actor still has time to clean up.
  a.peers->shutdown_timeout = 5s;
  auto actor = dial(b.me.id, {silent.uri()});
  ASSERT_TRUE(wait_down(actor));
  EXPECT_EQ(root_of(*actor), trellis::make_error_code(trellis::error_code_t::request_timeout));
  EXPECT_TRUE(a.peers->connected.empty());
  EXPECT_EQ(a.coordinator->states_of(b.me.id), (std::vector<state_t>{state_t::connecting, state_t::offline}));
}

TEST_F(Initiator, PassiveSocketWithoutPeerEndsWithoutReport) {
  // An open but unconnected socket has no remote endpoint. Asking for one fails with
  // not_connected, which becomes the shutdown reason and leaves "unknown" in the identity.
  tcp::socket never_connected{io};
  never_connected.open(tcp::v4());
  auto actor = b.peers->accept(std::move(never_connected));
  deliver(b);
  ASSERT_TRUE(wait_down(actor));
  EXPECT_EQ(actor->get_role(), role_t::passive);
  EXPECT_EQ(actor->get_identity(), "init/passive:unknown");
  EXPECT_EQ(root_of(*actor), std::error_code(boost::system::error_code(boost::asio::error::not_connected)));
  EXPECT_TRUE(b.peers->connected.empty());
  EXPECT_TRUE(b.coordinator->model_updates.empty());
}

TEST_F(Initiator, MissingKeyPairIsRefusedBeforeAnyConnection) {
  listener_t server{io, "127.0.0.1", serve_t::handshake, &b};
  a.peers->key_pair = nullptr; // a client without a key pair would check no device id
  auto actor = dial(b.me.id, {server.uri()});
  ASSERT_TRUE(wait_down(actor));
  EXPECT_EQ(root_of(*actor), trellis::make_error_code(trellis::error_code_t::actor_misconfigured));
  EXPECT_EQ(server.accepted, 0);
  // The refusal comes before connecting is published, so there is no offline to follow it either.
  EXPECT_TRUE(a.coordinator->states_of(b.me.id).empty());
}

/// Registered as "net::resolver": keeps every request unanswered and answers a cancellation.
class silent_resolver_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  // Acts once a plugin is activated: the registry plugin makes the actor findable under the name,
  // and the starter plugin subscribes its two handlers.
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (!plugin.activated())
      return;
    if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
      static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name("net::resolver", address);
    } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
      auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
      starter.subscribe_actor(&silent_resolver_t::on_request);
      starter.subscribe_actor(&silent_resolver_t::on_cancel);
    }
  }
  // Keeping the request makes it possible for on_cancel() to answer it later.
  void on_request(net::message::resolve_request_t& request) noexcept { kept.emplace_back(&request); }
  // Looks for the kept request with the same id from the same actor, since an id by itself need
  // not be unique among requesters. The counter also rises for a cancellation that matches
  // nothing, so the test can see surplus ones.
  void on_cancel(net::message::resolve_cancel_t& message) noexcept {
    ++cancelled;
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if ((*it)->payload.id == message.payload.id && (*it)->payload.origin == message.payload.source) {
        // The reply has to come before the erase, because it still reads the kept request. The
        // erase invalidates the iterator, hence the return right after it.
        reply_with_error(**it, make_error(trellis::make_error_code(trellis::error_code_t::request_cancelled)));
        kept.erase(it);
        return;
      }
  }
  std::vector<trellis::request_ptr_t<net::payload::address_request_ptr_t>> kept;
  int cancelled = 0;
};

// Leaves the real resolver out, so that the name "net::resolver" is free for the silent one.
struct InitiatorWithSilentResolver : Initiator {
  InitiatorWithSilentResolver() : Initiator(false) {}
};

TEST_F(InitiatorWithSilentResolver, ShutdownWhileResolvingDoesNotWaitForTheResolver) {
  auto silent = a.sup->create_actor<silent_resolver_t>().timeout(15s).finish();
  deliver(a);
  ASSERT_TRUE(run_until(io, [&] { return silent->get_state() == trellis::state_t::operational; }));
  a.peers->connect_timeout = 600s; // the request's own time-out would come after the test's deadline
  auto actor = dial(b.me.id, {conn::uri("tcp://127.0.0.1:9/")});
  // Even a numeric address goes through the resolver. Once the request is kept, the initiator is
  // known to be waiting for its answer.
  ASSERT_TRUE(run_until(io, [&] { return silent->kept.size() == 1; }));
  actor->do_shutdown();
  deliver(a);
  ASSERT_TRUE(wait_down(actor));
  // Exactly one cancellation is sent, and its reply lets the initiator finish.
  EXPECT_EQ(silent->cancelled, 1);
  EXPECT_TRUE(silent->kept.empty());
  EXPECT_EQ(a.coordinator->states_of(b.me.id), (std::vector<state_t>{state_t::connecting, state_t::offline}));
}

TEST_F(Initiator, ThousandFailedAttemptsLeaveNoDescriptorBehind) {
#if defined(TALLOWMERE_SANITIZED)
  constexpr int per_kind = 40;
#else
  constexpr int per_kind = 200; // 1000 attempts in all
#endif
  // The totals must be multiples of this: 200 makes 10 rounds and 40 makes 2. A total of 50 would
  // run 60 attempts and fail the count at the end.
  constexpr int batch = 20;
  identity_t stranger{"stranger"};
  add_peer(*a.cluster, stranger.id);
  refused_t refused{io};
  listener_t closing{io, "127.0.0.1", serve_t::close};
  listener_t silent{io, "127.0.0.1", serve_t::hold};
  listener_t waiting{io, "127.0.0.1", serve_t::hold}; // connections of the shutdown kind only
  listener_t server{io, "127.0.0.1", serve_t::handshake, &b};
  struct kind_t {
    const char* name;
    utils::URI target;
    model::device_id_t peer;
    trellis::duration_t connect_timeout;
    bool shutdown;
  } kinds[] = {
      {"refused", refused.uri(), b.me.id, 5s, false},
      {"closed before the handshake", closing.uri(), b.me.id, 5s, false},
      {"another device's certificate", server.uri(), stranger.id, 5s, false},
      {"time-out", silent.uri(), b.me.id, 40ms, false},
      {"shutdown", waiting.uri(), b.me.id, 5s, true},
  };
  int attempts = 0;
  // Runs a number of attempts of one kind at the same time, waits until both sides have ended
  // them, and then releases whatever could still hold a descriptor. An early return leaves the
  // counter of attempts behind, which the final check reports.
  auto attempt = [&](const kind_t& kind, int count) {
    a.peers->connect_timeout = kind.connect_timeout;
    a.peers->shutdown_timeout = 5s; // a short attempt, but time enough to end it on a slow machine
    std::vector<peer_supervisor_t::initiator_ptr_t> actors;
    // The counter of the listener keeps growing over the rounds, so the wait below is relative to
    // this value: from 21 accepted with 20 more dialled it waits for 41.
    auto accepted = waiting.accepted;
    for (int i = 0; i < count; ++i)
      actors.push_back(a.peers->dial(kind.peer, {kind.target}));
    deliver(a);
    if (kind.shutdown) {
      // The shutdown is asked for once the connections are accepted, so it meets attempts that own
      // an open socket. A failed assertion here leaves the lambda, not the test.
      ASSERT_TRUE(run_until(io, [&] { return waiting.accepted >= accepted + count; }));
      for (auto& actor : actors)
        actor->do_shutdown();
      deliver(a);
    }
    auto all_down = [](auto& list) {
      return std::all_of(list.begin(), list.end(),
                         [](auto& i) { return i->get_state() == trellis::state_t::shut_down; });
    };
    // On a time-out the first stuck actor is named together with its resource counters, which show
    // what it is still waiting for.
    if (!run_until(io, [&] { return all_down(actors) && all_down(b.peers->initiators); })) {
      for (auto& actor : actors)
        if (actor->get_state() != trellis::state_t::shut_down) {
          std::string held;
          for (auto c : actor->get_resources()->counters)
            held += " " + std::to_string(c);
          ADD_FAILURE() << actor->get_identity() << " did not end; slots held:" << held;
          break;
        }
      return;
    }
    for (auto& actor : actors) // a shutdown asked for has no error of its own
      EXPECT_TRUE(kind.shutdown || root_of(*actor)) << kind.name;
    attempts += count;
    // The held sockets are the test's own descriptors and would otherwise be counted as leaked.
    // The actor lists are emptied for the same reason, as an actor may own its socket until it is
    // destroyed.
    silent.held.clear();
    waiting.held.clear();
    a.peers->initiators.clear();
    b.peers->initiators.clear();
    a.coordinator->model_updates.clear();
  };
  for (auto& kind : kinds) { // whatever is made once and kept is made now
    SCOPED_TRACE(kind.name);
    attempt(kind, 1);
  }
  auto before = open_descriptors();
  for (auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (int done = 0; done < per_kind; done += batch)
      attempt(kind, batch);
  }
  EXPECT_TRUE(a.peers->connected.empty());
  EXPECT_TRUE(b.peers->connected.empty());
  // Five kinds with one warm-up attempt each: 5 * 201 = 1005 in the full run and 5 * 41 = 205 in
  // the reduced one.
  EXPECT_EQ(attempts, 5 * (per_kind + 1));
  EXPECT_EQ(open_descriptors(), before);
}

} // namespace
} // namespace tallowmere::test::conn
