// The relay actor on the deterministic runtime: an HTTP stand-in registered as
// "net::http11_relay" keeps the list request until the test answers it, a peer supervisor
// stand-in keeps the connect requests, and the master connection is a scripted stream whose
// reads and writes complete only when the test says so. Time moves only when the test advances
// it. The exchanges with a real relay and list server are in test_relay_actor_https.cpp.

#include "net/relay_actor.h"

#include "model/diff/modify/update_contact.h"
#include "net/http_actor.h"
#include "net/support/connection_stand_ins.h"
#include "net/support/discovery.h"
#include "net/support/http_stand_in.h"
#include "net/support/relay_server.h"
#include "proto/relay_support.h"
#include "utils/error_code.h"

#include "trellis/test/test_backend.h"

#include <boost/asio/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/fmt/bin_to_hex.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tallowmere::test::discovery {
namespace {

using namespace std::chrono_literals;
namespace codec = proto::relay;
using test::relay::mentions_secret;
using test::relay::relay_server_t;
using tcp = boost::asio::ip::tcp;
using relay_ptr_t = boost::intrusive_ptr<net::relay_actor_t>;

const std::vector<std::string> own_uris = {"tcp://10.0.0.1:22000/"};
const tcp::endpoint relay_endpoint{boost::asio::ip::make_address("192.0.2.10"), 22067};

// Gives the expected codes the std::error_code type that rig_t::code() returns, so the two compare
// directly.
std::error_code own(utils::error_code_t code) { return std::error_code(utils::make_error_code(code)); }

// Returns one message as it would appear on the wire. Tests concatenate or cut these strings to
// put several messages in one read or one message in several.
std::string bytes_of(const codec::message_t& message) {
  std::string out;
  codec::write_message(message, out);
  return out;
}

/// A master connection the test drives: reads complete with what the test feeds, writes when
/// the test completes them, and a cancellation when the test delivers it.
class scripted_stream_t final : public transport::stream_base_t {
public:
  boost::asio::ip::address local_address(boost::system::error_code&) noexcept override { return {}; }
  void async_connect(const transport::resolved_hosts_t&, transport::connect_fn_t&, transport::error_fn_t&) noexcept
      override {
    ADD_FAILURE() << "the master connection is connected already";
  }
  void async_handshake(transport::handshake_fn_t&, transport::error_fn_t&) noexcept override {
    ADD_FAILURE() << "the master connection has shaken hands already";
  }
  // Records the bytes at once but parks the callbacks. A message therefore shows up in `written`,
  // and so in kinds(), before its write has completed. The copy is needed because the buffer
  // belongs to the caller. Exchanging the callbacks with nullptr takes them over from the caller's
  // variables. The check on `sends` demands that the actor queue further messages itself while one
  // write is outstanding.
  void async_send(boost::asio::const_buffer buf, transport::io_fn_t& on_write, transport::error_fn_t& on_error) noexcept
      override {
    EXPECT_TRUE(sends.empty()) << "one write at a time";
    written.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    sends.push_back({buf.size(), std::exchange(on_write, nullptr), std::exchange(on_error, nullptr)});
  }
  // Parks the read with the actor's own buffer, so its size tells how much room the actor has
  // left; free_space() reports that to the tests.
  void async_recv(boost::asio::mutable_buffer buf, transport::io_fn_t& on_read, transport::error_fn_t& on_error) noexcept
      override {
    EXPECT_FALSE(recv) << "one read at a time";
    recv = recv_t{buf, std::exchange(on_read, nullptr), std::exchange(on_error, nullptr)};
  }
  // Sets a flag and leaves the callbacks alone. They end later, in abort_pending(), so the actor
  // meets the aborts as separate events after its cancel call, not from inside it.
  void cancel() noexcept override { cancelled = true; }

