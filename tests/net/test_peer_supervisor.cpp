// The peer supervisor inside whole daemons on loopback (real coordinators, acceptors, initiators,
// sessions and controllers; every other service off): the initiator each trigger gets, one
// session per peer however the connections race, and the connections it refuses.

#include "net/support/daemon_pair.h"

#include "net/support/bep_peer.h"
#include "net/support/connection_stand_ins.h"
#include "transport/support/fixture.h"

#include "model/diff/modify/update_contact.h"
#include "model/diff/peer/peer_state.h"
#include "model/error.h"
#include "net/initiator_actor.h"
#include "transport/stream.h"
#include "utils/constants.h"
#include "utils/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tallowmere::test::pair {
namespace {

using tcp = boost::asio::ip::tcp;
using state_t = model::device_state_t;
using trigger_t = net::peer_supervisor_t::trigger_t;

#if defined(TALLOWMERE_SANITIZED)
// The race test plays this many rounds and the redial test below half of them, so a sanitized
// build runs 10 and 5 and a plain one 50 and 25.
constexpr int race_rounds = 10;
#else
constexpr int race_rounds = 50;
#endif

// Reads the root of the error chain, because a shutdown reason can wrap its cause in outer errors.
// The result is the category name, a slash and the number, such as "model error/" followed by the
// code; a null error gives "(none)".
std::string code_of(const trellis::extended_error_ptr_t& error) {
  if (!error)
    return "(none)";
  auto root = error->root();
  return std::string(root->ec.category().name()) + "/" + std::to_string(root->ec.value());
}

// Session children are looked up by this text plus "/", and the log lines the tests wait for quote
// it, so both sides of such a comparison come from here.
std::string short_of(const model::device_id_t& id) { return std::string(id.get_short()); }

/// The daemon's certificate and key, as its directory holds them.
utils::key_pair_t pair_of(const daemon_t& d) {
  auto& gd = d.cfg.global_discovery_config;
  return std::move(utils::load_pair(gd.cert_file.c_str(), gd.key_file.c_str()).value());
}

/// Shuts every initiator of the daemon down; true once all have ended.
bool end_initiators(pair_t& p, daemon_t& d) {
  // do_shutdown only begins the ending, which is why the loop is poked and then run until the list
  // is empty. The "init/" filter takes in active, passive and relay-passive attempts alike.
  for (auto* initiator : daemon_t::children(d.peers(), "init/"))
    initiator->do_shutdown();
  d.poke();
  return p.run_until([&] { return daemon_t::children(d.peers(), "init/").empty(); });
}

// Checks plan() on its own, with no daemon running. A contact gets one connect time-out per
// address plus one more, so three addresses at 5000 ms make 20000 and none makes 5000. A relay
// invitation stays at 5000 in spite of its one address, while a relay server with one address gets
// 10000.
TEST(PeerSupervisor, InitiatorSettingsPerTrigger) {
  // Every time expected in the table is a multiple of the 5000 given here.
  config::bep_config_t bep{16777216, 8388608, 5000, 60000, 90000, 300000, 16, 32};
  using ms = std::chrono::milliseconds;
  struct case_t {
    const char* name;
    trigger_t trigger;
    std::size_t uris;
    // This is the setting handed to plan(); relay_dialling below is what must come back. They
    // differ for an accepted socket, an invitation and a relay server, where the setting is on and
    // the plan still says no.
    bool relay_enabled;
    trellis::duration_t init, shutdown;
    const char* alpn;
    // cluster is false for the relay server alone: that connection goes back to whoever asked for
    // it and does not become a peer session.
    bool relay_dialling, cluster;
  } cases[] = {
      {"contact, three addresses", trigger_t::contact, 3, true, ms(20000), ms(5000), "", true, true},
      {"contact, no address", trigger_t::contact, 0, false, ms(5000), ms(5000), "", false, true},
      {"accepted socket", trigger_t::accepted, 0, true, ms(5000), ms(5000), "bep/1.0", false, true},
      {"relay invitation", trigger_t::relay_invitation, 1, true, ms(5000), ms(5000), "", false, true},
      {"relay server", trigger_t::relay_server, 1, true, ms(10000), ms(5000), "", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = net::peer_supervisor_t::plan(c.trigger, bep, c.relay_enabled, c.uris);
    EXPECT_EQ(p.init_timeout, c.init);
    EXPECT_EQ(p.shutdown_timeout, c.shutdown);
    EXPECT_EQ(p.alpn, c.alpn);
    EXPECT_EQ(p.relay_enabled, c.relay_dialling);
    EXPECT_EQ(p.cluster, c.cluster);
  }
  // A connect time-out in milliseconds over many addresses does not wrap.
  bep.connect_timeout = 4000000000u;
  // Nine addresses give ten time-outs, 40000000000 ms. That is beyond the 4294967295 an unsigned
  // 32-bit number holds, and a product kept in 32 bits would come out as 1345294336. The expected
  // value is widened for the same reason.
  EXPECT_EQ(net::peer_supervisor_t::plan(trigger_t::contact, bep, false, 9).init_timeout,
            ms(std::int64_t{4000000000} * 10));
}

// Walks one daemon through three triggers in turn. Each stage must leave the peer offline and no
// initiator behind, because the next one counts initiators and takes the first child that matches.
TEST(PeerSupervisor, InitiatorsAreMadeAsTheirTriggersSay) {
  // Declared before the pair, so it is in place before a daemon starts and is destroyed after both
  // are gone.
  conn::log_capture_t log;
  pair_t p;
  ASSERT_TRUE(p.a->launch());
  ASSERT_TRUE(p.b->launch());
  // A fatal assertion inside a helper only returns from that helper; this wrapper makes the test
  // stop as well.
  ASSERT_NO_FATAL_FAILURE(p.befriend());
  auto& a = *p.a;
  // Three addresses that take a connection and never answer the handshake.
  std::vector<tcp::acceptor> mute;
  std::vector<utils::URI> uris;
  for (int i = 0; i < 3; ++i) {
    // Port 0 lets the system pick a free port. Nothing calls accept: the system completes the TCP
    // connection from the listen queue, so the dial succeeds and the handshake then hangs, which
    // keeps the initiator alive long enough to be examined.
    mute.emplace_back(p.io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    uris.push_back(*utils::parse("tcp://127.0.0.1:" + std::to_string(mute.back().local_endpoint().port()) + "/"));
  }
  a.contact(new model::diff::modify::update_contact_t(a.cluster(), p.b->id(), uris));
  ASSERT_TRUE(p.run_until([&] { return !daemon_t::children(a.peers(), "init/active:").empty(); }));
  // A borrowed pointer: it may be used only until the initiator has been shut down and waited for
  // below.
  auto* active = static_cast<net::initiator_actor_t*>(daemon_t::children(a.peers(), "init/active:")[0]);
  // The same sum as in the first table row: three addresses plus one, at 5000 ms each.
  EXPECT_EQ(active->get_init_timeout(), std::chrono::milliseconds(20000));
  EXPECT_EQ(active->get_shutdown_timeout(), std::chrono::milliseconds(5000));
  EXPECT_EQ(active->get_role(), net::initiator_actor_t::role_t::active);
  EXPECT_EQ(active->get_uris().size(), 3u);
  // The second contact is dropped because the peer is not offline, so the new state must have
  // arrived before that contact is sent.
  ASSERT_TRUE(p.run_until([&] { return a.state_of(p.b->id()) == state_t::connecting; }));
  // While it runs, more addresses start nothing.
  a.contact(new model::diff::modify::update_contact_t(a.cluster(), p.b->id(), {uris[0]}));
  ASSERT_TRUE(p.run_until([&] { return log.contains("peer '" + short_of(p.b->id()) + "' is not offline, dropping connection"); }));
  // The log line above shows that the second contact has been handled. Without that wait, a count
  // of one could merely mean it was still queued.
  EXPECT_EQ(daemon_t::children(a.peers(), "init/").size(), 1u);
  active->do_shutdown();
  a.poke();
  // Both conditions matter: an invitation or a new dial needs the peer offline, and the later
  // counts need the old initiator gone.
  ASSERT_TRUE(p.run_until([&] { return a.state_of(p.b->id()) == state_t::offline && daemon_t::children(a.peers(), "init/").empty(); }));

  // A socket the acceptor took that never starts a handshake.
  tcp::socket raw(p.io);
  // The blocking connect returns once the system has queued the connection, without the daemon's
  // loop running; the acceptor picks it up in the run_until that follows.
  raw.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), a.port()));
  ASSERT_TRUE(p.run_until([&] { return !daemon_t::children(a.peers(), "init/passive:").empty(); }));
  auto* passive = static_cast<net::initiator_actor_t*>(daemon_t::children(a.peers(), "init/passive:")[0]);
  EXPECT_EQ(passive->get_init_timeout(), std::chrono::milliseconds(5000));
  EXPECT_EQ(passive->get_shutdown_timeout(), std::chrono::milliseconds(5000));
  EXPECT_EQ(passive->get_role(), net::initiator_actor_t::role_t::passive);
  EXPECT_EQ(a.state_of(p.b->id()), state_t::offline); // whoever it is, nobody is connecting yet
  raw.close();
  ASSERT_TRUE(p.run_until([&] { return daemon_t::children(a.peers(), "init/").empty(); }));

