// The peer session over real TLS on loopback against a scripted peer: the Hello both ways and
// the online report, the wait for the controller, the send queue and its notifications, Pings
// and the receive timer, the Close at the end, I/O errors, and the offline report. Writes that
// complete late, in an order the test chooses, run over a held transport instead.

#include "net/support/session_fixture.h"

#include "utils/error_code.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace tallowmere::test::session {
namespace {

using PeerActor = session_fixture_t;

TEST_F(PeerActor, HelloBothWaysThenFramesWaitForStartReading) {
  proto::ClusterConfig config;
  config.add_folders()->set_id("f1");
  // The peer's Hello, ClusterConfig and Index arrive in one write.
  ASSERT_NO_FATAL_FAILURE(open(frame_bytes(config) + frame_bytes(index_named("f1"))));

  auto hellos = peer->all<proto::Hello>();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0]->device_name(), "own-device");
  EXPECT_EQ(hellos[0]->client_name(), "tallowmere");
  EXPECT_EQ(hellos[0]->client_version(), "v0.3.0");

  ASSERT_EQ(coordinator->reports.size(), 1u);
  auto& online = coordinator->reports[0];
  EXPECT_TRUE(online.known);
  EXPECT_EQ(online.session, session->get_address());
  EXPECT_EQ(online.client_name, "tallowmere");
  EXPECT_EQ(online.endpoint, endpoint);
  EXPECT_TRUE(online.custom_empty);
  EXPECT_EQ(peer_device->get_state(), model::device_state_t::online);
  EXPECT_EQ(session->get_identity(),
            std::string(remote.id.get_short()) + "/tcp/127.0.0.1:" + std::to_string(endpoint.port()));
  EXPECT_TRUE(log.has("read_hello, from remote-device (tallowmere v0.3.0)"));

  // Nothing goes to a controller that has not asked; start false only records it.
  controller->start_reading(session->get_address(), false);
  deliver();
  run_for(200ms);
  EXPECT_TRUE(controller->forwarded.empty());
  controller->transfer(session->get_address(), frame_bytes(index_named("mine")));
  deliver();
  ASSERT_TRUE(run_until([&] { return peer->count(2) == 1; }));
  ASSERT_TRUE(run_until([&] { return controller->pops.size() == 1; }));
  EXPECT_EQ(controller->pops[0], frame_bytes(index_named("mine")).size());
  // The Hello went out before any controller was known: neither a push nor a pop for it, and
  // the controller's own frame is counted by the controller.
  EXPECT_TRUE(controller->pushes.empty());
  EXPECT_TRUE(controller->forwarded.empty());

  // Started: what came with the Hello is handled without another byte from the peer.
  controller->start_reading(session->get_address());
  deliver();
  ASSERT_TRUE(run_until([&] { return controller->forwarded.size() == 2; }));
  EXPECT_EQ(controller->forwarded[0]->payload.index(), 0u);
  EXPECT_EQ(std::get<0>(controller->forwarded[0]->payload)->folders(0).id(), "f1");
  EXPECT_EQ(controller->forwarded[1]->payload.index(), 1u);
  EXPECT_EQ(std::get<1>(controller->forwarded[1]->payload)->folder(), "f1");
  EXPECT_FALSE(peer->garbled());
  EXPECT_TRUE(log.warnings().empty());
}

