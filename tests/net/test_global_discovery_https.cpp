// Global discovery over real HTTPS on loopback: the real resolver and HTTP actor talk to a
// stand-in discovery server whose certificate (and so device id) the test makes, and which
// demands the client's certificate. Time is real here; every wait has a generous deadline.

#include "net/global_discovery_actor.h"
#include "net/http_actor.h"
#include "net/resolver_actor.h"
#include "net/support/discovery.h"
#include "utils/error_code.h"
#include "utils/log.h"
#include "utils/tls.h"

#include "trellis/asio/supervisor_asio.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tallowmere::test::discovery {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

/// A discovery server on 127.0.0.1: TLS with the given identity, asks for the client's
/// certificate (any self-signed one), reads whole requests and answers each from its script.
class discovery_server_t {
public:
  // One entry is kept for each whole request, in the order the requests were completed, whichever
  // connection brought them.
  struct request_t {
    std::string head; ///< request line and headers
    std::string body;
    model::device_id_t client; ///< of the certificate the client presented
  };
  // The defaults are what a request gets when the script has run out: an immediate 204 without
  // extra headers or body. Each line in headers needs its own line ending, because serve puts the
  // text straight before the blank line that closes the header block.
  struct reply_t {
    unsigned status = 204;
    std::string headers; ///< "Name: value\r\n" lines
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  // The accept loop gets its own reference to the state, so the state lives until the last
  // coroutine ends, even after the server object is gone. Nothing is accepted until the caller
  // runs io.
  discovery_server_t(asio::io_context& io, const utils::key_pair_t& identity)
      : state_{std::make_shared<state_t>(io)} {
    auto native = state_->tls.native_handle();
    SSL_CTX_use_certificate(native, identity.cert.get());
    SSL_CTX_use_PrivateKey(native, identity.private_key.get());
    // A client that presents no certificate fails the handshake. The callback then accepts
    // whatever certificate came, since a self-signed one would not pass the normal chain check;
    // who the client is gets recorded in serve and judged by the tests.
    state_->tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    state_->tls.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    asio::co_spawn(io, accept(state_), asio::detached);
  }
  // Closing the acceptor ends the pending accept with an error, but that coroutine finishes only
  // when io runs again. A connection that is waiting for a request notices the flag only after its
  // read returns, so the client side should be shut down first.
  ~discovery_server_t() {
    state_->stopped = true;
    boost::system::error_code ec;
    state_->acceptor.close(ec);
  }