  // Relay invitations: from a device the cluster does not hold nothing; from the offline peer
  // a relay-passive attempt at the relay's endpoint (here one that never answers).
  tcp::endpoint relay(boost::asio::ip::make_address("127.0.0.1"), mute[0].local_endpoint().port());
  conn::identity_t stranger("stranger");
  // The stranger's invitation goes first, so that it has had its turn by the time the peer's
  // attempt shows up, and the single initiator counted below speaks for both.
  a.contact(new model::diff::modify::relay_connect_request_t(stranger.id, "key", relay));
  a.contact(new model::diff::modify::relay_connect_request_t(p.b->id(), "key", relay));
  ASSERT_TRUE(p.run_until([&] { return !daemon_t::children(a.peers(), "init/relay-passive:").empty(); }));
  auto* invited = static_cast<net::initiator_actor_t*>(daemon_t::children(a.peers(), "init/relay-passive:")[0]);
  EXPECT_EQ(invited->get_init_timeout(), std::chrono::milliseconds(5000));
  EXPECT_EQ(invited->get_shutdown_timeout(), std::chrono::milliseconds(5000));
  EXPECT_EQ(invited->get_role(), net::initiator_actor_t::role_t::relay_passive);
  ASSERT_EQ(invited->get_uris().size(), 1u);
  // The invitation carries a bare endpoint, and the supervisor has to turn it into a tcp address
  // with the same host and port for the initiator to dial.
  EXPECT_EQ(invited->get_uris()[0].proto, "tcp");
  EXPECT_EQ(invited->get_uris()[0].host, "127.0.0.1");
  EXPECT_EQ(invited->get_uris()[0].port, relay.port());
  EXPECT_EQ(daemon_t::children(a.peers(), "init/").size(), 1u); // none for the stranger
  EXPECT_FALSE(log.contains("initiating relay connection with " + short_of(stranger.id)));
  // It leaves the peer offline, so new addresses still start an active attempt beside it.
  EXPECT_EQ(a.state_of(p.b->id()), state_t::offline);
  a.contact(new model::diff::modify::update_contact_t(a.cluster(), p.b->id(), {uris[1]}));
  ASSERT_TRUE(p.run_until([&] { return !daemon_t::children(a.peers(), "init/active:").empty(); }));
  ASSERT_TRUE(end_initiators(p, a));
}