TEST_F(PeerActor, IdentityNamesPeerProtocolAndBracketedIpv6Endpoint) {
  struct case_t {
    const char* name;
    tcp::endpoint endpoint;
    std::string proto;
    std::string suffix;
  };
  const case_t cases[] = {
      {"ipv4 tcp", {boost::asio::ip::make_address("10.1.2.3"), 22000}, "tcp", "/tcp/10.1.2.3:22000"},
      {"ipv6 relay", {boost::asio::ip::make_address("fe80::1"), 443}, "relay", "/relay/[fe80::1]:443"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Never connected: the Hello's write fails and the session ends by itself.
    auto uri = utils::parse("tcp://127.0.0.1:1/");
    auto stream = transport::create_client_tls_stream(loop.sup.get(), &own.pair, remote.id, *uri, false, {});
    auto actor = loop.sup->create_actor<net::peer_actor_t>()
                     .timeout(3s)
                     .device_name("own-device")
                     .peer_device_id(remote.id)
                     .bep_config(bep)
                     .transport(stream)
                     .coordinator(coordinator->get_address())
                     .cluster(cluster)
                     .peer_endpoint(c.endpoint)
                     .peer_proto(c.proto)
                     .finish();
    ASSERT_TRUE(actor);
    EXPECT_EQ(actor->get_identity(), std::string(remote.id.get_short()) + c.suffix);
    deliver();
    ASSERT_TRUE(run_until([&] { return actor->get_state() == trellis::state_t::shut_down; }));
  }
  // The device was never online: no report either way.
  EXPECT_TRUE(coordinator->reports.empty());
}

TEST_F(PeerActor, PingsEveryTxTimeoutEachAnnouncedToTheController) {
  bep.tx_timeout = 150;
  ASSERT_NO_FATAL_FAILURE(open_controlled());
  ASSERT_TRUE(run_until([&] { return peer->count(7) >= 3; }));
  // A timer never fires early: the first Ping is at least one tx_timeout after the start.
  auto first = std::find_if(peer->received().begin(), peer->received().end(),
                            [](auto& m) { return m.index() == 7; }) -
               peer->received().begin();
  EXPECT_GE(peer->arrivals()[static_cast<std::size_t>(first)] - started_at, 150ms);
  auto ping_size = frame_bytes(proto::Ping{}).size();
  EXPECT_GE(std::count(controller->pushes.begin(), controller->pushes.end(), ping_size), 2);
  EXPECT_GE(std::count(controller->pops.begin(), controller->pops.end(), ping_size), 2);
}

// The peer writes one frame every 300 ms for longer than the receive timer's 1 s.
struct keepalive_case_t {
  const char* name;
  bool responses; ///< Responses to the controller's requests, else Pings
};

void PrintTo(const keepalive_case_t& c, std::ostream* out) { *out << c.name; }

class PeerActorKeepalive : public session_fixture_t, public ::testing::WithParamInterface<keepalive_case_t> {};

TEST_P(PeerActorKeepalive, EveryWholeFrameRestartsTheReceiveTimer) {
  bep.rx_timeout = 1000;
  ASSERT_NO_FATAL_FAILURE(open_controlled());
  constexpr int frames = 6;
  constexpr auto gap = 300ms; // frames * gap well past rx_timeout, each gap well under it
  if (GetParam().responses) {
    auto file = peer_file("a.bin", 128 * 1024, frames);
    for (std::uint32_t i = 0; i < frames; ++i)
      controller->ask(session->get_address(), file, block_of(file, i), 60s);
    deliver();
    ASSERT_TRUE(run_until([&] { return peer->count(4) == frames; }));
    for (auto* request : peer->all<proto::Request>()) {
      proto::Response response;
      response.set_id(request->id());
      response.set_data(std::string(static_cast<std::size_t>(request->size()), 'r'));
      peer->write_pieces(frame_bytes(response), frame_bytes(response).size(), gap);
    }
  } else {
    std::string pings;
    for (int i = 0; i < frames; ++i)
      pings += frame_bytes(proto::Ping{});
    peer->write_pieces(pings, frame_bytes(proto::Ping{}).size(), gap);
  }
  ASSERT_TRUE(run_until([&] { return peer->idle() || peer->closed(); }));
  EXPECT_EQ(session->get_state(), trellis::state_t::operational);
  EXPECT_TRUE(controller->forwarded.empty());
  if (GetParam().responses) {
    EXPECT_EQ(controller->answers.size(), static_cast<std::size_t>(frames));
  }

  // Then silence: the session ends on its receive timer and says so.
  ASSERT_TRUE(wait_end());
  EXPECT_NE(close_reason().find("rx timeout (50)"), std::string::npos) << close_reason();
  ASSERT_EQ(controller->terminations.size(), 2u);
  EXPECT_EQ(code_of(controller->terminations[0]), "tallowmere_error/50");
}

INSTANTIATE_TEST_SUITE_P(Frames, PeerActorKeepalive,
                         ::testing::Values(keepalive_case_t{"pings", false}, keepalive_case_t{"responses", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerActor, SilentPeerIsClosedWithRxTimeoutAndReportedOffline) {
  bep.rx_timeout = 500;
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(wait_end());
  // The session's own error, as its supervisor passed it on.
  EXPECT_NE(close_reason().find("<- " + session->get_identity() + " rx timeout (50)"), std::string::npos)
      << close_reason();
  ASSERT_EQ(coordinator->reports.size(), 2u);
  auto& offline = coordinator->reports[1];
  EXPECT_EQ(offline.state, model::device_state_t::offline);
  EXPECT_EQ(offline.session, session->get_address());
  EXPECT_EQ(offline.endpoint, tcp::endpoint{});
  EXPECT_TRUE(offline.client_name.empty());
  EXPECT_EQ(peer_device->get_state(), model::device_state_t::offline);
  // The connection closes once the Close is written.
  EXPECT_TRUE(run_until([&] { return peer->closed(); }));
}

TEST_F(PeerActor, ShutdownWritesFrameInFlightThenCloseAndCancelsPendingRequests) {
  ASSERT_NO_FATAL_FAILURE(open_controlled());
  auto file = peer_file("a.bin", 128 * 1024, 2);
  auto first = controller->ask(session->get_address(), file, block_of(file, 0), 60s);
  deliver();
  ASSERT_TRUE(run_until([&] { return peer->count(4) == 1; }));
  EXPECT_TRUE(file->get_block(0)->is_locked());

  // A large frame starts to be written, two more wait behind it; then the shutdown.
  proto::Index large = index_named(std::string(1 << 20, 'L'));
  controller->transfer(session->get_address(), frame_bytes(large));
  controller->transfer(session->get_address(), frame_bytes(index_named("queued-1")));
  controller->transfer(session->get_address(), frame_bytes(index_named("queued-2")));
  auto second = controller->ask(session->get_address(), file, block_of(file, 1), 60s);
  session->do_shutdown();
  deliver();
  ASSERT_TRUE(wait_end());
  ASSERT_TRUE(run_until([&] { return peer->closed(); }));

  // Hello, the first Request, the large frame, the Close: nothing queued behind the frame.
  auto& got = peer->received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].index(), 2u);
  EXPECT_EQ(std::get<2>(got[2])->folder().size(), std::size_t{1} << 20);
  EXPECT_EQ(got[3].index(), 8u);
  EXPECT_NE(close_reason().find("normal shutdown"), std::string::npos) << close_reason();

  for (auto id : {first, second}) {
    auto* answer = controller->answer_of(id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(code_of(answer->error), "trellis_error/1");
  }
  ASSERT_TRUE(run_until([&] { return !file->get_block(0)->is_locked() && !file->get_block(1)->is_locked(); }));
  ASSERT_EQ(controller->terminations.size(), 2u);
  EXPECT_EQ(controller->terminations[0], controller->terminations[1]);
  // The Close was announced and its write counted.
  auto close_size = frame_bytes(*peer->all<proto::Close>()[0]).size();
  EXPECT_EQ(controller->pushes.back(), close_size);
  EXPECT_EQ(controller->pops.back(), close_size);
  EXPECT_EQ(coordinator->reports.back().state, model::device_state_t::offline);
}

TEST_F(PeerActor, FrameInTwoPartsArrivesWholeAndCountedEvenWhenTheShutdownComesBetween) {
  ASSERT_NO_FATAL_FAILURE(open_controlled());
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 + i / 4096);
  fmt::memory_buffer head;
  proto::write_response_head(head, 7, data.size());
  auto whole = std::string(head.data(), head.size()) + data;
  controller->transfer(session->get_address(), std::string(head.data(), head.size()), true, data);
  controller->transfer(session->get_address(), frame_bytes(index_named("queued")));
  session->do_shutdown();
  deliver();
  ASSERT_TRUE(wait_end());
  ASSERT_TRUE(run_until([&] { return peer->closed(); }));

  // Hello, the Response in one piece, the Close: the frame behind it was dropped, its tail not.
  EXPECT_FALSE(peer->garbled());
  auto& got = peer->received();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[1].index(), 5u);
  EXPECT_EQ(std::get<5>(got[1])->id(), 7);
  EXPECT_EQ(std::get<5>(got[1])->data(), data);
  EXPECT_EQ(got[2].index(), 8u);
  // Its parts' pops add up to the frame; then the Close's.
  auto close_size = frame_bytes(*peer->all<proto::Close>()[0]).size();
  ASSERT_FALSE(controller->pops.empty());
  EXPECT_EQ(controller->pops.back(), close_size);
  std::size_t popped = 0;
  for (std::size_t i = 0; i + 1 < controller->pops.size(); ++i)
    popped += controller->pops[i];
  EXPECT_EQ(popped, whole.size());
}

