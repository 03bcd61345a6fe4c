// Plain and TLS stream transports over real loopback connections.

#include "transport/support/fixture.h"

#include "transport/stream.h"
#include "utils/constants.h"
#include "trellis/trellis.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace transport_test {
namespace {

// Matches substrings, not whole lines, and is false for an empty list.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](auto& line) { return line.find(text) != std::string::npos; });
}

// Keeps both ends of one connection together with their handshake results, so a test can go on
// using the transports after the helper has returned.
struct tls_pair_t {
  transport::stream_sp_t client;
  transport::stream_sp_t server;
  outcome_t<handshake_result_t> client_hs;
  outcome_t<handshake_result_t> server_hs;
};

// Holds the two identities by value while the transports get pointers to their key pairs. Tests
// keep the transports in locals, which are gone before the fixture's members are destroyed.
class TlsStream : public ::testing::Test {
protected:
  /// Connects a client transport (expecting `expected`) to an accepted server transport and
  /// runs both handshakes to their end.
  void handshake_pair(tls_pair_t& p, const utils::key_pair_t* client_key, const model::device_id_t& expected) {
    auto acceptor = loop.listen();
    auto port = acceptor.local_endpoint().port();
    std::optional<tcp::socket> accepted;
    acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket sock) {
      // In a lambda this returns from the handler alone. The failure is recorded, `accepted` stays
      // empty, and the wait below runs into its deadline.
      ASSERT_FALSE(ec);
      accepted.emplace(std::move(sock));
    });
    auto uri = utils::parse("tcp://127.0.0.1:" + std::to_string(port) + "/");
    // `client_key` may be null, which gives a client that has no certificate to present.
    p.client = transport::create_client_tls_stream(loop.sup.get(), client_key, expected, *uri, false,
                                                   tallowmere::constants::protocol_name);
    outcome_t<tcp::endpoint> connected;
    connect(*p.client, loop.loopback(port), connected);
    // The two ends finish independently, and the client may be connected before the accept handler
    // has run. Waiting for both keeps `*accepted` below from being read while empty.
    ASSERT_TRUE(loop.run_until([&] { return connected.done() && accepted; }));
    ASSERT_TRUE(connected.value);
    EXPECT_EQ(connected.value->port(), port);
    p.server = transport::create_accepted_tls_stream(loop.sup.get(), &server.pair, std::move(*accepted),
                                                     tallowmere::constants::protocol_name);
    // Both handshakes are started before the loop runs, since each side needs messages from the
    // other to get on.
    handshake(*p.client, p.client_hs);
    handshake(*p.server, p.server_hs);
    // Done means ended either way. Success is not asserted here because several tests expect a
    // failure and judge the two results themselves.
    ASSERT_TRUE(loop.run_until([&] { return p.client_hs.done() && p.server_hs.done(); }));
  }

  log_capture_t log;
  loop_t loop;
  identity_t server{"server"};
  identity_t client{"client"};
};