  /// Completes the pending read with `bytes`; false when none is pending or they do not fit.
  bool feed(std::string_view bytes) {
    // Fewer bytes than the buffer holds are accepted, since a stream read may return a part. Bytes
    // that do not fit are refused whole, leaving the read pending.
    if (!recv || bytes.size() > recv->buf.size())
      return false;
    auto r = std::move(*recv);
    // The slot is emptied before the callback runs, so a read started from within it finds `recv`
    // free and passes the one-read-at-a-time check.
    recv.reset();
    std::memcpy(r.buf.data(), bytes.data(), bytes.size());
    r.on_read(bytes.size());
    return true;
  }
  // Zero means either no pending read or a full buffer; tests that expect rx_size thus also prove
  // that a read is pending.
  std::size_t free_space() const { return recv ? recv->buf.size() : 0; }
  // Completes the oldest write with its full size; partial writes are not simulated. The entry is
  // popped first, so a write begun by the callback finds the queue empty.
  bool complete_write() {
    if (sends.empty())
      return false;
    auto s = std::move(sends.front());
    sends.pop_front();
    s.on_write(s.size);
    return true;
  }
  // Needs a pending read, because `recv` is dereferenced without a test; abort_pending() checks
  // for one before it calls this.
  void fail_read(const boost::system::error_code& ec) {
    auto r = std::move(*recv);
    recv.reset();
    r.on_error(ec);
  }
  /// What a cancelled transport does: every pending operation ends aborted.
  bool abort_pending() {
    // False without a cancellation or with nothing pending. This is what ends the loop in
    // rig_t::run(): after one round of aborts the slots are empty, and unless the actor starts a
    // new operation the next call returns false.
    if (!cancelled || (!recv && sends.empty()))
      return false;
    if (recv)
      fail_read(boost::asio::error::operation_aborted);
    while (!sends.empty()) {
      auto s = std::move(sends.front());
      sends.pop_front();
      s.on_error(boost::asio::error::operation_aborted);
    }
    return true;
  }
  /// The kinds of the messages written, in order.
  std::vector<std::size_t> kinds() const {
    std::vector<std::size_t> out;
    for (auto& bytes : written) {
      auto r = codec::read_message(bytes);
      auto* w = std::get_if<codec::wrapped_message_t>(&r);
      out.push_back(w ? w->message.index() : 99);
    }
    return out;
  }

  struct recv_t {
    boost::asio::mutable_buffer buf;
    transport::io_fn_t on_read;
    transport::error_fn_t on_error;
  };
  struct send_t {
    std::size_t size;
    transport::io_fn_t on_write;
    transport::error_fn_t on_error;
  };
  std::optional<recv_t> recv;
  std::deque<send_t> sends;
  std::vector<std::string> written;
  bool cancelled = false;
};

// Positions of these alternatives in the message variant, as kinds() reports them. They must
// follow the order in which message_t lists its types.
constexpr std::size_t ping = 0, pong = 1, join_relay = 2;

/// Registered as "net::peer_supervisor": keeps each connect request for the test to answer.
class peer_stand_in_t final : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (!plugin.activated())
      return;
    // The two plugins serve separate needs: the registry one makes the actor discoverable by name,
    // the starter one subscribes the handler. Plugins that are not activated have been left out
    // above.
    if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity())
      static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name("net::peer_supervisor", address);
    else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
      static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&peer_stand_in_t::on_request);
  }
  // Answers a kept request with success. An index past the end throws from at(), so a test must
  // first check that the request has arrived.
  void connect(std::size_t index, transport::stream_sp_t stream, const tcp::endpoint& remote) {
    reply_to(*requests.at(index), std::move(stream), remote);
  }
  // Answers a kept request with an error reply, which makes the relay actor drop that relay and
  // draw again.
  void fail(std::size_t index) {
    reply_with_error(*requests.at(index), make_error(own(utils::error_code_t::cannot_connect_to_peer)));
  }
  // Holding the message by pointer keeps it alive after the handler has returned, so the reply can
  // be sent at any later moment of simulated time.
  std::vector<trellis::request_ptr_t<net::payload::connect_request_t>> requests;

private:
  void on_request(net::message::connect_request_t& request) noexcept { requests.emplace_back(&request); }
};

std::string relay_uri(char fill, const char* interval = "1m0s") {
  return fmt::format("relay://192.0.2.{}:22067/?id={}&pingInterval={}", static_cast<int>(fill),
                     make_device_id(fill).get_value(), interval);
}

/// One device's network thread: registry, coordinator, HTTP and peer supervisor stand-ins and
/// the relay actor, with its list request answered (or not) by the test.
struct rig_t {
  explicit rig_t(std::string discovery_url = "https://relays.example:8443/endpoint?v=2") {
    sup = ctx->create_supervisor<trellis::test::supervisor_test_t>().timeout(10s).create_registry().finish();
    coordinator = sup->create_actor<coordinator_t>().timeout(1s).cluster(make_cluster(local_id, own_uris)).finish();
    http = sup->create_actor<http_stand_in_t>().timeout(1s).name(net::http11_relay_name).finish();
    peers = sup->create_actor<peer_stand_in_t>().timeout(1s).finish();
    config::relay_config_t config{true, std::move(discovery_url), 1048576};
    actor = sup->create_actor<net::relay_actor_t>()
                .timeout(5s)
                .cluster(coordinator->cluster)
                .relay_config(config)
                .connect_timeout(2s)
                .finish();
    run();
  }
  // Shuts down in two rounds, since a list request without an answer keeps the actor from
  // finishing. The closing check makes every test also verify that its supervisor could shut down
  // completely, whatever state the test left behind.
  ~rig_t() {
    sup->do_shutdown();
    run();
    // What is still outstanding holds the shutdown back: the HTTP actor answers it.
    for (std::size_t i = 0; i < http->requests.size(); ++i)
      if (!http->answered.count(i))
        http->fail(i, trellis::make_error_code(trellis::error_code_t::request_cancelled));
    run();
    EXPECT_EQ(sup->get_state(), trellis::state_t::shut_down);
  }

