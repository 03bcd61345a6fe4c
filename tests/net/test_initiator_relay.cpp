// The relay steps of the connection initiator over real loopback sockets: an active initiator
// dials a "relay://" address of the test relay, the other side joins the session relay-passive
// with the key the relay kept for it, and the two shake hands over the spliced connection. The
// relay misbehaves on purpose in the failure cases.

#include "net/initiator_actor.h"
#include "net/support/relayed_pair.h"
#include "utils/error_code.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>

namespace tallowmere::test::conn {
namespace {

using state_t = model::device_state_t;
using role_t = net::initiator_actor_t::role_t;
using relay::connect_reply_t;
using relay::session_reply_t;

// Gives the project's codes the type that root_of() returns, so the two compare directly.
std::error_code own(utils::error_code_t code) { return std::error_code(utils::make_error_code(code)); }

// Follows the shutdown reason to its innermost error. Without a reason the result is an empty
// code, which the shutdown test relies on.
std::error_code root_of(const net::initiator_actor_t& actor) {
  auto& reason = actor.get_shutdown_reason();
  return reason ? reason->root()->ec : std::error_code{};
}

// Side a runs the whole active path by itself, while the tests start b's half with join_as_b().
// The relay has to know b's id beforehand, or it could not invite anyone to a session with b.
struct InitiatorRelay : relayed_pair_t {
  InitiatorRelay() {
    server.add_virtual_device(b.me.id); // b plays its end of each session by hand
  }