// Opens three connections more than the cap allows. Each one must end up either as a passive
// initiator or as a logged refusal, and a refused socket must see its connection closed.
TEST(PeerSupervisor, IncomingHandshakesBeyondTheCapAreClosed) {
  conn::log_capture_t log;
  pair_t p;
  ASSERT_TRUE(p.a->launch());
  auto& a = *p.a;
  constexpr std::size_t cap = net::peer_supervisor_t::max_incoming_handshakes;
  constexpr std::size_t extra = 3;
  const std::string refused = "incoming handshakes already, closing the accepted connection";
  // Sockets that connect and never start a handshake.
  std::vector<tcp::socket> raw;
  // Sized once and not resized afterwards, because every pending read holds the address of its own
  // byte.
  std::vector<char> buffers(cap + extra);
  // Counts reads that finish with an error. These sockets are sent nothing, so while the test
  // keeps them open an error means the daemon closed the connection.
  std::size_t ended = 0;
  tcp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), a.port());
  for (std::size_t i = 0; i < cap + extra; ++i) {
    raw.emplace_back(p.io);
    raw.back().connect(target);
    raw.back().async_read_some(boost::asio::buffer(&buffers[i], 1),
                               [&](const boost::system::error_code& ec, std::size_t) { ended += ec ? 1 : 0; });
  }
  // Waits for the sum and not for the cap alone: the initiators could all be there while some
  // refusals are still to come, and the exact counts below would then fail by chance.
  ASSERT_TRUE(p.run_until([&] {
    return daemon_t::children(a.peers(), "init/passive:").size() + log.count(refused) >= cap + extra;
  }));
  EXPECT_EQ(daemon_t::children(a.peers(), "init/passive:").size(), cap);
  EXPECT_EQ(log.count(refused), extra);
  // Has to be checked before the loop below, since closing the sockets also completes the
  // remaining reads with an error and raises the count further.
  ASSERT_TRUE(p.run_until([&] { return ended == extra; }));

  // The cap is of live handshakes: once they have ended, a new socket gets one again.
  for (auto& r : raw)
    r.close();
  ASSERT_TRUE(p.run_until([&] { return daemon_t::children(a.peers(), "init/").empty(); }));
  tcp::socket again(p.io);
  again.connect(target);
  ASSERT_TRUE(p.run_until([&] { return !daemon_t::children(a.peers(), "init/passive:").empty(); }));
  // An unchanged count shows that the new socket was taken at the first try and not refused.
  EXPECT_EQ(log.count(refused), extra);
  again.close();
  ASSERT_TRUE(p.run_until([&] { return daemon_t::children(a.peers(), "init/").empty(); }));
}