  // Alternates between processing messages and delivering aborts until neither gives new work: a
  // message may cancel the stream, and the aborts then have to be processed before the actor can
  // finish shutting down.
  void run() {
    do
      ASSERT_TRUE(trellis::test::run({sup.get()}));
    while (stream && stream->abort_pending());
  }
  // Moves the clock and then handles what the expired timers caused. Without the run() a test
  // would look at the state before the actor has reacted.
  void advance(trellis::duration_t d) {
    sup->advance(d);
    run();
  }
  // Answers request 0, so it is meant for one use per rig, before anything else has answered that
  // request.
  void answer_list(const std::vector<std::string>& uris) {
    http->answer(0, 200, {}, relay_server_t::list_json(uris));
    run();
  }
  /// Answers the list with one relay and the connect request with the scripted stream.
  void connect(const char* interval = "1m0s") {
    answer_list({relay_uri('R', interval)});
    // A failed ASSERT returns from this helper alone; the calling test runs on, so later failures
    // may merely follow from the first.
    ASSERT_EQ(peers->requests.size(), 1u);
    peers->connect(0, stream, relay_endpoint);
    run();
  }
  /// ... and has the join accepted.
  void join(const char* interval = "1m0s") {
    connect(interval);
    ASSERT_TRUE(stream->complete_write());
    feed(bytes_of(codec::response_t{0, "success"}));
  }
  void feed(const std::string& bytes) {
    ASSERT_TRUE(stream->feed(bytes));
    run();
  }
  // Runs the actor after each completion, because a message queued behind the finished write
  // reaches the stream only when the actor has handled that completion. A single pass over `sends`
  // would miss those.
  void complete_writes() {
    while (stream->complete_write())
      run();
  }
  /// The actor's own reason; the supervisor's shutdown request wraps it.
  std::error_code code() const {
    auto& reason = actor->get_shutdown_reason();
    return reason && reason->next ? reason->next->ec : std::error_code{};
  }
  bool down() const { return actor->get_state() == trellis::state_t::shut_down; }
  // Picks the invitations out of the recorded updates, which also contain contact updates. The
  // pointers refer to diffs owned by `updates` and must not outlive them.
  std::vector<const model::diff::modify::relay_connect_request_t*> invitations() const {
    std::vector<const model::diff::modify::relay_connect_request_t*> out;
    for (auto& u : coordinator->updates)
      if (auto* d = dynamic_cast<const model::diff::modify::relay_connect_request_t*>(u.diff.get()))
        out.push_back(d);
    return out;
  }

  conn::log_capture_t log; // first: the actors take their loggers when made
  model::device_id_t local_id = make_device_id('L');
  boost::intrusive_ptr<trellis::test::system_context_test_t> ctx{new trellis::test::system_context_test_t()};
  boost::intrusive_ptr<trellis::test::supervisor_test_t> sup;
  boost::intrusive_ptr<coordinator_t> coordinator;
  boost::intrusive_ptr<http_stand_in_t> http;
  boost::intrusive_ptr<peer_stand_in_t> peers;
  relay_ptr_t actor;
  // The rig keeps its own reference after handing the stream to the actor, so tests can still
  // inspect `written` and `cancelled` once the actor has shut down.
  boost::intrusive_ptr<scripted_stream_t> stream{new scripted_stream_t()};
};

TEST(RelayActorTimeouts, ListAndConnectRequestTimeouts) {
  using d = trellis::duration_t;
  // Nine tenths of the init time-out, so a lost list fails with its own error before init runs
  // out. The duration counts microseconds: 5'000'000 gives 4'500'000, and 7 gives 63 / 10 = 6,
  // rounded down. The maximum stays as it is instead of overflowing in the multiplication.
  EXPECT_EQ(net::relay_actor_t::list_timeout(d{5'000'000}), d{4'500'000});
  EXPECT_EQ(net::relay_actor_t::list_timeout(d::max()), d::max());
  EXPECT_EQ(net::relay_actor_t::list_timeout(d{7}), d{6});
  // The initiator may take 2 x connect_timeout and its shutdown 1 x more before the answer.
  EXPECT_EQ(net::relay_actor_t::connect_request_timeout(d{5'000'000}, d{2'000'000}), d{6'000'000});
  // The result is the larger of the init time-out and three connect time-outs: 3 x 2 s = 6 s
  // exceeds 5 s above, while 3 x 1 s = 3 s does not, so 5 s remains. An unlimited init time-out
  // stays unlimited.
  EXPECT_EQ(net::relay_actor_t::connect_request_timeout(d{5'000'000}, d{1'000'000}), d{5'000'000});
  EXPECT_EQ(net::relay_actor_t::connect_request_timeout(d::max(), d{1}), d::max());
}