TEST_F(TlsStream, MutualHandshakeProvesExpectedIdAndReportsClient) {
  tls_pair_t p;
  handshake_pair(p, &client.pair, server.id);
  // The message after an ASSERT is evaluated on failure alone, so `error` is dereferenced just
  // when there is no value.
  ASSERT_TRUE(p.client_hs.value) << p.client_hs.error->message();
  ASSERT_TRUE(p.server_hs.value) << p.server_hs.error->message();
  EXPECT_TRUE(p.client_hs.value->valid);
  EXPECT_TRUE(p.client_hs.value->has_cert);
  ASSERT_TRUE(p.client_hs.value->peer);
  EXPECT_EQ(*p.client_hs.value->peer, server.id);
  ASSERT_TRUE(p.server_hs.value->peer);
  EXPECT_EQ(*p.server_hs.value->peer, client.id);
  EXPECT_EQ(p.server_hs.value->endpoint.address().to_string(), "127.0.0.1");
  // The id is the server's, so this line comes from the client's check of its peer.
  EXPECT_TRUE(contains(log.lines(), "tls, peer device_id = " + std::string(server.id.get_short())));
  EXPECT_TRUE(log.warnings().empty());

  // Bytes travel both ways through the TLS streams.
  std::string hello = "hello over tls", reply = "and back";
  // Receiving fills the existing size of the string, so both are sized in advance and later cut to
  // the reported count, for example 14 bytes for the greeting.
  std::string in_server(64, '\0'), in_client(64, '\0');
  outcome_t<std::size_t> sent, received, sent_back, received_back;
  send(*p.client, hello, sent);
  recv(*p.server, in_server, received);
  // Both operations have to end before going on, as each still refers to strings and outcomes of
  // this test.
  ASSERT_TRUE(loop.run_until([&] { return sent.done() && received.done(); }));
  ASSERT_TRUE(received.value);
  EXPECT_EQ(*sent.value, hello.size());
  EXPECT_EQ(in_server.substr(0, *received.value), hello);
  send(*p.server, reply, sent_back);
  recv(*p.client, in_client, received_back);
  ASSERT_TRUE(loop.run_until([&] { return sent_back.done() && received_back.done(); }));
  ASSERT_TRUE(received_back.value);
  EXPECT_EQ(in_client.substr(0, *received_back.value), reply);

  boost::system::error_code ec;
  EXPECT_EQ(p.client->local_address(ec).to_string(), "127.0.0.1");
  EXPECT_FALSE(ec);
}

TEST_F(TlsStream, CancelAbortsIdleReadUnderTls) {
  tls_pair_t p;
  handshake_pair(p, &client.pair, server.id);
  ASSERT_TRUE(p.client_hs.value && p.server_hs.value);
  std::string buffer(16, '\0');
  outcome_t<std::size_t> idle;
  recv(*p.client, buffer, idle);
  // Lets the read get as far as waiting on the socket, so that the cancel meets an operation which
  // is really pending. Cancelling between steps is a separate test below.
  loop.poll();
  p.client->cancel();
  ASSERT_TRUE(loop.run_until([&] { return idle.done(); }));
  ASSERT_TRUE(idle.error);
  EXPECT_EQ(*idle.error, boost::asio::error::operation_aborted);
}

TEST_F(TlsStream, WrongExpectedIdFailsWithWarning) {
  identity_t other{"other"};
  tls_pair_t p;
  // The server proves `server` while the client expects `other`. Both are well-formed identities,
  // so the id comparison is what fails.
  handshake_pair(p, &client.pair, other.id);
  ASSERT_TRUE(p.client_hs.error);
  // The SSL category shows that the refusal came from within the TLS handshake and not from a
  // broken connection.
  EXPECT_EQ(p.client_hs.error->category(), boost::asio::error::get_ssl_category());
  EXPECT_TRUE(p.server_hs.error);
  auto expected = "unexpected peer device_id. Got: " + std::string(server.id.get_short()) +
                  ", expected: " + std::string(other.id.get_short());
  auto warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // The captured line starts with its level, hence the added prefix. The exact match fixes which
  // id is reported as received and which as expected.
  EXPECT_EQ(warnings[0], "warning " + expected);
}

TEST_F(TlsStream, ClientWithoutCertificateIsRefused) {
  // A client without a key pair presents nothing; the accepting side demands a certificate.
  tls_pair_t p;
  handshake_pair(p, nullptr, server.id);
  ASSERT_TRUE(p.server_hs.error);
  EXPECT_TRUE(p.client_hs.error);
  // The client was told the right id, so the failure must not be logged as a mismatch.
  EXPECT_FALSE(contains(log.lines(), "unexpected peer device_id"));
}