// An invitation leaves the peer offline, so the peer's state cannot hold back a second one; the
// supervisor has to notice the running attempt itself.
TEST(PeerSupervisor, RelayInvitationsOfOnePeerStartOneAttemptAtATime) {
  conn::log_capture_t log;
  pair_t p;
  ASSERT_TRUE(p.a->launch());
  ASSERT_TRUE(p.b->launch());
  ASSERT_NO_FATAL_FAILURE(p.befriend());
  auto& a = *p.a;
  // A relay that takes the connection and never answers.
  tcp::acceptor mute(p.io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::endpoint relay(boost::asio::ip::make_address("127.0.0.1"), mute.local_endpoint().port());
  const std::string dropped = "has a relay connection attempt already, dropping relay connection request";
  constexpr std::size_t invitations = 4;
  // Sent back to back, while the first attempt hangs on the mute relay.
  for (std::size_t i = 0; i < invitations; ++i)
    a.contact(new model::diff::modify::relay_connect_request_t(p.b->id(), "key", relay));
  // Four invitations must be accounted for, here as one attempt and three dropped requests.
  ASSERT_TRUE(p.run_until([&] {
    return daemon_t::children(a.peers(), "init/relay-passive:").size() + log.count(dropped) >= invitations;
  }));
  EXPECT_EQ(daemon_t::children(a.peers(), "init/relay-passive:").size(), 1u);
  EXPECT_EQ(log.count(dropped), invitations - 1);

  // Once it has ended, the next invitation starts one again.
  ASSERT_TRUE(end_initiators(p, a));
  a.contact(new model::diff::modify::relay_connect_request_t(p.b->id(), "key", relay));
  ASSERT_TRUE(p.run_until([&] { return !daemon_t::children(a.peers(), "init/relay-passive:").empty(); }));
  // Still three: the fifth invitation started an attempt and was not dropped.
  EXPECT_EQ(log.count(dropped), invitations - 1);
  ASSERT_TRUE(end_initiators(p, a));
}

/// Plays the relay actor: asks for a connection to a relay server and keeps the answer.
class relay_requester_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  // configure is called with different plugins, so the identity check picks out the starter one,
  // where the subscription belongs. Without it the reply would not reach on_response.
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
      static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&relay_requester_t::on_response);
  }
  // The 20 seconds outlast the 10000 ms that the table above gives a relay server's initiator, so
  // a failed dial can be reported before the request itself times out. The caller must poke the
  // daemon afterwards.
  void ask(const trellis::address_ptr_t& peers, const model::device_id_t& server, const utils::URI& uri) {
    request<net::payload::connect_request_t>(peers, server, uri, std::string("bep-relay")).send(std::chrono::seconds(20));
  }
  // Both stay empty until the reply comes; then either error is set or answer is, so a test waits
  // for one or the other.
  std::optional<net::payload::connect_response_t> answer;
  trellis::extended_error_ptr_t error;