// A TLS peer that shakes hands and then never reads, its receive window kept small.
class deaf_peer_t {
public:
  deaf_peer_t(boost::asio::io_context& io, const utils::key_pair_t& own) : ctx_{peer_context(own)}, acceptor_{io} {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::socket::receive_buffer_size(4096));
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket sock) {
      if (ec)
        return;
      stream_.emplace(std::move(sock), ctx_);
      stream_->async_handshake(boost::asio::ssl::stream_base::server,
                               [this](const boost::system::error_code& ec) { ready_ = !ec; });
    });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool ready() const { return ready_; }

private:
  boost::asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::stream<tcp::socket>> stream_;
  bool ready_ = false;
};

TEST_F(PeerActor, PeerThatStopsReadingDoesNotHoldTheShutdownBack) {
  deaf_peer_t deaf{loop.io, remote.pair};
  ASSERT_EQ(dial(deaf.port(), [&] { return deaf.ready(); }), "");
  ASSERT_TRUE(start_session());
  // Far more than both sockets' buffers hold: the write stays in flight.
  controller->transfer(session->get_address(), frame_bytes(index_named(std::string(16 << 20, 'L'))));
  deliver();
  run_for(300ms);
  ASSERT_EQ(session->get_state(), trellis::state_t::operational);

  session->do_shutdown();
  deliver();
  // Ended by the session itself, well before its supervisor gives up on it.
  ASSERT_TRUE(run_until([&] { return ended() || loop.ctx->failed; }));
  EXPECT_TRUE(ended());
  EXPECT_FALSE(loop.ctx->failed);
  EXPECT_TRUE(log.has("close not written in time"));
}