TEST_F(TlsStream, BadKeyMaterialFailsFirstOperationWithError) {
  utils::key_pair_t broken;
  broken.cert_data = "not a certificate";
  broken.key_data = "not a key";
  auto uri = utils::parse("tcp://127.0.0.1:1/");
  // Creation still returns a transport for unusable key data; the error is held back until the
  // first operation reports it through its callback.
  auto stream = transport::create_client_tls_stream(loop.sup.get(), &broken, server.id, *uri, false, {});
  ASSERT_TRUE(stream);
  outcome_t<tcp::endpoint> connected;
  connect(*stream, loop.loopback(1), connected);
  ASSERT_TRUE(loop.run_until([&] { return connected.done(); }));
  ASSERT_TRUE(connected.error);
  // A refused connection to port 1 would carry a system error. The SSL category shows that the key
  // material was the cause.
  EXPECT_EQ(connected.error->category(), boost::asio::error::get_ssl_category());

  // A certificate with the wrong key fails the same way.
  identity_t other{"other"};
  // Each half is valid by itself, but the key does not belong to the certificate.
  utils::key_pair_t mixed;
  mixed.cert_data = server.pair.cert_data;
  mixed.key_data = other.pair.key_data;
  // The socket is already connected, so on the accepting side the handshake is the first
  // operation. `b` stays open throughout, which rules out a closed peer as the reason for the
  // error.
  auto [a, b] = loop.socket_pair();
  auto accepted = transport::create_accepted_tls_stream(loop.sup.get(), &mixed, std::move(a), {});
  outcome_t<handshake_result_t> hs;
  handshake(*accepted, hs);
  ASSERT_TRUE(loop.run_until([&] { return hs.done(); }));
  EXPECT_TRUE(hs.error);
}

// The hello goes out at once and its completion waits in the queue: no socket operation is
// pending when the cancel comes, and the handshake's next step is a read nobody answers.
TEST_F(TlsStream, CancelBetweenTheStepsOfAHandshakeAbortsIt) {
  auto acceptor = loop.listen();
  auto port = acceptor.local_endpoint().port();
  // Accepts the connection but neither reads nor writes, so the client's handshake cannot finish
  // by itself.
  tcp::socket silent{loop.io};
  acceptor.async_accept(silent, [](const boost::system::error_code&) {});
  auto uri = utils::parse("tcp://127.0.0.1:" + std::to_string(port) + "/");
  auto stream = transport::create_client_tls_stream(loop.sup.get(), &client.pair, server.id, *uri, false, {});
  outcome_t<tcp::endpoint> connected;
  connect(*stream, loop.loopback(port), connected);
  ASSERT_TRUE(loop.run_until([&] { return connected.done() && silent.is_open(); }));
  outcome_t<handshake_result_t> hs;
  handshake(*stream, hs);
  // The loop has not run since the handshake was started, so the cancel falls between two of its
  // steps. If it were lost, the next read would wait for an answer that does not come and the
  // deadline would expire.
  stream->cancel();
  ASSERT_TRUE(loop.run_until([&] { return hs.done(); })) << "the handshake went on after the cancel";
  ASSERT_TRUE(hs.error);
  EXPECT_EQ(*hs.error, boost::asio::error::operation_aborted);
}

TEST_F(TlsStream, OnlyPlainStreamIsUpgradeable) {
  // The two configurations differ in the TLS options, and these decide which kind of stream is
  // created. Nothing is connected here; the type is all that is checked.
  transport::transport_config_t tls{transport::ssl_option_t{server.id, &client.pair, false, {}}, {}, loop.sup.get(), {}, true};
  auto a = transport::create_stream(tls);
  EXPECT_EQ(dynamic_cast<transport::upgradeable_stream_base_t*>(a.get()), nullptr);
  transport::transport_config_t plain{{}, {}, loop.sup.get(), {}, true};
  auto b = transport::create_stream(plain);
  EXPECT_NE(dynamic_cast<transport::upgradeable_stream_base_t*>(b.get()), nullptr);
}