private:
  // The result is moved out of the message, so the requester holds the connection until the test
  // resets answer.
  void on_response(net::message::connect_response_t& message) noexcept {
    error = message.payload.error;
    if (!error)
      answer = std::move(message.payload.result);
  }
};

// The requester stands in for the relay actor and a scripted peer for the relay server. The
// supervisor must dial, finish the handshake and hand the transport back, without making a session
// for that device.
TEST(PeerSupervisor, RelayServerConnectionAnswersTheRequestWithoutASession) {
  pair_t p;
  ASSERT_TRUE(p.a->launch());
  conn::identity_t server("relay-server");
  session::bep_peer_t relay(p.io, server.pair);
  auto requester = p.a->coordinator().create_actor<relay_requester_t>().timeout(5s).finish();
  // The response handler is subscribed while the actor starts, so the request waits until it is
  // operational.
  ASSERT_TRUE(p.run_until([&] { return requester->get_state() == trellis::state_t::operational; }));
  requester->ask(p.a->peers()->get_address(), server.id,
                 *utils::parse("tcp://127.0.0.1:" + std::to_string(relay.port()) + "/"));
  p.a->poke();
  ASSERT_TRUE(p.run_until([&] { return requester->answer || requester->error; }));
  ASSERT_FALSE(requester->error) << requester->error->message();
  EXPECT_TRUE(requester->answer->transport);
  EXPECT_EQ(requester->answer->remote_endpoint.port(), relay.port());
  // The dialling side can finish its handshake first, so the server's side is waited for
  // separately.
  EXPECT_TRUE(p.run_until([&] { return relay.ready(); }));
  EXPECT_TRUE(daemon_t::children(p.a->peers(), short_of(server.id)).empty());
  // Lets go of the transport before the requester and the daemon shut down.
  requester->answer.reset();
  requester->do_shutdown();
  p.a->poke();
  // The local pointer keeps the actor alive, so its state can still be read after it has ended.
  ASSERT_TRUE(p.run_until([&] { return requester->get_state() == trellis::state_t::shut_down; }));
}