  // The acceptor binds to port 0, so the system picks a free port and the number has to be asked
  // for here.
  std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  const std::vector<request_t>& requests() const { return state_->requests; }
  int failed_handshakes() const { return state_->failed_handshakes; }
  // Replies are used first in, first out across all connections, so they must be queued in the
  // order the requests are expected.
  void script(reply_t reply) { state_->script.push_back(std::move(reply)); }
  bool script_empty() const { return state_->script.empty(); }

private:
  // Shared by the server object and its coroutines without a lock: io must be run by one thread,
  // the one that also reads the results.
  struct state_t {
    explicit state_t(asio::io_context& io)
        : acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)}, tls{asio::ssl::context::tls_server} {}
    tcp::acceptor acceptor;
    asio::ssl::context tls;
    std::deque<reply_t> script;
    std::vector<request_t> requests;
    int failed_handshakes = 0;
    bool stopped = false;
  };
  using stream_t = asio::ssl::stream<tcp::socket>;

  // The state is taken by value so that the coroutine frame owns a reference. Each connection is
  // served by a coroutine of its own, so a delayed reply on one does not hold up the next accept.
  static asio::awaitable<void> accept(std::shared_ptr<state_t> state) {
    while (!state->stopped) {
      boost::system::error_code ec;
      auto sock = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || state->stopped)
        co_return;
      asio::co_spawn(state->acceptor.get_executor(),
                     serve(state, std::make_shared<stream_t>(std::move(sock), state->tls)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<state_t> state, std::shared_ptr<stream_t> stream) {
    boost::system::error_code ec;
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Returning drops the last reference to the stream, which closes the socket.
      ++state->failed_handshakes;
      co_return;
    }
    model::device_id_t client;
    // The certificate is borrowed from the TLS session and must not be freed here. It is read
    // once, after the handshake, and the id is copied into each request of this connection; a
    // certificate that yields no id leaves a default one.
    if (auto* cert = SSL_get0_peer_certificate(stream->native_handle()))
      if (auto der = utils::as_der(cert))
        client = model::device_id_t::from_cert(der.value()).value_or(model::device_id_t{});
    std::string buffer;
    // One turn per request, so a client may keep the connection open. The buffer lives outside the
    // loop because a read can bring in bytes beyond the end of the headers.
    while (!state->stopped) {
      auto n = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        co_return;
      // The count n includes the blank line, so the head ends with it and what stays in the buffer
      // is the start of the body.
      request_t request{buffer.substr(0, n), {}, client};
      buffer.erase(0, n);
      // Without the header, as in a plain GET, the length stays 0 and no body is read. The name is
      // matched exactly as written, and 16 is the length of the searched text, so the number
      // starts right after it.
      std::size_t length = 0;
      if (auto at = request.head.find("Content-Length: "); at != std::string::npos)
        length = std::strtoul(request.head.c_str() + at + 16, nullptr, 10);
      // Only the missing part is read: with a length of 50 and 20 bytes already in the buffer,
      // exactly 30 more.
      if (buffer.size() < length) {
        co_await asio::async_read(*stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
          co_return;
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      // Recorded before the reply is chosen and delayed, so a test can see a request whose answer
      // is still to come.
      state->requests.push_back(std::move(request));
      reply_t reply;
      if (!state->script.empty()) {
        reply = std::move(state->script.front());
        state->script.pop_front();
      }
      if (reply.delay.count()) {
        asio::steady_timer timer(stream->get_executor(), reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // The body size is stated even when it is 0, so the client can tell where the reply ends
      // while the connection stays open.
      auto out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                 std::to_string(reply.body.size()) + "\r\n" + reply.headers + "\r\n" + reply.body;
      co_await asio::async_write(*stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        co_return;
    }
  }

  std::shared_ptr<state_t> state_;
};

utils::key_pair_t make_pair(const char* name) {
  auto pair = utils::generate_pair(name);
  // A fatal assertion cannot be used in a function that returns a value, so a failure is reported
  // here and an empty pair is returned.
  EXPECT_TRUE(pair) << pair.error().message();
  return pair ? std::move(pair.value()) : utils::key_pair_t{};
}

model::device_id_t id_of(const utils::key_pair_t& pair) {
  return model::device_id_t::from_cert(pair.cert_data).value_or(model::device_id_t{});
}

// Used twice: as the addresses of our own device in the cluster, and as the list the announce body
// must contain.
const std::vector<std::string> own_uris = {"tcp://10.0.0.1:22000/", "tcp://10.0.0.2:22000/"};

/// One device's network thread on a real event loop: registry, resolver, "net::http11_gda",
/// coordinator stand-in and global discovery (spawned, restarting after failures).
struct https_fixture_t : ::testing::Test {
  // The members, own_pair among them, are complete before this body runs, so our device id can be
  // derived from it. The actors made here wait for start, which adds global discovery and then
  // starts the supervisor.
  https_fixture_t() {
    if (std::getenv("NET_TEST_TRACE"))
      utils::init_default_logger("trace");
    sup = ctx->create_supervisor<trellis::asio::supervisor_asio_t>()
              .timeout(5s)
              .strand(strand)
              .create_registry()
              .finish();
    sup->create_actor<net::resolver_actor_t>().timeout(4500ms).resolve_timeout(4000ms).finish();
    sup->create_actor<net::http_actor_t>()
        .timeout(4500ms)
        .resolve_timeout(4000ms)
        .request_timeout(2000ms)
        .registry_name(net::http11_gda_name)
        .keep_alive(true)
        .finish();
    coordinator = sup->create_actor<coordinator_t>()
                      .timeout(5s)
                      .cluster(make_cluster(id_of(own_pair), own_uris, {peer}))
                      .finish();
  }
  ~https_fixture_t() override {
    // This only begins the shutdown; the loop has to run until the supervisor reports its end. The
    // server goes after the actors, and the last short run lets its cancelled coroutines finish.
    // The restart is needed because a loop that ran out of work would otherwise return at once.
    sup->shutdown();
    EXPECT_TRUE(run_until([&] { return sup->get_state() == trellis::state_t::shut_down; }));
    server.reset();
    io.restart();
    io.run_for(20ms);
  }

  /// Starts global discovery against the server, which must prove `pinned`.
  void start(const model::device_id_t& pinned, std::uint32_t io_timeout = 3000) {
    auto url = utils::parse("https://127.0.0.1:" + std::to_string(server->port()) + "/");
    ASSERT_TRUE(url);
    // The builder function runs again for each restarted instance, after start has returned, so
    // url, pinned and io_timeout are captured by value.
    spawn_restarting(
        *sup, instances,
        [this, url = *url, pinned, io_timeout](auto&& builder) {
          return std::move(builder)
              .timeout(4500ms)
              .announce_url(url)
              .device_id(pinned)
              .ssl_pair(&own_pair)
              .rx_buff_size(32768)
              .io_timeout(io_timeout)
              .cluster(coordinator->cluster);
        },
        300ms);
    sup->start();
  }
  // The namespace is spelled out because inside the class the plain name would find this member
  // instead.
  bool run_until(const std::function<bool()>& done) { return discovery::run_until(io, done); }
  /// What a test sends from outside a handler waits for the loop's next delivery pass.
  void deliver() {
    // Posted through the strand so that it does not overlap the supervisor's own handlers; the
    // copied pointer keeps the supervisor alive until then.
    asio::post(*strand, [s = sup] { s->do_process(); });
  }
  bool ended(std::size_t instance) {
    // The size is checked first because a restarted instance may not exist yet when the wait
    // begins.
    return run_until([&] {
      return instances.size() > instance && instances[instance]->get_state() == trellis::state_t::shut_down;
    });
  }
  /// The link of the instance's shutdown reason that carries `code`, or null.
  trellis::extended_error_ptr_t reason_with(std::size_t instance, const std::error_code& code) {
    // Goes from the outermost reason towards the cause, so the returned link's next is what led to
    // that error.
    for (auto e = instances.at(instance)->get_shutdown_reason(); e; e = e->next)
      if (e->ec == code)
        return e;
    return {};
  }

  // Declared first and so destroyed last: the strand, the context and the server are all built on
  // it.
  asio::io_context io;
  trellis::asio::strand_ptr_t strand = std::make_shared<trellis::asio::strand_t>(io.get_executor());
  boost::intrusive_ptr<trellis::asio::system_context_asio_t> ctx{new trellis::asio::system_context_asio_t(io)};
  utils::key_pair_t own_pair = make_pair("own"); // outlives every actor that points to it
  utils::key_pair_t server_pair = make_pair("discovery");
  boost::intrusive_ptr<trellis::asio::supervisor_asio_t> sup;
  model::device_id_t peer = make_device_id('P');
  std::unique_ptr<discovery_server_t> server = std::make_unique<discovery_server_t>(io, server_pair);
  boost::intrusive_ptr<coordinator_t> coordinator;
  // In the order of their start. These references keep an ended actor alive, so its state and
  // shutdown reason can still be read.
  std::vector<boost::intrusive_ptr<net::global_discovery_actor_t>> instances;
};

using GlobalDiscoveryHttps = https_fixture_t;

std::error_code announce_failed() {
  return std::error_code(utils::make_error_code(utils::error_code_t::announce_failed));
}

TEST_F(GlobalDiscoveryHttps, ServerGetsThePostWithOurCertificateAndItsIntervalDrivesTheNext) {
  struct case_t {
    const char* name;
    unsigned status;
    const char* header;
  } cases[] = {
      {"204 + Reannounce-After", 204, "Reannounce-After: 1\r\n"},
      {"429 + Retry-After", 429, "Retry-After: 1\r\n"},
  };
  for (auto& c : cases)
    server->script({c.status, c.header, {}, 0ms});
  // Third and last reply: its long interval keeps a fourth announce out of the test.
  server->script({204, "Reannounce-After: 1800\r\n", {}, 0ms});
  start(id_of(server_pair));

  ASSERT_TRUE(run_until([&] { return server->requests().size() == 1; }));
  auto first = std::chrono::steady_clock::now();
  // This reference is used only until the loop runs again, as another request may move the
  // vector's contents.
  auto& request = server->requests()[0];
  EXPECT_EQ(request.head.rfind("POST /v2 HTTP/1.1\r\n", 0), 0u) << request.head;
  EXPECT_NE(request.head.find("Content-Type: application/json\r\n"), std::string::npos) << request.head;
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << request.body;
  EXPECT_EQ(body.at("addresses").get<std::vector<std::string>>(), own_uris);
  EXPECT_EQ(request.client, id_of(own_pair)) << "our certificate was presented";
  ASSERT_TRUE(run_until([&] { return coordinator->announcements.size() == 1; }));

  // Reply i sets the wait before request i + 2 in count: the 204 leads to the second request, the
  // 429 to the third.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each reply's one second passes before the next announce.
    ASSERT_TRUE(run_until([&] { return server->requests().size() == i + 2; }));
    auto now = std::chrono::steady_clock::now();
    // The bound is a little under one second because both times are taken when the test notices a
    // request, not when the server gets it.
    EXPECT_GE(now - first, 900ms);
    first = now;
    EXPECT_EQ(server->requests()[i + 1].head.rfind("POST /v2 HTTP/1.1\r\n", 0), 0u);
  }
  ASSERT_TRUE(run_until([&] { return server->script_empty(); }));
  // Still one announcement and one instance: repeated announces are not reported again, and the
  // 429 did not end the actor.
  EXPECT_EQ(coordinator->announcements.size(), 1u);
  EXPECT_EQ(instances.size(), 1u);
}

TEST_F(GlobalDiscoveryHttps, WrongServerCertificateSendsNothing) {
  // An id that does not belong to the server's certificate, so the client has to refuse the
  // handshake.
  start(make_device_id('X'));
  ASSERT_TRUE(ended(0));
  EXPECT_TRUE(server->requests().empty()) << "not a byte of the request reached the server";
  // The server sees the refused handshake when the client's alert or close reaches it, which
  // may come after the actor has ended.
  EXPECT_TRUE(run_until([&] { return server->failed_handshakes() >= 1; }));
  EXPECT_TRUE(reason_with(0, announce_failed())) << instances[0]->get_shutdown_reason()->message();
  EXPECT_TRUE(coordinator->announcements.empty());
}

TEST_F(GlobalDiscoveryHttps, ReplySlowerThanTheTimeoutIsATimeout) {
  // The reply comes after 1500 ms, well past the 300 ms allowed below but within the HTTP actor's
  // own 2000 ms, so it is the shorter limit that is tested.
  server->script({204, "Reannounce-After: 1800\r\n", {}, 1500ms});
  start(id_of(server_pair), 300);
  ASSERT_TRUE(ended(0));
  auto failed = reason_with(0, announce_failed());
  ASSERT_TRUE(failed) << instances[0]->get_shutdown_reason()->message();
  // The announce failure only wraps the cause; the timeout itself is at the root of the chain
  // below it.
  ASSERT_TRUE(failed->next);
  EXPECT_EQ(failed->next->root()->ec, trellis::make_error_code(trellis::error_code_t::request_timeout));
  EXPECT_TRUE(coordinator->announcements.empty());
}

TEST_F(GlobalDiscoveryHttps, EndsOnA200AndTheRestartedInstanceAnnouncesThroughTheSameHttpActor) {
  // A 200 is a success in HTTP but not an accepted answer to an announce, so it ends the first
  // instance. The 204 is left for the second.
  server->script({200, {}, {}, 0ms});
  server->script({204, "Reannounce-After: 1800\r\n", {}, 0ms});
  start(id_of(server_pair));
  ASSERT_TRUE(ended(0));
  EXPECT_TRUE(reason_with(0, std::error_code(utils::make_error_code(utils::error_code_t::unexpected_response_code))))
      << instances[0]->get_shutdown_reason()->message();
  ASSERT_TRUE(run_until([&] { return coordinator->announcements.size() == 1; }));
  EXPECT_EQ(server->requests().size(), 2u);
  ASSERT_EQ(instances.size(), 2u);
  // The only announcement comes from the second instance, so the failed first one reported none.
  EXPECT_EQ(coordinator->announcements[0], instances[1]->get_address());
}

TEST_F(GlobalDiscoveryHttps, LookupAddressesBecomeTheDevicesContact) {
  // The first reply answers the announce and the second the lookup. The test waits for the
  // announcement before it asks, or the two could be swapped.
  server->script({204, "Reannounce-After: 1800\r\n", {}, 0ms});
  server->script({200, "Content-Type: application/json\r\n",
                  R"({"addresses":["tcp://192.0.2.7:22000/"],"seen":"2024-05-06T07:08:09.123Z"})", 0ms});
  start(id_of(server_pair));
  ASSERT_TRUE(run_until([&] { return coordinator->announcements.size() == 1; }));
  coordinator->lookup(peer);
  deliver();
  ASSERT_TRUE(run_until([&] { return coordinator->contacts.size() == 1; }));
  ASSERT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(server->requests()[1].head.rfind("GET /?device=" + peer.get_value() + " HTTP/1.1\r\n", 0), 0u)
      << server->requests()[1].head;
  EXPECT_EQ(server->requests()[1].client, id_of(own_pair));
  auto& contact = coordinator->contacts[0];
  EXPECT_EQ(contact.device, peer);
  EXPECT_EQ(contact.uris, std::vector<std::string>{"tcp://192.0.2.7:22000/"});
  // Where the peer supervisor takes over: the known peer now has the address to dial.
  auto device = coordinator->cluster->get_devices().by_sha256(peer.get_sha256());
  ASSERT_TRUE(device);
  EXPECT_EQ(texts_of(device->get_uris()), contact.uris);
}

} // namespace
} // namespace tallowmere::test::discovery