TEST_F(TlsStream, UpgradedPlainStreamsHandshakeOverSameConnection) {
  auto [accepted, connected] = loop.socket_pair();
  // Each configuration takes over one end of the same connection. The last field is true for the
  // active side and false for the passive one.
  transport::transport_config_t active_cfg{{}, *utils::parse("tcp://localhost:1/"), loop.sup.get(), std::move(connected), true};
  transport::transport_config_t passive_cfg{{}, {}, loop.sup.get(), std::move(accepted), false};
  // The static cast relies on a configuration without TLS options yielding an upgradeable stream,
  // which the test above checks. For a TLS stream it would be invalid.
  auto active = boost::static_pointer_cast<transport::upgradeable_stream_base_t>(transport::create_stream(active_cfg));
  auto passive = boost::static_pointer_cast<transport::upgradeable_stream_base_t>(transport::create_stream(passive_cfg));

  // The plain handshake exchanges nothing and reports no device id.
  outcome_t<handshake_result_t> plain;
  // Just the active side runs it, and it still completes, which shows that no answer from the peer
  // is needed.
  handshake(*active, plain);
  ASSERT_TRUE(loop.run_until([&] { return plain.done(); }));
  ASSERT_TRUE(plain.value);
  EXPECT_TRUE(plain.value->valid);
  EXPECT_FALSE(plain.value->has_cert);
  EXPECT_FALSE(plain.value->peer);

  // The passive side of a relayed session still proves the id it expects: it is a TLS server here.
  transport::ssl_option_t as_client{server.id, &client.pair, true, tallowmere::constants::protocol_name};
  transport::ssl_option_t as_server{client.id, &server.pair, false, tallowmere::constants::protocol_name};
  // The flag is true for the end that acts as TLS client and false for the TLS server. The two
  // ends must differ, or neither handshake could complete.
  auto tls_client = active->upgrade(as_client, true);
  auto tls_server = passive->upgrade(as_server, false);
  // The plain transports are released before the handshake, so the upgraded ones have to keep the
  // connection alive on their own.
  active.reset();
  passive.reset();
  outcome_t<handshake_result_t> c, s;
  handshake(*tls_client, c);
  handshake(*tls_server, s);
  ASSERT_TRUE(loop.run_until([&] { return c.done() && s.done(); }));
  ASSERT_TRUE(c.value) << c.error->message();
  ASSERT_TRUE(s.value) << s.error->message();
  // Both directions are checked: each side was given an expected id and reports that same id as
  // its peer.
  EXPECT_EQ(*c.value->peer, server.id);
  EXPECT_EQ(*s.value->peer, client.id);
}

class PlainStream : public ::testing::Test {
protected:
  /// A plain transport over the accepted end of a loopback pair, and the other end.
  std::pair<transport::stream_sp_t, tcp::socket> accepted_stream() {
    auto [a, b] = loop.socket_pair();
    transport::transport_config_t cfg{{}, {}, loop.sup.get(), std::move(a), false};
    // The caller has to hold on to the second element even if it is not used, because destroying
    // that socket closes the connection under the transport.
    return {transport::create_stream(cfg), std::move(b)};
  }

  log_capture_t log;
  loop_t loop;
};

TEST_F(PlainStream, HandshakeOnUnconnectedSocketFails) {
  // The socket field is left empty, so there is no connection for the handshake to report on.
  transport::transport_config_t cfg{{}, {}, loop.sup.get(), {}, true};
  auto stream = transport::create_stream(cfg);
  outcome_t<handshake_result_t> hs;
  handshake(*stream, hs);
  ASSERT_TRUE(loop.run_until([&] { return hs.done(); }));
  EXPECT_TRUE(hs.error);
  boost::system::error_code ec;
  // A failure is reported through `ec`, and the address returned with it is the unspecified
  // 0.0.0.0.
  EXPECT_EQ(stream->local_address(ec), boost::asio::ip::address{boost::asio::ip::address_v4::any()});
  EXPECT_TRUE(ec);
}

TEST_F(PlainStream, ConnectRefusedReachesErrorCallback) {
  auto acceptor = loop.listen();
  auto port = acceptor.local_endpoint().port();
  // Listening and then closing yields a port on which nothing listens any more, so the connect is
  // refused at once and does not have to time out.
  acceptor.close();
  transport::transport_config_t cfg{{}, {}, loop.sup.get(), {}, true};
  auto stream = transport::create_stream(cfg);
  outcome_t<tcp::endpoint> connected;
  connect(*stream, loop.loopback(port), connected);
  ASSERT_TRUE(loop.run_until([&] { return connected.done(); }));
  ASSERT_TRUE(connected.error);
  EXPECT_EQ(*connected.error, boost::asio::error::connection_refused);
}