TEST(PeerSupervisor, BothDiallingAtOnceEndWithOneSessionEachWay) {
  conn::log_capture_t log;
  pair_t p;
  ASSERT_TRUE(p.a->launch());
  ASSERT_TRUE(p.b->launch());
  ASSERT_NO_FATAL_FAILURE(p.befriend());
  // The ids decide the race: of two crossing connections, the one dialled by the device with the
  // smaller sha256 is kept. The ids are compared here because either daemon may be the lower one.
  bool a_lower = p.a->id().get_sha256() < p.b->id().get_sha256();
  auto& lower = a_lower ? *p.a : *p.b;
  auto& higher = a_lower ? *p.b : *p.a;
  // Null stands for no session and for more than one alike, so a moment with two sessions does not
  // count as settled.
  auto session_of = [](const daemon_t& d, const daemon_t& peer) -> trellis::actor_base_t* {
    auto all = daemon_t::children(d.peers(), short_of(peer.id()) + "/");
    return all.size() == 1 ? all[0] : nullptr;
  };
  // The survivor is the lower id's dial on both ends: its session there names the other's
  // listening port, and nothing else is left over.
  auto settled = [&] {
    auto* s = session_of(lower, higher);
    // A session's identity ends in the remote port. If the higher daemon listens on 40001, the
    // lower one's own dial ends in ":40001", while a connection it accepted would show the port
    // the other side happened to dial from.
    return p.connected() && s && s->get_identity().ends_with(":" + std::to_string(higher.port())) &&
           daemon_t::children(lower.peers(), "init/").empty() && daemon_t::children(higher.peers(), "init/").empty();
  };
  for (int round = 0; round < race_rounds; ++round) {
    SCOPED_TRACE(round);
    // Both in the same turn of the loop.
    ASSERT_NO_FATAL_FAILURE(p.a->introduce(*p.b));
    ASSERT_NO_FATAL_FAILURE(p.b->introduce(*p.a));
    ASSERT_TRUE(p.run_until(settled));
    auto* kept_lower = session_of(lower, higher);
    auto* kept_higher = session_of(higher, lower);
    // Gives a late loser time to arrive. The same pointers afterwards show that the sessions were
    // kept and not replaced by new ones.
    run_for(p.io, 30ms);
    ASSERT_TRUE(settled());
    EXPECT_EQ(session_of(lower, higher), kept_lower);
    EXPECT_EQ(session_of(higher, lower), kept_higher);
    // The higher daemon must hold an accepted connection; the lower one's listening port here
    // would mean its own dial had won.
    EXPECT_FALSE(session_of(higher, lower)->get_identity().ends_with(":" + std::to_string(lower.port())));
    // Apart again for the next round.
    (round % 2 ? p.a : p.b)->end_sessions((round % 2 ? p.b : p.a)->id());
    // Both daemons have to see the other offline, or the next round's contact would be dropped.
    ASSERT_TRUE(p.run_until([&] { return p.apart(); }));
  }
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(p.a->errors().empty()) << p.a->errors().front();
  EXPECT_TRUE(p.b->errors().empty()) << p.b->errors().front();
  // Only the survivors ever came online: no controller was made for a losing connection.
  EXPECT_EQ(log.count(" is online"), 2u * race_rounds);
}