TEST_F(PeerActor, IoErrorSendsNoCloseAndCancelsPendingRequests) {
  ASSERT_NO_FATAL_FAILURE(open_controlled());
  auto file = peer_file("a.bin", 128 * 1024, 1);
  auto id = controller->ask(session->get_address(), file, block_of(file, 0), 60s);
  deliver();
  ASSERT_TRUE(run_until([&] { return peer->count(4) == 1; }));
  auto pushes = controller->pushes.size();

  peer->close();
  ASSERT_TRUE(wait_end());
  EXPECT_TRUE(log.has("on_io_error"));
  EXPECT_FALSE(log.has("final message has been sent"));
  // No Close was queued: the controller hears of no frame after the error.
  EXPECT_EQ(controller->pushes.size(), pushes);
  auto* answer = controller->answer_of(id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(code_of(answer->error), "trellis_error/1");
  ASSERT_EQ(controller->terminations.size(), 2u);
  EXPECT_EQ(coordinator->reports.back().state, model::device_state_t::offline);

  // A frame from the controller after the error is dropped without a write.
  auto pops = controller->pops.size();
  controller->transfer(session->get_address(), frame_bytes(index_named("late")));
  deliver();
  run_for(50ms);
  EXPECT_EQ(controller->pops.size(), pops);
}

TEST_F(PeerActor, ControllerTerminationEndsSessionOnceWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(open_controlled());
  auto reason = trellis::make_error("controller", utils::make_error_code(utils::protocol_error_code_t::unknown_folder));
  auto later = trellis::make_error("again", utils::make_error_code(utils::protocol_error_code_t::digest_mismatch));
  controller->terminate(session->get_address(), reason);
  deliver();
  ASSERT_TRUE(run_until([&] { return session->get_state() >= trellis::state_t::shutting_down; }));
  // Already shutting down: a second termination changes nothing.
  controller->terminate(session->get_address(), later);
  deliver();
  ASSERT_TRUE(wait_end());
  ASSERT_TRUE(run_until([&] { return peer->closed(); }));
  auto text = close_reason();
  std::string tail = " <- controller unknown folder (1)";
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
  ASSERT_EQ(controller->terminations.size(), 2u);
  EXPECT_EQ(controller->terminations[1]->root(), reason);
}

// Who reports what when a session ends, by the device's state when its Hello (or another first
// message) arrives.
struct report_case_t {
  const char* name;
  model::device_state_t before;
  bool hello;       ///< the peer's first message is a Hello, else a Ping
  std::string code; ///< the session's shutdown reason
  std::vector<model::device_state_t> reports;
};

TEST_F(PeerActor, ReportsOnlineAndOfflineOnlyForItsOwnSession) {
  using state_t = model::device_state_t;
  const report_case_t cases[] = {
      // Online through another session: a duplicate leaves it online.
      {"duplicate", state_t::online, true, "tallowmere_error/57", {}},
      {"not hello, online elsewhere", state_t::online, false, "tallowmere_bep_error/3", {}},
      // Still the initiator's attempt: the session's end takes it offline.
      {"not hello, connecting", state_t::connecting, false, "tallowmere_bep_error/3", {state_t::offline}},
      {"own session", state_t::connecting, true, "trellis_shutdown/0", {state_t::online, state_t::offline}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->reports.clear();
    controller->terminations.clear();
    peer_device->update_state(c.before);
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(start_session());
    // The controller is known before the session can end, so it hears the reason.
    controller->start_reading(session->get_address(), false);
    deliver();
    run_for(20ms);
    peer->write(c.hello ? hello_bytes("remote-device") : frame_bytes(proto::Ping{}));
    if (c.code == "trellis_shutdown/0") {
      ASSERT_TRUE(run_until([&] { return !coordinator->reports.empty(); }));
      session->do_shutdown();
      deliver();
    }
    ASSERT_TRUE(wait_end());
    ASSERT_FALSE(controller->terminations.empty());
    EXPECT_EQ(code_of(controller->terminations.back()), c.code);
    std::vector<state_t> reported;
    for (auto& r : coordinator->reports)
      reported.push_back(r.state);
    EXPECT_EQ(reported, c.reports);
    if (c.before == state_t::online) {
      EXPECT_EQ(peer_device->get_state(), state_t::online);
    }
    ASSERT_TRUE(run_until([&] { return peer->closed(); }));
    EXPECT_EQ(peer->count(8), 1u);
    session.reset();
  }
  EXPECT_TRUE(log.has("read_hello, unexpected_message"));
}

// A transport whose operations wait until the test completes them, each as it chooses: a write
// that finishes after the read failed, or after a cancel that came too late to abort it.
class held_transport_t : public transport::stream_base_t {
public:
  struct operation_t {
    std::string sent; ///< what a write hands over
    boost::asio::mutable_buffer into; ///< where a read puts its bytes
    transport::io_fn_t on_done;
    transport::error_fn_t on_error;
  };

  explicit held_transport_t(transport_test::loop_t& loop) : loop_{loop} {}

  boost::asio::ip::address local_address(boost::system::error_code& ec) noexcept override {
    ec = {};
    return boost::asio::ip::address_v4::loopback();
  }
  void async_connect(const transport::resolved_hosts_t&, transport::connect_fn_t&,
                     transport::error_fn_t& on_error) noexcept override {
    finish(std::move(on_error), boost::asio::error::operation_not_supported);
  }
  void async_handshake(transport::handshake_fn_t&, transport::error_fn_t& on_error) noexcept override {
    finish(std::move(on_error), boost::asio::error::operation_not_supported);
  }
  void async_send(boost::asio::const_buffer buf, transport::io_fn_t& on_write,
                  transport::error_fn_t& on_error) noexcept override {
    sends.push_back({std::string(static_cast<const char*>(buf.data()), buf.size()), {}, std::move(on_write),
                     std::move(on_error)});
  }
  void async_recv(boost::asio::mutable_buffer buf, transport::io_fn_t& on_read,
                  transport::error_fn_t& on_error) noexcept override {
    recvs.push_back({{}, buf, std::move(on_read), std::move(on_error)});
  }
  /// Aborts nothing by itself: the test decides how each pending operation ends.
  void cancel() noexcept override { ++cancels; }

  /// The write completes whole.
  void write_done(std::size_t index) {
    auto& op = sends.at(index);
    finish(std::move(op.on_done), op.sent.size());
  }
  /// The read delivers the bytes.
  void read_done(std::size_t index, const std::string& bytes) {
    auto& op = recvs.at(index);
    std::memcpy(op.into.data(), bytes.data(), std::min(bytes.size(), op.into.size()));
    finish(std::move(op.on_done), std::min(bytes.size(), op.into.size()));
  }
  void write_failed(std::size_t index, boost::system::error_code ec) { finish(std::move(sends.at(index).on_error), ec); }
  void read_failed(std::size_t index, boost::system::error_code ec) { finish(std::move(recvs.at(index).on_error), ec); }

  std::vector<operation_t> sends;
  std::vector<operation_t> recvs;
  int cancels = 0;

private:
  // As a real transport does: on the supervisor's strand, then the supervisor's queue.
  template <typename Fn, typename Arg> void finish(Fn&& fn, Arg arg) {
    boost::asio::post(*loop_.strand, [fn = std::move(fn), arg, sup = loop_.sup] {
      if (fn)
        fn(arg);
      sup->do_process();
    });
  }
  transport_test::loop_t& loop_;
};

struct PeerActorHeldWrites : ::testing::Test, session_rig_t {
  /// A session over a new held transport, its Hellos exchanged and its reading started.
  void open() {
    held = new held_transport_t(loop);
    transport = held;
    endpoint = tcp::endpoint(boost::asio::ip::address_v4::loopback(), 22000);
    ASSERT_TRUE(start_session());
    ASSERT_TRUE(run_until([&] { return held->sends.size() == 1 && held->recvs.size() == 1; }));
    held->write_done(0);
    held->read_done(0, hello_bytes("remote-device"));
    ASSERT_TRUE(run_until([&] { return !coordinator->reports.empty(); }));
    controller->start_reading(session->get_address());
    deliver();
    ASSERT_TRUE(run_until([&] { return held->recvs.size() == 2; }));
  }
  /// Of all the session holds its end back with (a handful of counters), only the write in
  /// flight is left.
  bool only_write_held() const {
    std::int32_t held_units = 0;
    for (std::uint32_t unit = 0; unit < 16; ++unit)
      held_units += session->get_resources()->get(unit);
    return held_units == 1 && held->sends.size() == 2;
  }

  boost::intrusive_ptr<held_transport_t> held;
};

struct late_write_case_t {
  const char* name;
  bool write_aborted; ///< the write in flight fails as aborted, else it completes after all
  std::size_t writes; ///< writes handed to the transport in all, the Hello's included
};

// A Response of head and tail is in flight when the session shuts down; the pending read then
// fails as aborted, which leaves the write the last thing the shutdown waits for. However that
// write ends, the session ends cleanly: after a late success the tail still follows its head and
// the Close follows the frame, each write counted.
TEST_F(PeerActorHeldWrites, WriteThatEndsLastAfterTheReadFailedEndsTheSessionCleanly) {
  const late_write_case_t cases[] = {
      {"completes", false, 4},
      {"aborted", true, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->reports.clear();
    controller->pops.clear();
    ASSERT_NO_FATAL_FAILURE(open());

    std::string data(64 * 1024, 'd');
    fmt::memory_buffer head_buffer;
    proto::write_response_head(head_buffer, 7, data.size());
    std::string head(head_buffer.data(), head_buffer.size());
    controller->transfer(session->get_address(), head, true, data);
    deliver();
    ASSERT_TRUE(run_until([&] { return held->sends.size() == 2; }));
    EXPECT_EQ(held->sends[1].sent, head);

    session->do_shutdown();
    deliver();
    ASSERT_TRUE(run_until([&] { return session->get_state() == trellis::state_t::shutting_down; }));
    held->read_failed(1, boost::asio::error::operation_aborted);
    ASSERT_TRUE(run_until([&] { return only_write_held(); }));
    // The read had failed, the write was pending: it was cancelled, once.
    EXPECT_EQ(held->cancels, 1);
    EXPECT_FALSE(ended());

    if (c.write_aborted) {
      held->write_failed(1, boost::asio::error::operation_aborted);
    } else {
      held->write_done(1);
      ASSERT_TRUE(run_until([&] { return held->sends.size() == 3; }));
      EXPECT_EQ(held->sends[2].sent, data);
      EXPECT_FALSE(ended());
      held->write_done(2);
      ASSERT_TRUE(run_until([&] { return held->sends.size() == 4; }));
      auto close = proto::read_bep_frame(held->sends[3].sent);
      ASSERT_TRUE(close);
      EXPECT_EQ(close.value().consumed, held->sends[3].sent.size());
      EXPECT_EQ(close.value().message.index(), 8u);
      EXPECT_FALSE(ended());
      held->write_done(3);
    }
    ASSERT_TRUE(wait_end());
    EXPECT_EQ(held->sends.size(), c.writes);
    EXPECT_EQ(held->recvs.size(), 2u);
    EXPECT_EQ(held->cancels, 1);
    // Every completed write was counted, and only those.
    std::vector<std::uint32_t> popped;
    for (std::size_t i = 1; !c.write_aborted && i < held->sends.size(); ++i)
      popped.push_back(static_cast<std::uint32_t>(held->sends[i].sent.size()));
    ASSERT_TRUE(run_until([&] { return controller->pops.size() >= popped.size(); }));
    EXPECT_EQ(controller->pops, popped);
    ASSERT_FALSE(coordinator->reports.empty());
    EXPECT_EQ(coordinator->reports.back().state, model::device_state_t::offline);
    session.reset();
    held.reset();
  }
}

} // namespace
} // namespace tallowmere::test::session