TEST_F(PlainStream, CancelAbortsOncePerBatchAndAgainAfterwards) {
  auto [stream, b] = accepted_stream();
  std::string buffer(16, '\0');
  outcome_t<std::size_t> first;
  recv(*stream, buffer, first);
  // The read is pending, and the loop does not run between the two cancels, so the first one's
  // aborted completion is still undelivered when the second comes.
  stream->cancel();
  stream->cancel(); // aborted completion still queued: does nothing, logs nothing
  ASSERT_TRUE(loop.run_until([&] { return first.done(); }));
  ASSERT_TRUE(first.error);
  EXPECT_EQ(*first.error, boost::asio::error::operation_aborted);

  // Once the abort has been delivered, a cancel must take effect again. A transport that stayed in
  // its cancelled state would leave this read hanging.
  outcome_t<std::size_t> second;
  recv(*stream, buffer, second);
  stream->cancel();
  ASSERT_TRUE(loop.run_until([&] { return second.done(); }));
  ASSERT_TRUE(second.error);
  EXPECT_EQ(*second.error, boost::asio::error::operation_aborted);
  EXPECT_TRUE(log.warnings().empty());
}

TEST_F(PlainStream, CancelRacingNormalCompletionStillAbortsLaterIdleRead) {
  auto [stream, b] = accepted_stream();
  std::string data = "x";
  outcome_t<std::size_t> sent;
  send(*stream, data, sent);
  // Let the write finish on the socket, then cancel before its handler has run on the strand.
  loop.io.restart();
  loop.io.run_one();
  stream->cancel();
  // The write may end either way, depending on how the cancel met it, so the test asks just for it
  // to end.
  ASSERT_TRUE(loop.run_until([&] { return sent.done(); }));

  std::string buffer(16, '\0');
  outcome_t<std::size_t> idle;
  recv(*stream, buffer, idle);
  // The read is now waiting on the socket. If the earlier cancel were still counted as in
  // progress, the next one would be ignored and the read would sit until the 2 second deadline.
  loop.poll();
  stream->cancel();
  ASSERT_TRUE(loop.run_until([&] { return idle.done(); }, 2s)) << "cancel did not abort the idle read";
  ASSERT_TRUE(idle.error);
  EXPECT_EQ(*idle.error, boost::asio::error::operation_aborted);
}

TEST_F(PlainStream, CancelBetweenTheStepsOfAWholeWriteAbortsIt) {
  auto [stream, peer] = accepted_stream(); // the peer never reads
  // 64 << 20 is 67,108,864 bytes. A write of this size takes several steps, and with a peer that
  // does not read it cannot complete normally.
  std::string data(64 << 20, 'x');         // far more than the socket buffers hold
  outcome_t<std::size_t> sent;
  send(*stream, data, sent); // the first part is written at once; its completion is queued
  // The loop has not run yet, so the cancel arrives after the first part was written and before
  // the next is started. It has to stop the remaining steps as well as a pending socket operation.
  stream->cancel();
  ASSERT_TRUE(loop.run_until([&] { return sent.done(); })) << "the write went on after the cancel";
  ASSERT_TRUE(sent.error);
  EXPECT_EQ(*sent.error, boost::asio::error::operation_aborted);
}

TEST_F(PlainStream, CallbackDroppingLastReferenceClosesAfterwards) {
  auto [stream, b] = accepted_stream();
  std::string data = "ping";
  bool called = false;
  // The init-capture gives the lambda a real reference to `stream`, which is a structured binding
  // and cannot be captured directly before C++20.
  transport::io_fn_t ok = [&called, &stream = stream](std::size_t) {
    stream.reset(); // the pending operation still holds the transport
    called = true;
  };
  // Sets the flag too, so a failed send ends the wait promptly. The check that `stream` is null
  // then tells the two callbacks apart, as this one does not reset it.
  transport::error_fn_t fail = [&](const boost::system::error_code&) { called = true; };
  stream->async_send(boost::asio::buffer(data), ok, fail);
  // The call takes the callbacks over and leaves the caller's objects empty, so they cannot be
  // reused for a second operation.
  EXPECT_FALSE(ok);
  EXPECT_FALSE(fail);
  ASSERT_TRUE(loop.run_until([&] { return called; }));
  EXPECT_FALSE(stream);
  // The peer sees the bytes, then the end of the connection.
  std::string in(16, '\0');
  boost::system::error_code ec;
  auto n = b.read_some(boost::asio::buffer(in), ec);
  EXPECT_EQ(in.substr(0, n), "ping");
  // The first read drained the 4 bytes, so this one reports how the connection ended: an orderly
  // close, which happens once the finished operation lets go of the transport.
  b.read_some(boost::asio::buffer(in), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

struct wake_t {
  int value = 0;
};

// Records the number carried by the last message it received, so a test can tell whether the
// message queue was processed.
class wake_actor_t : public trellis::actor_base_t {
public:
  using actor_base_t::actor_base_t;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    // The hook is called for each plugin in turn. Comparing the identity picks out the starter
    // plugin, which makes the static cast below valid, and the subscription is made while that
    // plugin is being activated.
    if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
      static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&wake_actor_t::on_wake);
  }
  void on_wake(trellis::message_t<wake_t>& message) noexcept { woken = message.payload.value; }
  int woken = 0;
};