TEST(PeerSupervisor, SecondConnectionOfAnOnlinePeerIsDroppedAndTheLiveOneGoesOn) {
  conn::log_capture_t log;
  pair_t p;
  ASSERT_TRUE(p.connect());
  // B took A's dial: another connection in that direction, from A's certificate.
  auto live = daemon_t::children(p.b->peers(), short_of(p.a->id()) + "/");
  ASSERT_EQ(live.size(), 1u);
  auto pair = pair_of(*p.a);
  // Dials B by hand with A's own certificate, so to B this is the same device calling a second
  // time.
  auto stream = transport::create_client_tls_stream(&p.b->coordinator(), &pair, p.b->id(),
                                                    *utils::parse("tcp://127.0.0.1:" + std::to_string(p.b->port()) + "/"),
                                                    false, constants::protocol_name);
  tcp::resolver resolver(p.io);
  // numeric_host keeps the resolver from doing a name lookup.
  auto hosts = resolver.resolve("127.0.0.1", std::to_string(p.b->port()), tcp::resolver::numeric_host);
  transport_test::outcome_t<tcp::endpoint> connected;
  transport_test::connect(*stream, hosts, connected);
  ASSERT_TRUE(p.run_until([&] { return connected.done(); }));
  ASSERT_TRUE(connected.value);
  transport_test::outcome_t<transport_test::handshake_result_t> shaken;
  transport_test::handshake(*stream, shaken);
  ASSERT_TRUE(p.run_until([&] { return shaken.done(); }));
  // The handshake itself succeeds, since B learns who is calling from the certificate and can
  // refuse only after that.
  ASSERT_TRUE(shaken.value);
  // Closed by B without a Hello.
  std::string buffer(4096, '\0');
  transport_test::outcome_t<std::size_t> read;
  transport_test::recv(*stream, buffer, read);
  ASSERT_TRUE(p.run_until([&] { return read.done(); }));
  // A Hello from B would have completed the read with data; an error means the connection ended
  // first.
  EXPECT_TRUE(read.error);
  EXPECT_TRUE(log.contains("peer '" + short_of(p.a->id()) + "' is already online, ignoring request"));
  run_for(p.io, 30ms);
  EXPECT_TRUE(p.connected());
  // Compares the pointers as well as the number, so a replaced session would be noticed.
  EXPECT_EQ(daemon_t::children(p.b->peers(), short_of(p.a->id()) + "/"), live);
}

TEST(PeerSupervisor, DeviceNeverAddedIsRefusedAfterTheHandshake) {
  conn::log_capture_t log;
  pair_t p;
  ASSERT_TRUE(p.a->launch());
  ASSERT_TRUE(p.b->launch());
  // A knows B; B has never heard of A.
  ASSERT_NO_FATAL_FAILURE(p.a->befriend(p.b->id(), "b", "f"));
  // B gets another device, a folder and a file in it, so that there is something A could have
  // learnt if B had let it in.
  ASSERT_NO_FATAL_FAILURE(p.b->befriend(conn::identity_t("someone").id, "someone", "f"));
  ASSERT_NO_FATAL_FAILURE(p.b->scanned("f", "secret", {1}));
  ASSERT_NO_FATAL_FAILURE(p.a->introduce(*p.b));
  ASSERT_TRUE(p.run_until([&] { return log.contains("unknown peer '" + short_of(p.a->id()) + "' for the cluster"); }));
  // The refusal logged above comes first because A is also offline with no children before it
  // dials, and this condition alone could hold too early.
  ASSERT_TRUE(p.run_until([&] {
    return p.a->state_of(p.b->id()) == state_t::offline && daemon_t::children(p.a->peers(), "").empty();
  }));
  // B made no session, so it sent no Hello and no cluster config: A learnt nothing of B.
  EXPECT_TRUE(daemon_t::children(p.b->peers(), "").empty());
  EXPECT_FALSE(p.b->cluster().get_devices().by_sha256(p.a->id().get_sha256()));
  EXPECT_FALSE(log.contains("controller/"));
  auto b_in_a = p.a->cluster().get_devices().by_sha256(p.b->id().get_sha256());
  EXPECT_EQ(b_in_a->get_remote_folder_infos().size(), 0u);
  EXPECT_TRUE(p.a->files_of(p.b->id(), "f").empty());
}

TEST(PeerSupervisor, CertificateOfAnotherDeviceIsRefused) {
  conn::log_capture_t log;
  pair_t p;
  ASSERT_TRUE(p.a->launch());
  conn::identity_t expected("expected");
  ASSERT_NO_FATAL_FAILURE(p.a->befriend(expected.id, "expected", "f"));
  // The peer's address answers with another device's certificate.
  conn::identity_t impostor("impostor");
  session::bep_peer_t other(p.io, impostor.pair);
  auto uri = *utils::parse("tcp://127.0.0.1:" + std::to_string(other.port()) + "/");
  p.a->contact(new model::diff::modify::update_contact_t(p.a->cluster(), expected.id, {uri}));
  // The shutdown line proves that the dial was made and has ended. The other two conditions are
  // already true before the contact is handled.
  ASSERT_TRUE(p.run_until([&] {
    return log.contains("on_child_shutdown, init/active:" + short_of(expected.id)) &&
           p.a->state_of(expected.id) == state_t::offline && daemon_t::children(p.a->peers(), "").empty();
  }));
  EXPECT_TRUE(daemon_t::children(p.a->controllers(), "controller/").empty());
  EXPECT_FALSE(log.contains("controller/"));
  EXPECT_TRUE(other.received().empty()); // not even a Hello
}