  // Queues an active attempt towards b and returns before it has run. The loop is driven by the
  // waits that follow.
  peer_supervisor_t::initiator_ptr_t dial(std::vector<utils::URI> uris) {
    auto actor = a.peers->dial(b.me.id, std::move(uris));
    a.deliver();
    return actor;
  }
  /// b joins the session the relay made for it.
  peer_supervisor_t::initiator_ptr_t join_as_b(std::string key = {}) {
    // The relay files the keys under the device's SHA-256 digest. With no key given, the wait
    // lasts until the relay has handled a's request, so the dial must come before this call. A key
    // passed in skips the wait.
    auto digest = std::string(b.me.id.get_sha256());
    if (key.empty()) {
      EXPECT_TRUE(run_until(io, [&] { return server.keys_for.count(digest) > 0; }));
      key = server.keys_for[digest];
    }
    auto actor = b.peers->join_relay_session(a.me.id, key, session_endpoint());
    b.deliver();
    return actor;
  }
  // Sessions have a port of their own, apart from the one that takes connect requests. Both sides
  // report this endpoint as their remote.
  tcp::endpoint session_endpoint() const {
    return {boost::asio::ip::make_address("127.0.0.1"), server.session_port()};
  }
  bool wait_down(const peer_supervisor_t::initiator_ptr_t& actor) {
    return run_until(io, [&] { return actor->get_state() == trellis::state_t::shut_down; });
  }
};

TEST_F(InitiatorRelay, BothEndsReportARelayedTlsSessionThroughTheRelay) {
  struct case_t {
    const char* name;
    connect_reply_t reply;
  } cases[] = {
      {"invitation with the session address", connect_reply_t::invite},
      {"invitation without address: the relay's own host", connect_reply_t::empty_address},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.behaviour.connect_reply = c.reply;
    a.peers->connected.clear();
    b.peers->connected.clear();
    // Without this the second case would find the key of the first session and join at once,
    // before the relay had made the new one.
    server.keys_for.clear();
    // Joins add up over the cases, so the new ones are found by their offset from this count.
    auto joins = server.session_joins.size();
    auto active = dial({conn::uri(server.uri())});
    EXPECT_EQ(active->get_role(), role_t::active);
    auto passive = join_as_b();
    EXPECT_EQ(passive->get_role(), role_t::relay_passive);
    ASSERT_TRUE(run_until(io, [&] { return a.peers->connected.size() == 1 && b.peers->connected.size() == 1; }));
    ASSERT_TRUE(wait_down(active));
    ASSERT_TRUE(wait_down(passive));

    auto& mine = a.peers->connected[0];
    auto& theirs = b.peers->connected[0];
    EXPECT_EQ(mine.peer, b.me.id);
    EXPECT_EQ(theirs.peer, a.me.id); // read from a's certificate
    EXPECT_EQ(mine.proto, "relay");
    EXPECT_EQ(theirs.proto, "relay");
    // The reported remote is the relay's session endpoint, since neither side has a direct
    // connection to the other.
    EXPECT_EQ(mine.remote, session_endpoint());
    EXPECT_EQ(theirs.remote, session_endpoint());
    EXPECT_EQ(passive->get_identity(), fmt::format("init/relay-passive:{}", a.me.id.get_short()));

    // The relay server was asked for b over a connection that chose "bep-relay"; the session
    // was joined once with each key, and a offered "bep/1.0" as the TLS client over it.
    EXPECT_EQ(server.alpns.back(), "bep-relay");
    EXPECT_EQ(server.connect_requests.back(), b.me.id.get_sha256());
    ASSERT_EQ(server.session_joins.size(), joins + 2);
    EXPECT_NE(server.session_joins[joins], server.session_joins[joins + 1]);
    // The byte 7 is the length that ALPN puts before the name, and "bep/1.0" has 7 characters. The
    // literal is split because the hex escape would otherwise swallow the letters b and e that
    // follow it.
    EXPECT_NE(server.requester_first_bytes.find("\x07"
                                                "bep/1.0"),
              std::string::npos);

    // Bytes travel unchanged both ways over the reported transports.
    ASSERT_TRUE(mine.transport && theirs.transport);
    // Sends one text and expects a single read to bring it whole. The 16 spare bytes in the buffer
    // let surplus data show up as a mismatch instead of being cut off.
    auto exchange = [&](transport::stream_sp_t& from, transport::stream_sp_t& to, std::string out) {
      std::string in(out.size() + 16, '\0');
      std::optional<std::size_t> sent, received;
      transport::io_fn_t on_sent = [&](std::size_t n) { sent = n; };
      transport::io_fn_t on_read = [&](std::size_t n) { received = n; };
      transport::error_fn_t on_error = [&](const boost::system::error_code& e) { ADD_FAILURE() << e.message(); };
      transport::error_fn_t on_error2 = on_error;
      from->async_send(boost::asio::buffer(out), on_sent, on_error);
      to->async_recv(boost::asio::buffer(in), on_read, on_error2);
      EXPECT_TRUE(run_until(io, [&] { return sent && received; }));
      // The wait above does not stop the test when it fails, so the count may still be missing
      // here. Zero then gives an ordinary mismatch.
      EXPECT_EQ(in.substr(0, received.value_or(0)), out);
    };
    exchange(mine.transport, theirs.transport, "from alpha through the relay \x01\xff");
    exchange(theirs.transport, mine.transport, "and back from beta");
  }
  // Connecting once per attempt, and never offline: both were reported.
  EXPECT_EQ(a.coordinator->states_of(b.me.id), (std::vector<state_t>{state_t::connecting, state_t::connecting}));
  EXPECT_TRUE(b.coordinator->states_of(a.me.id).empty());
  EXPECT_TRUE(log->contains(fmt::format("trace init/active:{}, trying '{}' as active relay", b.me.id.get_short(),
                                        server.uri())));
  EXPECT_TRUE(log->contains(", using key: 32"));
}

// The failures fall into two groups. A complete but useless answer to the connect request sends
// the initiator to the next address; there is none here, so it ends with cannot_connect_to_peer. A
// broken reply, or a failure while joining the session, ends the attempt itself with
// relay_failure. The sender's id must have exactly 32 bytes, which is why 31 and 33 are both
// tried.
TEST_F(InitiatorRelay, EachRefusalEndsTheAttemptAsItShould) {
  struct case_t {
    const char* name;
    connect_reply_t reply;
    // Matters just when the invitation is accepted. The cases that fail earlier carry accept as a
    // filler.
    session_reply_t session;
    std::error_code expected;
    const char* line;
  } cases[] = {
      {"a response instead of an invitation: next address", connect_reply_t::respond, session_reply_t::accept,
       own(utils::error_code_t::cannot_connect_to_peer), "reply (expected session invitation) (1) : not found"},
      {"an invitation for another device: next address", connect_reply_t::other_from, session_reply_t::accept,
       own(utils::error_code_t::cannot_connect_to_peer), "unexpected peer device: "},
      {"an invitation from 31 bytes: next address", connect_reply_t::short_from, session_reply_t::accept,
       own(utils::error_code_t::cannot_connect_to_peer), "unexpected peer device: "},
      {"an invitation from 33 bytes: next address", connect_reply_t::long_from, session_reply_t::accept,
       own(utils::error_code_t::cannot_connect_to_peer), "unexpected peer device: "},
      {"another message: next address", connect_reply_t::unexpected, session_reply_t::accept,
       own(utils::error_code_t::cannot_connect_to_peer), "unexpected relay message: "},
      {"an invitation in two pieces", connect_reply_t::split, session_reply_t::accept,
       own(utils::error_code_t::relay_failure), "unexpected incoming relay data: "},
      {"a reply larger than the buffer", connect_reply_t::oversize, session_reply_t::accept,
       own(utils::error_code_t::relay_failure), "unexpected incoming relay data: "},
      {"the join refused", connect_reply_t::invite, session_reply_t::refuse, own(utils::error_code_t::relay_failure),
       "relay join failure(2): refused"},
      {"the join answered by a ping", connect_reply_t::invite, session_reply_t::unexpected,
       own(utils::error_code_t::relay_failure), "unexpected relay message: "},
      {"the join answer in two pieces", connect_reply_t::invite, session_reply_t::split,
       own(utils::error_code_t::relay_failure), "unexpected incoming relay data: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.behaviour.connect_reply = c.reply;
    server.behaviour.session_reply = c.session;
    // The exact list of states is compared for each case, so updates of the previous one have to
    // go.
    a.coordinator->model_updates.clear();
    auto actor = dial({conn::uri(server.uri())});
    ASSERT_TRUE(wait_down(actor));
    EXPECT_EQ(root_of(*actor), c.expected);
    EXPECT_TRUE(log->contains(c.line));
    EXPECT_EQ(a.coordinator->states_of(b.me.id), (std::vector<state_t>{state_t::connecting, state_t::offline}));
  }
  EXPECT_TRUE(a.peers->connected.empty());
  // No case gets as far as a session with both ends joined.
  EXPECT_EQ(server.splices, 0);
}

// The two cases fail at different depths. Without an id the address is given up and the next one
// is looked for, which ends in cannot_connect_to_peer. With a stranger's id the TLS handshake with
// the relay fails, and its error becomes the root.
TEST_F(InitiatorRelay, RelayAddressMustNameTheRelaysId) {
  identity_t stranger{"stranger"};
  auto without_id = conn::uri(fmt::format("relay://127.0.0.1:{}/", server.port()));
  auto wrong_id = conn::uri(fmt::format("relay://127.0.0.1:{}/?id={}", server.port(), stranger.id.get_value()));
  struct case_t {
    const char* name;
    utils::URI target;
    bool ssl_error;
    const char* line;
  } cases[] = {
      {"no id in the address", without_id, false, "does not contains valid device_id"},
      {"the relay is not the device of the address", wrong_id, true, "unexpected peer device_id. Got: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = server.connect_requests.size();
    auto actor = dial({c.target});
    ASSERT_TRUE(wait_down(actor));
    if (c.ssl_error)
      EXPECT_STREQ(root_of(*actor).category().name(), boost::asio::error::get_ssl_category().name());
    else
      EXPECT_EQ(root_of(*actor), own(utils::error_code_t::cannot_connect_to_peer));
    EXPECT_TRUE(log->contains(c.line));
    // In both cases the relay is not told which device was wanted, because the attempt ends before
    // a request is sent.
    EXPECT_EQ(server.connect_requests.size(), before);
  }
}

TEST_F(InitiatorRelay, PassiveJoinWithAnUnknownKeyIsARelayFailure) {
  // A non-empty key makes join_as_b() go ahead without an attempt from a. Its length of 32 matches
  // that of the keys in the successful test, so the refusal is about the value.
  auto actor = join_as_b(std::string(32, '\x42'));
  ASSERT_TRUE(wait_down(actor));
  EXPECT_EQ(root_of(*actor), own(utils::error_code_t::relay_failure));
  EXPECT_TRUE(log->contains("relay join failure(1): not found"));
  EXPECT_TRUE(b.peers->connected.empty());
  EXPECT_TRUE(b.coordinator->model_updates.empty()); // relay-passive attempts publish no state
}

TEST_F(InitiatorRelay, ShutdownWhileWaitingForTheRelayCancelsTheRead) {
  // The relay takes the request and does not answer, which leaves the initiator with a read
  // pending.
  server.behaviour.connect_reply = connect_reply_t::silent;
  auto actor = dial({conn::uri(server.uri())});
  // The request has reached the relay, so the shutdown falls into the wait for its answer and not
  // into an earlier step.
  ASSERT_TRUE(run_until(io, [&] { return server.connect_requests.size() == 1; }));
  actor->do_shutdown();
  a.deliver();
  ASSERT_TRUE(wait_down(actor));
  // The cancelled read is a consequence of the shutdown and must not become its reason, so the
  // root stays empty.
  EXPECT_FALSE(root_of(*actor));
  EXPECT_TRUE(a.peers->connected.empty());
  EXPECT_EQ(a.coordinator->states_of(b.me.id), (std::vector<state_t>{state_t::connecting, state_t::offline}));
  EXPECT_TRUE(log->contains("trace " + actor->get_identity() + ", on_io_error: Operation canceled"));
  EXPECT_FALSE(log->contains("warning " + actor->get_identity() + ", on_io_error"));
}

} // namespace
} // namespace tallowmere::test::conn