TEST_F(PlainStream, MessageSentFromCallbackIsDeliveredWithinTheCompletion) {
  auto actor = loop.sup->create_actor<wake_actor_t>().timeout(5s).finish();
  // Created outside a strand handler: its start-up messages wait in the queue.
  boost::asio::post(*loop.strand, [&] { loop.sup->do_process(); });
  // The actor has to be operational before the send, so that its subscription is in place and the
  // message has a receiver.
  ASSERT_TRUE(loop.run_until([&] { return actor->get_state() == trellis::state_t::operational; }));
  auto [stream, b] = accepted_stream();
  std::string data = "ping";
  bool called = false;
  transport::io_fn_t ok = [&](std::size_t) {
    // Sending puts the message into the supervisor's queue; something must process that queue
    // afterwards for the actor to see it.
    actor->send<wake_t>(actor->get_address(), 7);
    called = true;
  };
  transport::error_fn_t fail = [&](const boost::system::error_code&) { called = true; };
  stream->async_send(boost::asio::buffer(data), ok, fail);
  auto end = std::chrono::steady_clock::now() + 10s;
  loop.io.restart();
  // The loop is driven one handler at a time and stops after the one that ran the callback.
  // Running on could let a later handler process the queue and hide a message left behind by this
  // completion.
  while (!called && std::chrono::steady_clock::now() < end)
    loop.io.run_one_for(10ms);
  ASSERT_TRUE(called);
  // `woken` starts at 0, so 7 can come from the delivered message alone.
  EXPECT_EQ(actor->woken, 7) << "the queue was not processed after the callback";
}

TEST(StreamTeardown, LoopDestroyedWithQueuedHandlersRunsNoCallback) {
  // Declared outside the block because it is read after the loop is gone. The other locals the
  // callbacks refer to are declared after `loop` and so are destroyed before it, which is why a
  // callback run during teardown would touch dead objects.
  bool called = false;
  {
    loop_t loop;
    // The supervisor goes first, so the loop can be dropped without running anything more.
    loop.sup->shutdown();
    ASSERT_TRUE(loop.run_until([&] { return loop.sup->get_state() == trellis::state_t::shut_down; }));
    loop.run_at_exit = false;
    auto [a, b] = loop.socket_pair();
    transport::transport_config_t cfg{{}, {}, loop.sup.get(), std::move(a), false};
    auto stream = transport::create_stream(cfg);
    std::string buffer(16, '\0');
    transport::io_fn_t ok = [&](std::size_t) { called = true; };
    transport::error_fn_t fail = [&](const boost::system::error_code&) { called = true; };
    stream->async_recv(boost::asio::buffer(buffer), ok, fail);
    std::string data = "queued";
    outcome_t<std::size_t> sent;
    send(*stream, data, sent);
    // The pending read and write still hold the transport, so it now lives just as long as their
    // handlers do.
    stream.reset();
    b.close();
    // The completions reach the socket layer; their handlers wait on the strand.
    loop.io.restart();
    loop.io.run_one();
  }
  // Destroying the loop must discard the waiting handlers without calling them. Both callbacks set
  // the flag, so an abort reported during teardown would be noticed as well.
  EXPECT_FALSE(called);
}

} // namespace
} // namespace transport_test