TEST(PeerSupervisor, OnlineReportOfAnUnknownDeviceEndsThatSession) {
  pair_t p;
  ASSERT_TRUE(p.connect());
  auto sessions = daemon_t::children(p.a->peers(), short_of(p.b->id()) + "/");
  ASSERT_EQ(sessions.size(), 1u);
  // Keeps the session alive after the supervisor has dropped it, so that its state and shutdown
  // reason can be read.
  trellis::actor_ptr_t session(sessions[0]);
  // Judged against a cluster that does not hold B: the diff says unknown.
  model::cluster_ptr_t bare(new model::cluster_t(p.a->cluster().get_device(), 1, 1));
  p.a->update(new model::diff::peer::peer_state_t(*bare, p.b->id().get_sha256(), session->get_address(), state_t::online));
  ASSERT_TRUE(p.run_until([&] { return session->get_state() == trellis::state_t::shut_down; }));
  EXPECT_EQ(code_of(session->get_shutdown_reason()),
            std::string("model error/") + std::to_string(int(model::error_code_t::peer_device_unknown)));
  // Ending the session on A must take B's end down too.
  ASSERT_TRUE(p.run_until([&] { return p.apart(); }));
}

// The same device comes back on a fresh port each round, going from dial to handshake, online and
// offline, so anything left over from one round would hinder the next.
TEST(PeerSupervisor, PeerWhoseSessionEndedIsDialledAgainAndEachHandshakeFinishes) {
  constexpr int rounds = race_rounds / 2;
  conn::log_capture_t log;
  pair_t p;
  ASSERT_TRUE(p.a->launch());
  conn::identity_t scripted{"scripted"};
  p.a->befriend(scripted.id, "scripted", "f");
  auto& d = *p.a;
  auto sessions = [&] { return daemon_t::children(d.peers(), short_of(scripted.id) + "/"); };
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // A new listener each time, as a peer that comes back announces.
    session::bep_peer_t peer(p.io, scripted.pair);
    auto uri = *utils::parse("tcp://127.0.0.1:" + std::to_string(peer.port()) + "/");
    d.contact(new model::diff::modify::update_contact_t(d.cluster(), scripted.id, {uri}));
    ASSERT_TRUE(p.run_until([&] { return peer.ready(); })) << "the dial or its handshake stalled";
    proto::ClusterConfig config;
    auto* folder = config.add_folders();
    folder->set_id("f");
    folder->set_label("docs");
    folder->add_devices()->set_id(std::string(scripted.id.get_sha256()));
    folder->add_devices()->set_id(std::string(d.id().get_sha256()));
    // Hello and cluster config go out in a single write, so the daemon may get both in one read
    // and has to carry the second over into the session.
    peer.write(session::hello_bytes("scripted") + session::frame_bytes(config));
    ASSERT_TRUE(p.run_until([&] { return d.state_of(scripted.id) == state_t::online && sessions().size() == 1; }));
    // The peer ends the session: its side of the connection closes.
    peer.close();
    // The peer must be offline and the initiator gone as well as the session, or the next round's
    // contact could be dropped.
    ASSERT_TRUE(p.run_until([&] {
      return d.state_of(scripted.id) == state_t::offline && sessions().empty() &&
             daemon_t::children(d.peers(), "init/").empty();
    }));
  }
  EXPECT_TRUE(d.errors().empty()) << d.errors().front();
}

} // namespace
} // namespace tallowmere::test::pair