TEST(RelayActor, AsksForTheListOverHttpsCheckedAgainstTheTrustedRoots) {
  rig_t r;
  ASSERT_EQ(r.http->requests.size(), 1u);
  auto& request = *r.http->requests[0]->payload.request_payload;
  EXPECT_EQ(request.url.full, "https://relays.example:8443/endpoint?v=2");
  auto text = r.http->text(0);
  EXPECT_EQ(text.rfind("GET /endpoint?v=2 HTTP/1.0\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("Host: relays.example\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("User-Agent: "), std::string::npos) << text;
  EXPECT_EQ(request.rx_buff_size, 1048576u);
  ASSERT_TRUE(request.ssl_option);
  // No expected device id and no key pair: the list server is an ordinary HTTPS host, not a peer,
  // so it is not matched to a device and the actor presents no certificate of its own.
  EXPECT_FALSE(request.ssl_option->expected_peer);
  EXPECT_EQ(request.ssl_option->key_pair, nullptr);
  EXPECT_TRUE(request.ssl_option->sni_extension);
  EXPECT_TRUE(request.ssl_option->alpn.empty());
  EXPECT_EQ(r.actor->get_state(), trellis::state_t::initializing);
  EXPECT_EQ(r.actor->get_identity(), "relay");
  // The list request's own time-out: 9/10 of the 5 s init time-out.
  r.advance(4400ms);
  EXPECT_FALSE(r.down());
  // Brings the clock to 4.6 s, past the 4.5 s of the list request but short of the 5 s init
  // time-out. That the actor is down now shows that the list's own limit ended it.
  r.advance(200ms);
  ASSERT_TRUE(r.down());
  EXPECT_EQ(r.code(), own(utils::error_code_t::cant_get_public_relays));
  // The actor's code says what could not be done, and the root of the chain keeps the reason why;
  // both have to survive.
  EXPECT_EQ(r.actor->get_shutdown_reason()->root()->ec, trellis::make_error_code(trellis::error_code_t::request_timeout));
  EXPECT_FALSE(r.log.contains("relay, on_start"));
}

// Covers each way to end without a usable relay. The last case has two entries that are skipped
// for different reasons, a missing id and a scheme other than relay, which leaves the same result
// as an empty list.
TEST(RelayActor, ABadListEndsTheActorBeforeItStarts) {
  struct case_t {
    const char* name;
    std::string discovery_url;
    std::optional<std::string> body; // none: the request fails
    std::error_code code;
    const char* line;
  } cases[] = {
      {"malformed discovery url", "http://[", {}, own(utils::error_code_t::malformed_url),
       "relay, malformed discovery url 'http://['"},
      {"failed request", "https://relays.example/", {}, own(utils::error_code_t::cant_get_public_relays),
       "relay, get public relays failed: "},
      {"no json", "https://relays.example/", "<html>", own(utils::error_code_t::malformed_json),
       "relay, cannot parse relays: "},
      {"empty list", "https://relays.example/", R"({"relays":[]})", own(utils::error_code_t::cant_get_public_relays),
       "relay, empty list of public relays"},
      {"only malformed entries", "https://relays.example/",
       relay_server_t::list_json({"relay://192.0.2.1:22067/", "tcp://192.0.2.1:1/?id=" +
                                                                         make_device_id('R').get_value()}),
       own(utils::error_code_t::cant_get_public_relays), "relay, empty list of public relays"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t r(c.discovery_url);
    // A URL that does not parse is found before any request is sent, so there is nothing to answer
    // in this case.
    if (c.code == own(utils::error_code_t::malformed_url)) {
      EXPECT_TRUE(r.http->requests.empty());
    } else if (c.body) {
      r.http->answer(0, 200, {}, *c.body);
    } else {
      r.http->fail(0, std::error_code(boost::system::error_code(boost::asio::error::connection_refused)));
    }
    r.run();
    ASSERT_TRUE(r.down());
    EXPECT_EQ(r.code(), c.code);
    EXPECT_TRUE(r.log.contains(c.line));
    EXPECT_FALSE(r.log.contains("relay, on_start"));
    EXPECT_TRUE(r.peers->requests.empty());
    EXPECT_TRUE(r.coordinator->updates.empty());
  }
}

TEST(RelayActor, AsksThePeerSupervisorForTheDrawnRelayAndWaitsAsLongAsTheInitiatorMayTake) {
  rig_t r;
  r.answer_list({relay_uri('R')});
  ASSERT_EQ(r.actor->get_state(), trellis::state_t::operational);
  ASSERT_EQ(r.peers->requests.size(), 1u);
  auto& request = r.peers->requests[0]->payload.request_payload;
  EXPECT_EQ(request.device_id, make_device_id('R'));
  EXPECT_EQ(request.uri.full, "tcp://192.0.2.82:22067");
  EXPECT_EQ(request.alpn, "bep-relay");
  EXPECT_TRUE(r.log.contains("info relay, chosen relay(0) 192.0.2.82:22067, city: Testville, country: TL, "
                             "continent: Loopback"));
  // Past the init time-out the initiator may still be shaking hands with a slow relay.
  r.advance(5500ms);
  // At 5.5 s the init time-out of 5 s has passed, but the connect request may take 3 x 2 s = 6 s.
  // The next step reaches 6.1 s and lets it expire.
  EXPECT_EQ(r.actor->get_state(), trellis::state_t::operational);
  r.advance(600ms);
  // Then the only relay is dropped, and nine draws find no other: "relay failure".
  ASSERT_TRUE(r.down());
  EXPECT_EQ(r.code(), own(utils::error_code_t::relay_failure));
  EXPECT_TRUE(r.log.contains(fmt::format("trace relay, failed to connect to relay {}: ", make_device_id('R').get_short())));
  EXPECT_EQ(r.peers->requests.size(), 1u);
}

// A dropped relay keeps its slot in the list, so the draw stays rand() % 3 and a hit on the empty
// slot is drawn again. The test repeats the same calculation with the same seed to predict both
// choices.
TEST(RelayActor, AFailedRelayIsNeverDrawnAgain) {
  const std::vector<std::string> uris = {relay_uri('A'), relay_uri('B'), relay_uri('C')};
  const char fills[] = {'A', 'B', 'C'};
  for (unsigned seed : {1u, 7u, 42u}) {
    SCOPED_TRACE(seed);
    // The draws the actor will make: the first, then the first that misses the dropped slot.
    std::srand(seed);
    int first = std::rand() % 3, second = first, misses = 0;
    // Mirrors the actor's limit of nine draws: `second` starts equal to `first`, and the counter
    // lets the body run at most nine times.
    while (second == first && misses++ < 9)
      second = std::rand() % 3;
    if (second == first)
      continue; // nine misses in a row: no second request (the actor ends with "relay failure")
    rig_t r;
    // Seeded again right before the list is answered, so that the actor's first draw takes the
    // first number of the sequence that was computed above.
    std::srand(seed);
    r.answer_list(uris);
    ASSERT_EQ(r.peers->requests.size(), 1u);
    EXPECT_EQ(r.peers->requests[0]->payload.request_payload.device_id, make_device_id(fills[first]));
    r.peers->fail(0);
    r.run();
    ASSERT_EQ(r.peers->requests.size(), 2u);
    EXPECT_EQ(r.peers->requests[1]->payload.request_payload.device_id, make_device_id(fills[second]));
    EXPECT_EQ(r.actor->get_state(), trellis::state_t::operational);
  }
}

TEST(RelayActor, JoinsPublishesItsRelayAddressAndWithdrawsItAtShutdown) {
  rig_t r;
  r.connect();
  EXPECT_TRUE(r.log.contains(fmt::format("debug relay, connected to relay {}", make_device_id('R').get_short())));
  // The join request is visible although its write has not completed, since the stream records
  // bytes when the write starts.
  EXPECT_EQ(r.stream->kinds(), std::vector<std::size_t>{join_relay});
  EXPECT_EQ(r.stream->free_space(), net::relay_actor_t::rx_size);
  EXPECT_TRUE(r.coordinator->updates.empty()) << "nothing published before the join is accepted";
  r.complete_writes();
  r.feed(bytes_of(codec::response_t{0, "success"}));
  ASSERT_EQ(r.coordinator->contacts.size(), 1u);
  auto& published = r.coordinator->contacts[0];
  EXPECT_EQ(published.device, r.local_id);
  EXPECT_TRUE(published.self);
  EXPECT_EQ(published.uris, (std::vector<std::string>{relay_uri('R'), own_uris[0]})); // the diff sorts them
  EXPECT_EQ(published.custom, static_cast<void*>(r.actor.get()));
  EXPECT_TRUE(r.log.contains("debug relay, on response code = 0"));

  // The pending read is cancelled; its aborted end is no warning.
  r.actor->do_shutdown();
  r.run();
  ASSERT_TRUE(r.down());
  // The run() before this has delivered the abort of the pending read; the actor waits for it and
  // logs it at trace level because it caused the cancellation itself.
  EXPECT_TRUE(r.stream->cancelled);
  EXPECT_FALSE(r.code());
  ASSERT_EQ(r.coordinator->contacts.size(), 2u);
  // The second update restores the list without the relay address, so other devices are not
  // pointed to a relay this device has left.
  EXPECT_EQ(r.coordinator->contacts[1].uris, own_uris);
  EXPECT_EQ(r.coordinator->cluster->get_device()->get_uris().size(), 1u);
  EXPECT_TRUE(r.log.contains("trace relay, on_io_error: Operation canceled"));
  EXPECT_FALSE(r.log.contains("warning relay, on_io_error"));
}

TEST(RelayActor, AnswersPingsAndTurnsInvitationsIntoRelayConnectRequests) {
  rig_t r;
  r.connect();
  // A ping before the join has been answered gets its pong too.
  r.feed(bytes_of(codec::ping_t{}));
  r.complete_writes();
  EXPECT_EQ(r.stream->kinds(), (std::vector<std::size_t>{join_relay, pong}));
  r.feed(bytes_of(codec::response_t{0, "success"}));

  auto peer = make_device_id('P');
  std::string key(32, '\x5A');
  // One read with a ping and two invitations: all three handled in order, and the buffer is
  // empty again for the next read.
  r.feed(bytes_of(codec::ping_t{}) +
         bytes_of(codec::session_invitation_t{std::string(peer.get_sha256()), key, "198.51.100.7", 0x10000 + 22068,
                                              false}) +
         bytes_of(codec::session_invitation_t{std::string(peer.get_sha256()), key, "", 22069, true}));
  EXPECT_EQ(r.stream->free_space(), net::relay_actor_t::rx_size);
  r.complete_writes();
  EXPECT_EQ(r.stream->kinds(), (std::vector<std::size_t>{join_relay, pong, pong}));
  auto invitations = r.invitations();
  ASSERT_EQ(invitations.size(), 2u);
  EXPECT_EQ(invitations[0]->peer, peer);
  EXPECT_EQ(invitations[0]->key, key);
  // The invitation carried 0x10000 + 22068 = 87604. The port is its low 16 bits, 87604 - 65536 =
  // 22068.
  EXPECT_EQ(invitations[0]->relay, tcp::endpoint(boost::asio::ip::make_address("198.51.100.7"), 22068));
  // No address: the relay server's own, with the invitation's port.
  EXPECT_EQ(invitations[1]->relay, tcp::endpoint(relay_endpoint.address(), 22069));
  EXPECT_EQ(r.coordinator->updates.back().custom, static_cast<void*>(r.actor.get()));
  EXPECT_EQ(r.actor->get_state(), trellis::state_t::operational);
}

TEST(RelayActor, MessagesSplitOverReadsAreJoinedInTheBuffer) {
  rig_t r;
  r.join();
  auto peer = make_device_id('P');
  auto invitation = bytes_of(codec::session_invitation_t{std::string(peer.get_sha256()), std::string(1300, 'k'),
                                                         "198.51.100.7", 22068, false});
  auto ping = bytes_of(codec::ping_t{});
  // A whole ping and the first half of a large invitation: only the half is kept.
  r.feed(ping + invitation.substr(0, 700));
  // The 12-byte ping has been consumed and the 700 bytes of the invitation remain, so the next
  // read gets rx_size - 700 bytes of room. Had the ping stayed in the buffer, the room would be 12
  // bytes less.
  EXPECT_EQ(r.stream->free_space(), net::relay_actor_t::rx_size - 700);
  EXPECT_TRUE(r.invitations().empty());
  // Five more bytes still do not complete the message, which checks that the actor can wait
  // through more than one short read.
  r.feed(invitation.substr(700, 5));
  r.feed(invitation.substr(705));
  ASSERT_EQ(r.invitations().size(), 1u);
  EXPECT_EQ(r.invitations()[0]->key, std::string(1300, 'k'));
  EXPECT_EQ(r.stream->free_space(), net::relay_actor_t::rx_size);
  r.complete_writes();
  EXPECT_EQ(r.stream->kinds(), (std::vector<std::size_t>{join_relay, pong}));
}

TEST(RelayActor, WhatTheStateDoesNotAllowIsAProtocolError) {
  auto peer = std::string(make_device_id('P').get_sha256());
  auto invitation = bytes_of(codec::session_invitation_t{peer, "key", "198.51.100.7", 1, false});
  auto too_long = bytes_of(codec::ping_t{});
  // Bytes 8 to 11 of the header hold the body length, highest byte first: 0x05 and 0x79 give 5 x
  // 256 + 121 = 1401. The header alone has to be refused, as no body follows.
  too_long[11] = '\x79'; // declares 1401 bytes: more than any message may have
  too_long[10] = '\x05';
  struct case_t {
    const char* name;
    bool joined;
    std::string bytes;
    const char* line;
  } cases[] = {
      {"an invitation before the join", false, invitation, "protocol error (master, unexpected message)"},
      {"a pong while no ping is pending", true, bytes_of(codec::pong_t{}), "protocol error (master, unexpected message)"},
      {"a response while no join is pending", true, bytes_of(codec::response_t{0, "again"}),
       "protocol error (master, unexpected message)"},
      {"a join session request", true, bytes_of(codec::join_session_request_t{"k"}),
       "protocol error (master, unexpected message)"},
      {"a connect request", true, bytes_of(codec::connect_request_t{peer}), "protocol error (master, unexpected message)"},
      {"a join relay request", true, bytes_of(codec::join_relay_request_t{}),
       "protocol error (master, unexpected message)"},
      {"a wrong magic", true, std::string(12, '\x01'), "error relay, protocol error (master)"},
      {"a message longer than any relay message", true, too_long, "error relay, protocol error (master)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t r;
    if (c.joined)
      r.join();
    else
      r.connect();
    // A refused message cancels the stream, and the run() inside feed() delivers the aborts, so
    // the actor is fully down by the next line.
    r.feed(c.bytes);
    ASSERT_TRUE(r.down());
    EXPECT_EQ(r.code(), own(utils::error_code_t::protocol_error));
    EXPECT_TRUE(r.log.contains(c.line));
    EXPECT_FALSE(r.stream->recv) << "no read after a refused message";
    EXPECT_TRUE(r.invitations().empty());
  }
}

TEST(RelayActor, ARefusedJoinIsARelayFailure) {
  rig_t r;
  r.connect();
  r.feed(bytes_of(codec::response_t{3, "not welcome"}));
  ASSERT_TRUE(r.down());
  EXPECT_EQ(r.code(), own(utils::error_code_t::relay_failure)); // the first reason stays
  EXPECT_TRUE(r.log.contains("warning relay, response error, details = not welcome"));
  EXPECT_TRUE(r.log.contains("error relay, protocol error (master, unexpected message)"));
  // With no address published there is nothing to withdraw, so the shutdown sends no update
  // either.
  EXPECT_TRUE(r.coordinator->updates.empty());
}

// A device id needs exactly 32 bytes, so one byte less and one more are both tried. Their address
// is empty, which is allowed, so the device is what fails; the third case has a valid device and a
// host name where an IP address is required.
TEST(RelayActor, InvitationsWithoutADeviceOrAnAddressEndTheActor) {
  auto peer = std::string(make_device_id('P').get_sha256());
  struct case_t {
    const char* name;
    codec::session_invitation_t invitation;
    std::optional<std::error_code> code; // none: the address parser's error
    const char* line;
  } cases[] = {
      {"a from of 31 bytes", {peer.substr(1), "k", "", 1, false}, own(utils::error_code_t::invalid_device_id),
       "error relay, not valid device: "},
      {"a from of 33 bytes", {peer + "x", "k", "", 1, false}, own(utils::error_code_t::invalid_device_id),
       "error relay, not valid device: "},
      {"an address that is no IP address", {peer, "k", "relay.example", 1, false}, std::nullopt,
       "error relay, invalid ip address: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t r;
    r.join();
    r.feed(bytes_of(c.invitation));
    ASSERT_TRUE(r.down());
    if (c.code) {
      EXPECT_EQ(r.code(), *c.code);
    } else {
      EXPECT_TRUE(r.code());
    }
    EXPECT_TRUE(r.log.contains(c.line));
    EXPECT_TRUE(r.invitations().empty());
  }
}

TEST(RelayActor, OnePingOneIntervalAfterTheJoinAndSilenceIsDetected) {
  rig_t r;
  r.join(); // ping interval 60 s
  // Empties the write queue first; a write left pending would end the actor with a tx time-out
  // before the ping timing could be seen.
  r.complete_writes();
  r.advance(59s);
  EXPECT_EQ(r.stream->kinds(), std::vector<std::size_t>{join_relay});
  r.advance(1s);
  EXPECT_EQ(r.stream->kinds(), (std::vector<std::size_t>{join_relay, ping}));
  r.complete_writes();
  r.feed(bytes_of(codec::pong_t{}));
  // The relay keeps the connection alive with its own pings; no second ping of ours follows.
  for (int i = 0; i < 4; ++i) {
    // 100 s is longer than one interval but shorter than the two intervals, 120 s, that count as
    // silence. Each ping restarts that count, so 400 s pass without a time-out.
    r.advance(100s);
    r.feed(bytes_of(codec::ping_t{}));
    r.complete_writes();
  }
  EXPECT_EQ(r.stream->kinds(), (std::vector<std::size_t>{join_relay, ping, pong, pong, pong, pong}));
  EXPECT_EQ(r.actor->get_state(), trellis::state_t::operational);
  // A relay silent for two intervals is gone, although its connection never closed.
  r.advance(119s);
  EXPECT_EQ(r.actor->get_state(), trellis::state_t::operational);
  r.advance(1s);
  ASSERT_TRUE(r.down());
  EXPECT_EQ(r.code(), own(utils::error_code_t::rx_timeout));
}

TEST(RelayActor, AnUnansweredJoinEndsTheActorAfterOneInterval) {
  rig_t r;
  r.connect();
  // With the join written out, no write is stalled, so the time-out at 60 s can only come from the
  // missing answer.
  r.complete_writes();
  r.advance(30s);
  r.feed(bytes_of(codec::ping_t{})); // pings do not stand in for the answer
  r.complete_writes();
  // 30 s + 29 s = 59 s since the connection. Had the ping at 30 s restarted the wait, the actor
  // would still be up at 60 s.
  r.advance(29s);
  EXPECT_EQ(r.actor->get_state(), trellis::state_t::operational);
  r.advance(1s);
  ASSERT_TRUE(r.down());
  EXPECT_EQ(r.code(), own(utils::error_code_t::rx_timeout));
  for (auto& contact : r.coordinator->contacts) // the relay URI was never published
    EXPECT_EQ(contact.uris, own_uris);
}

// Two limits guard the write side: the time one write may take, and the number of messages waiting
// behind it. The first case reaches 60 s with one pong pending; the second passes no time at all
// and so can only meet the limit on the queue.
TEST(RelayActor, WritesThatDoNotLeaveAreATxTimeout) {
  struct case_t {
    const char* name;
    int pings; // from the relay while our writes stay pending
    trellis::duration_t wait;
    const char* line; // empty: none
  } cases[] = {
      {"one write stalls for an interval", 1, 60s, ""},
      {"the relay reads nothing of a flood of pongs", 200, 0s, "messages wait to be written, the relay does not read"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t r;
    r.join();
    r.complete_writes();
    r.feed(bytes_of(codec::ping_t{}));
    // Stops once the actor is down, because no read is pending then and feed() would fail its
    // assertion.
    for (int i = 1; i < c.pings && !r.down(); ++i)
      r.feed(bytes_of(codec::ping_t{}));
    if (c.wait.count()) {
      r.advance(c.wait - 1s);
      EXPECT_FALSE(r.down());
      r.advance(1s);
    }
    ASSERT_TRUE(r.down());
    EXPECT_EQ(r.code(), own(utils::error_code_t::tx_timeout));
    if (*c.line) {
      EXPECT_TRUE(r.log.contains(c.line));
    }
  }
}

TEST(RelayActor, AnIoErrorEndsTheActor) {
  rig_t r;
  r.join();
  // Fails the read that join() left pending. The stream has not been cancelled, so the error is a
  // real one: it is logged as a warning and becomes the shutdown reason, unlike the abort at an
  // ordinary shutdown.
  r.stream->fail_read(boost::asio::error::connection_reset);
  r.run();
  ASSERT_TRUE(r.down());
  EXPECT_EQ(r.code(), std::error_code(boost::system::error_code(boost::asio::error::connection_reset)));
  EXPECT_TRUE(r.log.contains("warning relay, on_io_error: "));
  ASSERT_EQ(r.coordinator->contacts.size(), 2u) << "published, then withdrawn";
}

TEST(RelayActor, ShutdownWhileTheListIsInFlightCancelsItAndPublishesNothing) {
  rig_t r;
  r.actor->do_shutdown();
  r.run();
  ASSERT_EQ(r.http->cancels.size(), 1u);
  // The cancellation has to carry both the id and the origin of the original request, as these are
  // what identify it to the HTTP actor.
  EXPECT_EQ(r.http->cancels[0], r.http->requests[0]->payload.id);
  EXPECT_EQ(r.http->cancel_sources[0], r.http->requests[0]->payload.origin); // names the request as it was sent
  EXPECT_FALSE(r.down()) << "the cancelled request is still to be answered";
  // This late answer lets the shutdown finish; until it arrives the actor stays in its shutdown.
  r.http->fail(0, trellis::make_error_code(trellis::error_code_t::request_cancelled));
  r.run();
  EXPECT_TRUE(r.down());
  EXPECT_TRUE(r.coordinator->updates.empty());
  EXPECT_EQ(r.http->closes, 0) << "the HTTP actor stays usable for a new relay actor";
}

TEST(RelayActor, NoLogLineShowsASessionKeyAtTraceLevel) {
  rig_t r;
  r.join();
  // The bytes run from 0x80 to 0x80 + 31 x 3 = 0xDD, all different and outside ASCII, so a match
  // in the log can hardly be chance.
  std::string key;
  for (int i = 0; i < 32; ++i)
    key.push_back(static_cast<char>(0x80 + i * 3));
  auto peer = std::string(make_device_id('P').get_sha256());
  auto invitation = bytes_of(codec::session_invitation_t{peer, key, "198.51.100.7", 22068, false});
  r.feed(invitation.substr(0, 70)); // the key cut in two reads
  r.feed(invitation.substr(70));
  // Comes last because it ends the actor; the invitation before it must have been accepted first,
  // which the count below confirms.
  r.feed(bytes_of(codec::join_session_request_t{key})); // a relay sends no such thing: dumped, refused
  ASSERT_EQ(r.invitations().size(), 1u);
  // Proves that reads were in fact dumped at trace level; without it, the next check would pass on
  // a log that contains no dumps.
  EXPECT_TRUE(r.log.contains("trace relay, on_read: "));
  EXPECT_FALSE(mentions_secret(r.log.lines(), key));
  // The search itself finds a key in a dump of the same kind.
  EXPECT_TRUE(mentions_secret({fmt::format("x {}", spdlog::to_hex(invitation, 32))}, key));
}

} // namespace
} // namespace tallowmere::test::discovery
