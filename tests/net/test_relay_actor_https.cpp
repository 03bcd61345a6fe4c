// The relay actor against the test relay and a local HTTPS list server, over real sockets: one
// device keeps itself reachable through the relay, another dials its "relay://" address, and
// the two end up with a relayed TLS session. The relay and the list server misbehave on
// purpose in the failure cases. Time is real here; every wait has a generous deadline.

#include "net/http_actor.h"
#include "net/relay_actor.h"
#include "net/support/discovery.h"
#include "net/support/http_server.h"
#include "net/support/relayed_pair.h"
#include "proto/relay_support.h"
#include "utils/error_code.h"

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tallowmere::test::conn {
namespace {

using relay::relay_server_t;
using relay_ptr_t = boost::intrusive_ptr<net::relay_actor_t>;
namespace codec = proto::relay;

// Turns a project code into a std::error_code, the type code_of returns, so the two compare
// directly, category included.
std::error_code own(utils::error_code_t code) { return std::error_code(utils::make_error_code(code)); }

/// The actor's own reason; the supervisor's shutdown request wraps it.
std::error_code code_of(const trellis::actor_base_t& actor) {
  // Looks one level down, since the top reason is the supervisor's wrapper. An actor without a
  // reason, or with a reason that has no cause below it, gives the empty code, which tests as
  // false; the ordinary shutdown relies on that.
  auto& reason = actor.get_shutdown_reason();
  return reason && reason->next ? reason->next->ec : std::error_code{};
}

// The wire form of a message, for a script that makes the relay send raw bytes.
std::string bytes_of(const codec::message_t& message) {
  std::string out;
  codec::write_message(message, out);
  return out;
}

// The address device a has before the relay actor starts. It has to survive the withdrawal of the
// relay URI, so exactly one URI must be left at the end.
const std::string own_uri = "tcp://10.0.0.1:22000/";

struct RelayActorHttps : relayed_pair_t {
  RelayActorHttps() {
    a.cluster->get_device()->assign_uris({conn::uri(own_uri)});
    // getenv returns a pointer into the environment, which the setenv below may invalidate, so the
    // old value is copied first. An unset variable is kept apart from an empty one, because the
    // destructor restores them differently.
    const char* saved = std::getenv("SSL_CERT_FILE");
    saved_cert_file = saved ? std::optional<std::string>(saved) : std::nullopt;
    // OpenSSL takes its default CA file from this variable. The change is process-wide, so it
    // would leak into later tests if the destructor did not undo it.
    setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1); // the list server's CA is the trusted root
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(pki.cert_file);
    tls->use_private_key_file(pki.key_file, boost::asio::ssl::context::pem);
    list_server = std::make_unique<net_test::http_server_t>(io, tls);
    // The HTTP client that fetches the relay list lives in a's supervisor and is registered by
    // name. Its resolve and request limits of 4000 ms stay below its own 4500 ms.
    a.sup->create_actor<net::http_actor_t>()
        .timeout(4500ms)
        .resolve_timeout(4000ms)
        .request_timeout(4000ms)
        .registry_name(net::http11_relay_name)
        .keep_alive(true)
        .finish();
    // Creating, dialling or shutting down from the test thread is followed by deliver() throughout
    // this fixture; keep the pair together when adding a step.
    a.deliver();
  }
  ~RelayActorHttps() override {
    if (saved_cert_file)
      setenv("SSL_CERT_FILE", saved_cert_file->c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    relayed_pair_t::SetUp();
  }

  std::string list_url() const { return fmt::format("https://localhost:{}/endpoint", list_server->port()); }
  // An empty url selects the local list server. Its port is asked for at the time of the call, so
  // the server has to exist by then.
  config::relay_config_t relay_config(std::string url = {}) const {
    return {true, url.empty() ? list_url() : std::move(url), 1048576};
  }
  // Takes connect_timeout from a's peers as it stands now, so a test that changes it must do so
  // before this call.
  relay_ptr_t start_relay(std::string url = {}, trellis::duration_t timeout = 4500ms) {
    auto actor = a.sup->create_actor<net::relay_actor_t>()
                     .timeout(timeout)
                     .cluster(a.cluster)
                     .relay_config(relay_config(std::move(url)))
                     .connect_timeout(a.peers->connect_timeout)
                     .finish();
    a.deliver();
    return actor;
  }
  // Takes the base pointer, so the same wait serves the relay actor and b's initiator.
  bool wait_down(const trellis::actor_ptr_t& actor) {
    return run_until(io, [&] { return actor->get_state() == trellis::state_t::shut_down; });
  }
  bool relay_published() const {
    for (auto& uri : a.cluster->get_device()->get_uris())
      if (uri.proto == "relay")
        return true;
    return false;
  }
  // b dials the relay's own URI under a's device id. The returned pointer lets a failure case wait
  // for the initiator and read its reason.
  peer_supervisor_t::initiator_ptr_t dial_a() {
    auto actor = b.peers->dial(a.me.id, {conn::uri(server.uri())});
    b.deliver();
    return actor;
  }

  net_test::test_pki_t pki;
  std::optional<std::string> saved_cert_file;
  // Built in the constructor body because it needs the TLS context first, hence a pointer.
  std::unique_ptr<net_test::http_server_t> list_server;
};

TEST_F(RelayActorHttps, ADeviceBehindTheRelayIsReachedThroughIt) {
  server.behaviour.ping_interval = "0m1s"; // our one ping leaves a second after the join
  // Far below the one second interval above. In the failure table the same interval without this
  // setting ends in rx_timeout; here the regular traffic keeps the actor operational.
  server.behaviour.ping_every = 300ms;
  list_server->bodies = {relay_server_t::list_json({server.uri()})};
  auto actor = start_relay();

  // Joined over "bep-relay", and the relay URI published with the device's own address.
  ASSERT_TRUE(run_until(io, [&] { return relay_published(); }));
  ASSERT_EQ(server.joined.size(), 1u);
  EXPECT_EQ(server.joined[0], a.me.id);
  EXPECT_EQ(server.alpns, std::vector<std::string>{"bep-relay"});
  ASSERT_EQ(a.peers->relay_requests.size(), 1u);
  EXPECT_EQ(a.peers->relay_requests[0].device_id, server.id);
  EXPECT_EQ(a.peers->relay_requests[0].alpn, "bep-relay");
  std::vector<std::string> published;
  for (auto& uri : a.cluster->get_device()->get_uris())
    published.push_back(uri.full);
  // The order counts: the relay URI stands before the device's own address.
  EXPECT_EQ(published, (std::vector<std::string>{server.uri(), own_uri}));
  EXPECT_NE(list_server->received.at(0).find("GET /endpoint HTTP/1.0\r\n"), std::string::npos);

  // b dials the published address; a is invited, joins relay-passive, and both report.
  auto dialing = dial_a();
  ASSERT_TRUE(run_until(io, [&] { return a.peers->connected.size() == 1 && b.peers->connected.size() == 1; }));
  ASSERT_EQ(a.peers->invitations.size(), 1u);
  EXPECT_EQ(a.peers->invitations[0], b.me.id);
  // Counted by role, since a's initiators need not all be for the invited session.
  EXPECT_EQ(std::count_if(a.peers->initiators.begin(), a.peers->initiators.end(),
                          [](auto& i) { return i->get_role() == net::initiator_actor_t::role_t::relay_passive; }),
            1);
  // The names are from b's side: "mine" is the dialling end and names a as its peer, "theirs" is
  // a's end and names b.
  auto& mine = b.peers->connected[0];
  auto& theirs = a.peers->connected[0];
  EXPECT_EQ(mine.peer, a.me.id);
  EXPECT_EQ(theirs.peer, b.me.id);
  EXPECT_EQ(mine.proto, "relay");
  EXPECT_EQ(theirs.proto, "relay");
  // In a TLS ClientHello an ALPN name follows its length, here 7 for "bep/1.0". The literal is
  // split because "b" and "e" are hex digits and would otherwise be read as part of the \x escape.
  EXPECT_NE(server.requester_first_bytes.find("\x07"
                                              "bep/1.0"),
            std::string::npos);

  // Bytes sent one way arrive unchanged the other way.
  std::string out(3000, '\0'), in(4000, '\0');
  // The factor 7 is odd, so 256 neighbouring bytes take 256 different values (i = 37 gives 259,
  // stored as 3). A lost or swapped piece therefore shows, unless it is shifted by a multiple of
  // 256.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i * 7);
  std::size_t received = 0;
  std::optional<std::size_t> sent;
  transport::io_fn_t on_sent = [&](std::size_t n) { sent = n; };
  transport::error_fn_t on_error = [&](const boost::system::error_code& e) { ADD_FAILURE() << e.message(); };
  mine.transport->async_send(boost::asio::buffer(out), on_sent, on_error);
  // A read may complete with only part of the data, so its handler starts the next one until 3000
  // bytes are in. It is a std::function so that the inner lambda can call it by name.
  std::function<void()> read_more = [&] {
    transport::io_fn_t on_read = [&](std::size_t n) {
      received += n;
      if (received < out.size())
        read_more();
    };
    transport::error_fn_t on_read_error = [&](const boost::system::error_code& e) { ADD_FAILURE() << e.message(); };
    // Writes behind what has already arrived. Another read starts only with at most 2999 bytes
    // received, so at least 1001 bytes of room remain and the buffer is never empty.
    theirs.transport->async_recv(boost::asio::buffer(in.data() + received, in.size() - received), on_read,
                                 on_read_error);
  };
  read_more();
  ASSERT_TRUE(run_until(io, [&] { return sent && received >= out.size(); }));
  // The buffer is larger than the message, so surplus bytes in the last read make the lengths
  // differ and fail the comparison.
  EXPECT_EQ(in.substr(0, received), out);

  // The relay's pings are answered, and our own one ping goes out.
  ASSERT_TRUE(run_until(io, [&] { return server.pongs >= 2 && server.pings >= 1; }));
  EXPECT_EQ(actor->get_state(), trellis::state_t::operational);

  // At shutdown the relay URI is withdrawn.
  actor->do_shutdown();
  a.deliver();
  ASSERT_TRUE(wait_down(actor));
  EXPECT_FALSE(code_of(*actor));
  EXPECT_FALSE(relay_published());
  EXPECT_EQ(a.cluster->get_device()->get_uris().size(), 1u);
  // The text stops before the port, which differs from run to run.
  EXPECT_TRUE(log->contains("info relay, chosen relay(0) 127.0.0.1:"));
  EXPECT_TRUE(log->contains("trace relay, on_read: "));
  EXPECT_EQ(server.keys.size(), 2u);
}

TEST_F(RelayActorHttps, EachBadRelayOrListEndsTheActorWithItsCode) {
  // 31 bytes, one short of the 32 given as a device id in the connect request below, so the
  // invitation names no valid device.
  std::string other_device(31, '\x33');
  struct case_t {
    const char* name;
    std::function<void(RelayActorHttps&)> arrange;
    std::error_code code;
    const char* line;
    bool dial; ///< b dials a through the relay once a has joined
    bool initiator; ///< b's initiator fails, not the relay actor
  } cases[] = {
      {"an empty list", [](RelayActorHttps& t) { t.list_server->bodies = {R"({"relays":[]})"}; },
       own(utils::error_code_t::cant_get_public_relays), "empty list of public relays", false, false},
      {"a list of malformed relay URLs",
       [](RelayActorHttps& t) {
         // The download itself succeeds, but the first URL has no id and the second has an
         // unusable one. With no entry left, the outcome is the same as for an empty list.
         t.list_server->bodies = {relay_server_t::list_json({"relay://127.0.0.1:1/", "relay://127.0.0.1:1/?id=x"})};
       },
       own(utils::error_code_t::cant_get_public_relays), "empty list of public relays", false, false},
      {"a list server that cuts its reply",
       [](RelayActorHttps& t) { t.list_server->script = {net_test::reply_t::cut}; },
       own(utils::error_code_t::cant_get_public_relays), "get public relays failed: ", false, false},
      {"a refused join", [](RelayActorHttps& t) { t.server.behaviour.join_code = 7; },
       own(utils::error_code_t::relay_failure), "response error, details = refused", false, false},
      {"an unexpected message",
       [](RelayActorHttps& t) {
         // A well-formed message, so decoding succeeds and it is the type that gets refused: a
         // connect request goes from a device to the relay, not the other way.
         t.server.behaviour.after_join = bytes_of(codec::connect_request_t{std::string(32, '\x01')});
       },
       own(utils::error_code_t::protocol_error), "protocol error (master, unexpected message)", false, false},
      {"a relay that goes silent",
       [](RelayActorHttps& t) { t.server.behaviour.ping_interval = "0m1s"; },
       own(utils::error_code_t::rx_timeout), "", false, false},
      {"a relay flooding pings",
       [](RelayActorHttps& t) { t.server.behaviour.flood_pings = 200; },
       own(utils::error_code_t::tx_timeout), "the relay does not read", false, false},
      {"an invitation without a device",
       [other_device](RelayActorHttps& t) { t.server.behaviour.invitation_from = other_device; },
       own(utils::error_code_t::invalid_device_id), "not valid device: ", true, false},
      {"a split reply to the dialling device",
       [](RelayActorHttps& t) { t.server.behaviour.connect_reply = relay::connect_reply_t::split; },
       own(utils::error_code_t::relay_failure), "unexpected incoming relay data: ", true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one relay and one list server, so a setting or an unused reply of the
    // previous row must not reach this one.
    server.behaviour = {};
    list_server->script.clear();
    list_server->bodies.clear();
    c.arrange(*this);
    // Rows that script the list server keep their own reply. The others get the default list,
    // which can only be made after arrange has set the relay's behaviour.
    if (list_server->bodies.empty() && list_server->script.empty()) // the URI carries the ping interval
      list_server->bodies = {relay_server_t::list_json({server.uri()})};
    // The relay keeps its joins across rows, so a new join is recognised by growth, not by a count
    // of one.
    auto joins = server.joined.size();
    auto actor = start_relay();
    trellis::actor_ptr_t failing = actor;
    if (c.dial) {
      // b may dial only after a has joined; before that the relay has nobody to invite.
      ASSERT_TRUE(run_until(io, [&] { return server.joined.size() > joins; }));
      auto dialing = dial_a();
      if (c.initiator)
        failing = dialing;
    }
    ASSERT_TRUE(wait_down(failing));
    EXPECT_EQ(code_of(*failing), c.code) << failing->get_shutdown_reason()->message();
    if (*c.line) {
      EXPECT_TRUE(log->contains(c.line));
    }
    // When only the initiator failed, the relay actor is still running. It has to be stopped here,
    // or it would keep its URI published and be around in the next row.
    if (failing != actor) {
      actor->do_shutdown();
      a.deliver();
      ASSERT_TRUE(wait_down(actor));
    }
    EXPECT_FALSE(relay_published());
    EXPECT_TRUE(b.peers->connected.empty());
  }
}

TEST_F(RelayActorHttps, ASlowRelayIsWaitedForAsLongAsTheInitiatorMayTake) {
  // The handshake takes longer than the actor's init time-out, but less than the initiator's
  // 2 x connect_timeout.
  a.peers->connect_timeout = 3s;
  // 4500 ms lies between the 3 s given to the actor as its time-out and the initiator's 2 x 3 s =
  // 6 s. The default time-out of start_relay, also 4500 ms, would not be clearly exceeded.
  server.behaviour.handshake_delay = 4500ms;
  list_server->bodies = {relay_server_t::list_json({server.uri()})};
  auto actor = start_relay({}, 3s);
  ASSERT_TRUE(run_until(io, [&] { return relay_published(); }));
  EXPECT_EQ(actor->get_state(), trellis::state_t::operational);
  EXPECT_EQ(server.joined.size(), 1u);
}

TEST_F(RelayActorHttps, ASilentRelayIsReplacedByTheSpawner) {
  server.behaviour.ping_interval = "0m1s";
  // One list for each of the two instances expected.
  list_server->bodies = {relay_server_t::list_json({server.uri()}), relay_server_t::list_json({server.uri()})};
  std::vector<relay_ptr_t> instances;
  // The lambda configures every instance alike. The vector holds on to the first one after its
  // end, so its shutdown reason can still be read below.
  discovery::spawn_restarting(
      *a.sup, instances,
      [this](auto&& builder) {
        return std::move(builder)
            .timeout(4500ms)
            .cluster(a.cluster)
            .relay_config(relay_config())
            .connect_timeout(a.peers->connect_timeout);
      },
      200ms);
  a.deliver();
  // A published URI alone could belong to the first instance, so the wait also asks for the second
  // to exist.
  ASSERT_TRUE(run_until(io, [&] { return instances.size() == 2 && relay_published(); }));
  EXPECT_EQ(code_of(*instances[0]), own(utils::error_code_t::rx_timeout));
  EXPECT_EQ(server.joined.size(), 2u);
}

} // namespace
} // namespace tallowmere::test::conn
