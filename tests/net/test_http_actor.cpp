// The HTTP actor on a real event loop against scripted loopback servers, plain and TLS, with the
// real resolver (loopback names only).

#include "net/http_actor.h"
#include "net/resolver_actor.h"
#include "net/support/http_server.h"
#include "net/support/requester.h"
#include "utils/error_code.h"
#include "utils/log.h"

#include "trellis/asio/supervisor_asio.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace net_test {
namespace {

using namespace std::chrono_literals;

// Longer than the longest request time-out given to an HTTP actor here (4000ms), so a silent
// server is reported by the actor's own timer. It also lies below the 10s default deadline of
// run_until, which therefore outlasts it.
constexpr trellis::duration_t answer_timeout = 8s;
constexpr std::string_view get_text = "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Brings Boost codes to the std::error_code type held in an answer's error, so that both category
// and value take part in the comparison.
std::error_code code_of(const boost::system::error_code& ec) { return std::error_code(ec); }

// The test body itself pumps the loop through run_until, and the actors and servers share that one
// io_context. Handlers run only inside those calls, so a test may read the server's counters and
// the requester's records between them without locking. HTTP actors are made by each test, before
// start().
struct http_fixture_t : ::testing::Test {
  http_fixture_t() {
    if (std::getenv("NET_TEST_TRACE"))
      utils::init_default_logger("trace");
    sup = ctx->create_supervisor<trellis::asio::supervisor_asio_t>()
              .timeout(5s)
              .strand(strand)
              .create_registry()
              .finish();
    // The time-outs nest: 4000ms for a lookup, 4500ms for the actor, 5s for the supervisor, so the
    // inner limit is reached first.
    resolver = sup->create_actor<net::resolver_actor_t>().timeout(4500ms).resolve_timeout(4000ms).finish();
    requester = sup->create_actor<requester_t>().timeout(5s).finish();
  }
  // The supervisor goes down before the servers stop, so the actors still have their peers while
  // they finish. If a test has already shut it down, run_until finds the condition true at once
  // and returns without running the loop.
  ~http_fixture_t() override {
    sup->shutdown();
    EXPECT_TRUE(run_until([&] { return sup->get_state() == trellis::state_t::shut_down; }));
    server.stop();
    if (tls_server)
      tls_server->stop();
    // A loop that ran out of work stays stopped until restarted, and run_for would return at once.
    // The last 20ms let handlers cancelled by the stops run while the objects they use still
    // exist.
    io.restart();
    io.run_for(20ms);
  }

  // Only the request time-out varies between tests. Those that wait for it to expire pass 200ms or
  // 300ms, while the resolve time-out stays at 4000ms.
  boost::intrusive_ptr<net::http_actor_t> make_http(const std::string& name, bool keep_alive,
                                                    trellis::duration_t request_timeout = 4000ms) {
    return sup->create_actor<net::http_actor_t>()
        .timeout(4500ms)
        .resolve_timeout(4000ms)
        .request_timeout(request_timeout)
        .registry_name(name)
        .keep_alive(keep_alive)
        .finish();
  }
  // Returns void because ASSERT_TRUE leaves the enclosing function with a plain return; on failure
  // it ends this helper, not the calling test.
  void start(const boost::intrusive_ptr<net::http_actor_t>& http) {
    sup->start();
    ASSERT_TRUE(run_until([&] { return http->get_state() == trellis::state_t::operational; }));
  }

  /// Runs the loop until the condition holds; false when the deadline passed first.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      // Without the restart, a loop that once ran dry would make run_for return immediately, and
      // this would spin until the deadline without handling anything posted since.
      if (io.stopped())
        io.restart();
      // Short slices bound how late the condition is noticed. Other handlers may still run in the
      // slice that fulfils it, so the state seen afterwards can be further on than the condition
      // asks.
      io.run_for(5ms);
    }
    return true;
  }

  // The host goes into the URL exactly as given, which the test on letter case depends on. A value
  // must be returned, so a parse failure is recorded with EXPECT and an empty URI handed back.
  utils::URI url(const std::string& scheme, const std::string& host, std::uint16_t port) {
    auto parsed = utils::parse(fmt::format("{}://{}:{}/x", scheme, host, port));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : utils::URI{};
  }

  // Only queues the request and returns its id; nothing moves until the loop runs. Two calls in a
  // row therefore put the second request behind the first. Without a buffer argument each request
  // gets a fresh one, so no bytes carry over between exchanges.
  trellis::request_id_t fetch(const boost::intrusive_ptr<net::http_actor_t>& http, const utils::URI& target,
                              bool local_ip = false, std::optional<transport::ssl_option_t> ssl = {},
                              net::payload::rx_buff_ptr_t buffer = {}, std::size_t buffer_size = 4096) {
    if (!buffer)
      buffer = std::make_shared<boost::beast::flat_buffer>();
    auto id = requester->fetch(http->get_address(), target, get_text, std::move(buffer), buffer_size,
                               std::move(ssl), local_ip, answer_timeout);
    deliver();
    return id;
  }
  /// What a test sends from outside a handler waits for the loop's next delivery pass.
  void deliver() {
    // The lambda holds its own reference to the supervisor, which keeps it alive until the posted
    // pass has run.
    boost::asio::post(*strand, [s = sup] { s->do_process(); });
  }
  // Null when no answer came before the deadline. The result of run_until can be dropped because
  // the lookup tells the same.
  const requester_t::fetched_t* wait_answer(trellis::request_id_t id) {
    run_until([&] { return requester->fetched_by(id) != nullptr; });
    return requester->fetched_by(id);
  }
  /// The body of a successful answer, or the error's text.
  std::string body_of(trellis::request_id_t id) {
    // Each failure becomes a distinct text, so a failed comparison with "request 1" prints the
    // cause instead of ending in a null dereference.
    auto* answer = wait_answer(id);
    if (!answer)
      return "<no answer>";
    if (answer->error)
      return "error: " + answer->error->message();
    if (!answer->result)
      return "<empty answer>";
    return answer->result->response.body();
  }

  // Declared first and so destroyed last: the strand, the system context and the servers are all
  // built on it.
  boost::asio::io_context io;
  trellis::asio::strand_ptr_t strand = std::make_shared<trellis::asio::strand_t>(io.get_executor());
  boost::intrusive_ptr<trellis::asio::system_context_asio_t> ctx{new trellis::asio::system_context_asio_t(io)};
  boost::intrusive_ptr<trellis::asio::supervisor_asio_t> sup;
  boost::intrusive_ptr<net::resolver_actor_t> resolver;
  boost::intrusive_ptr<requester_t> requester;
  http_server_t server{io};
  // Stays null except in the HTTPS test; the destructor checks for that.
  std::unique_ptr<http_server_t> tls_server;
};

using HttpActor = http_fixture_t;

TEST_F(HttpActor, EventLoopResolverAnswersAndCachesLoopbackNames) {
  auto http = make_http(net::http10_name, false);
  start(http);
  requester->resolve(resolver->get_address(), "127.0.0.1", "8080", answer_timeout);
  deliver();
  ASSERT_TRUE(run_until([&] { return requester->resolved.size() == 1; }));
  // Asked only after the first answer is in, so that the cache is already filled.
  requester->resolve(resolver->get_address(), "127.0.0.1", "8080", answer_timeout);
  deliver();
  ASSERT_TRUE(run_until([&] { return requester->resolved.size() == 2; }));
  auto& first = requester->resolved[0];
  ASSERT_FALSE(first.error) << first.error->message();
  ASSERT_TRUE(first.result);
  ASSERT_FALSE(first.result->results.empty());
  auto endpoint = first.result->results.begin()->endpoint();
  EXPECT_EQ(endpoint.address().to_string(), "127.0.0.1");
  EXPECT_EQ(endpoint.port(), 8080);
  EXPECT_EQ(requester->resolved[1].result, first.result); // from the cache
}

TEST_F(HttpActor, KeepAliveInstanceReusesTheConnectionInArrivalOrder) {
  auto http = make_http(net::http11_gda_name, true);
  start(http);
  auto target = url("http", "127.0.0.1", server.port());
  auto first = fetch(http, target);
  // Queued before the loop has run, so it waits behind the first. The server numbers requests
  // across all its connections, so the body gives the order of arrival and the connection count
  // shows the reuse.
  auto second = fetch(http, target);
  EXPECT_EQ(body_of(first), "request 1");
  EXPECT_EQ(body_of(second), "request 2");
  EXPECT_EQ(body_of(fetch(http, target)), "request 3");
  EXPECT_EQ(server.connections, 1);
  ASSERT_EQ(requester->fetched.size(), 3u);
  EXPECT_EQ(requester->fetched[0].id, first); // answered in arrival order
  ASSERT_TRUE(requester->fetched[0].result);
  EXPECT_GT(requester->fetched[0].result->bytes, 0u);
  EXPECT_FALSE(requester->fetched[0].result->local_addr);
}

TEST_F(HttpActor, ResponsesThatEndTheConnectionGiveANewOne) {
  struct case_t {
    const char* name;
    bool keep_alive;
    reply_t first;
    int connections;
  } cases[] = {
      {"keep-alive off", false, reply_t::ok, 2},
      {"Connection: close", true, reply_t::close, 2},
      {"HTTP/1.0 without keep-alive", true, reply_t::http10, 2},
      {"HTTP/1.1 body ended by the server closing", true, reply_t::until_close, 2},
      {"kept", true, reply_t::ok, 1},
  };
  std::vector<boost::intrusive_ptr<net::http_actor_t>> actors;
  // The name is taken from the number of actors so far, giving net::http-0 to net::http-4, so the
  // five can live under one supervisor.
  for (auto& c : cases)
    actors.push_back(make_http(fmt::format("net::http-{}", actors.size()), c.keep_alive));
  start(actors.back());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    auto& http = actors[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run_until([&] { return http->get_state() == trellis::state_t::operational; }));
    // The counter runs on through the cases, so only the difference counts. The first four open
    // two connections each, so the last starts at 8 and must end at 9.
    auto before = server.connections;
    server.script = {c.first, reply_t::ok};
    auto target = url("http", "127.0.0.1", server.port());
    auto first = fetch(http, target);
    // The number in the body keeps growing from case to case, so only the seven letters of
    // "request" are compared. An error text would give "error: " here.
    EXPECT_EQ(body_of(first).substr(0, 7), "request");
    auto second = fetch(http, target);
    EXPECT_EQ(body_of(second).substr(0, 7), "request");
    EXPECT_EQ(server.connections - before, c.connections);
  }
}

TEST_F(HttpActor, KeptConnectionIdleLongerThanTheRequestTimeoutIsReplaced) {
  auto http = make_http(net::http11_gda_name, true, 200ms);
  start(http);
  auto target = url("http", "127.0.0.1", server.port());
  EXPECT_EQ(body_of(fetch(http, target)), "request 1");
  // Twice the 200ms request time-out. The wait goes through run_until so that the loop keeps
  // running and timers can fire while the connection is idle.
  auto idle_until = std::chrono::steady_clock::now() + 400ms;
  run_until([&] { return std::chrono::steady_clock::now() > idle_until; });
  EXPECT_EQ(body_of(fetch(http, target)), "request 2");
  EXPECT_EQ(server.connections, 2);
}

TEST_F(HttpActor, HostsDifferingInCaseAreDifferentEndpoints) {
  auto http = make_http(net::http11_relay_name, true);
  start(http);
  EXPECT_EQ(body_of(fetch(http, url("http", "localhost", server.port()))), "request 1");
  // Both spellings reach the same server and port, yet a second connection is expected: the host
  // text is compared as written.
  EXPECT_EQ(body_of(fetch(http, url("http", "LOCALHOST", server.port()))), "request 2");
  EXPECT_EQ(server.connections, 2);
}

TEST_F(HttpActor, SilentServerTimesOutAndTheNextRequestGetsANewConnection) {
  auto http = make_http(net::http11_gda_name, true, 300ms);
  start(http);
  auto target = url("http", "127.0.0.1", server.port());
  server.script = {reply_t::ok, reply_t::silent};
  EXPECT_EQ(body_of(fetch(http, target)), "request 1");
  auto silent = fetch(http, target);
  auto next = fetch(http, target);
  auto* answer = wait_answer(silent);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->error);
  EXPECT_EQ(answer->error->ec, trellis::make_error_code(trellis::error_code_t::request_timeout));
  // The silent request was number 2 on the kept connection. After its 300ms time-out the queued
  // one arrives as number 3 over a second connection.
  EXPECT_EQ(body_of(next), "request 3");
  EXPECT_EQ(server.connections, 2);
}

TEST_F(HttpActor, CancellationOfTheHeadAndOfAQueuedRequest) {
  auto http = make_http(net::http11_gda_name, true);
  start(http);
  auto target = url("http", "127.0.0.1", server.port());
  server.script = {reply_t::silent};
  auto head = fetch(http, target);
  auto queued = fetch(http, target);
  auto last = fetch(http, target);
  // Once the server has the head's request, the other two are known to be still queued, so the
  // next cancellation hits a request that was not sent.
  ASSERT_TRUE(run_until([&] { return server.requests == 1; }));
  requester->cancel_fetch(http->get_address(), queued);
  deliver();
  auto* answer = wait_answer(queued);
  ASSERT_TRUE(answer && answer->error);
  EXPECT_EQ(answer->error->ec, trellis::make_error_code(trellis::error_code_t::request_cancelled));
  EXPECT_FALSE(requester->fetched_by(head)) << "the head was disturbed";

  requester->cancel_fetch(http->get_address(), head);
  deliver();
  answer = wait_answer(head);
  ASSERT_TRUE(answer && answer->error);
  // Cancelling the head aborts socket work in progress, hence Asio's code rather than
  // request_cancelled. The cancelled queued request never reached the server, so the last one is
  // number 2, on a new connection.
  EXPECT_EQ(answer->error->ec, code_of(boost::asio::error::operation_aborted));
  EXPECT_EQ(body_of(last), "request 2");
  EXPECT_EQ(server.connections, 2);
}

TEST_F(HttpActor, RefusesSchemesWithoutTransport) {
  auto http = make_http(net::http10_name, false);
  start(http);
  auto* answer = wait_answer(fetch(http, url("ftp", "127.0.0.1", server.port())));
  ASSERT_TRUE(answer && answer->error);
  EXPECT_EQ(answer->error->ec, code_of(utils::make_error_code(utils::error_code_t::transport_not_available)));
  EXPECT_EQ(server.connections, 0);
  // The refusal concerns that one request: the same actor still serves a supported scheme, and the
  // server counts it as its first.
  EXPECT_EQ(body_of(fetch(http, url("http", "127.0.0.1", server.port()))), "request 1");
}

TEST_F(HttpActor, RecordsTheLocalAddressOfTheConnectionOpenedForTheRequest) {
  auto http = make_http(net::http11_gda_name, true);
  start(http);
  auto target = url("http", "127.0.0.1", server.port());
  auto* answer = wait_answer(fetch(http, target, true));
  ASSERT_TRUE(answer && answer->result) << (answer && answer->error ? answer->error->message() : "");
  ASSERT_TRUE(answer->result->local_addr);
  EXPECT_EQ(answer->result->local_addr->to_string(), "127.0.0.1");
  // A reused connection records nothing new; the earlier address travels on.
  answer = wait_answer(fetch(http, target, true));
  ASSERT_TRUE(answer && answer->result);
  ASSERT_TRUE(answer->result->local_addr);
  EXPECT_EQ(answer->result->local_addr->to_string(), "127.0.0.1");
  EXPECT_EQ(server.connections, 1);
}

TEST_F(HttpActor, ServerClosingMidResponseIsAnErrorAndTheNextRequestReconnects) {
  auto http = make_http(net::http11_gda_name, true);
  start(http);
  auto target = url("http", "127.0.0.1", server.port());
  server.script = {reply_t::cut};
  auto* answer = wait_answer(fetch(http, target));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->error) << answer->result->response.body();
  // Beast's code for a stream that ends before the message is complete.
  EXPECT_EQ(answer->error->ec, code_of(boost::beast::http::error::partial_message));
  EXPECT_EQ(body_of(fetch(http, target)), "request 2");
  EXPECT_EQ(server.connections, 2);
}

TEST_F(HttpActor, LimitedBufferHoldingBytesOfAnEarlierExchangeStillServesTheNext) {
  auto http = make_http(net::http11_gda_name, true);
  start(http);
  auto target = url("http", "127.0.0.1", server.port());
  constexpr std::size_t size = 4096;
  auto buffer = std::make_shared<boost::beast::flat_buffer>(size); // the limit is the reservation
  server.script = {reply_t::extra, reply_t::ok};
  auto first = fetch(http, target, false, {}, buffer, size);
  EXPECT_EQ(body_of(first), "request 1");
  // The same buffer still holds what followed the first response, and its maximum is 4096 bytes.
  // Reserving a further 4096 on top of the leftovers would exceed that limit, so the leftovers
  // must not count against this exchange.
  auto second = fetch(http, target, false, {}, buffer, size);
  EXPECT_EQ(body_of(second), "request 2");
  // A reservation above the limit is an error answer, not a throw.
  auto* answer = wait_answer(fetch(http, target, false, {}, buffer, size + 1));
  ASSERT_TRUE(answer && answer->error);
  EXPECT_EQ(answer->error->ec, code_of(boost::beast::http::error::buffer_overflow));
  // Number 4, not 3: the request with the 4097-byte reservation had reached the server before its
  // answer failed.
  EXPECT_EQ(body_of(fetch(http, target, false, {}, buffer, size)), "request 4");
}

TEST_F(HttpActor, ClosedConnectionRefusesEveryLaterRequest) {
  auto http = make_http(net::http11_gda_name, true);
  start(http);
  auto target = url("http", "127.0.0.1", server.port());
  EXPECT_EQ(body_of(fetch(http, target)), "request 1");
  requester->send<net::payload::http_close_connection_t>(http->get_address());
  deliver();
  auto* answer = wait_answer(fetch(http, target));
  ASSERT_TRUE(answer && answer->error);
  EXPECT_EQ(answer->error->ec, code_of(utils::make_error_code(utils::error_code_t::service_not_available)));
  // Still the one request from before the close, so the later one was refused without being sent.
  EXPECT_EQ(server.requests, 1);
}

TEST_F(HttpActor, ShutdownWaitsForTheExchangeInFlightAndDropsTheQueue) {
  auto http = make_http(net::http11_gda_name, true, 300ms);
  start(http);
  auto target = url("http", "127.0.0.1", server.port());
  server.script = {reply_t::silent};
  fetch(http, target);
  fetch(http, target);
  // Shutting down earlier could find no exchange in flight, and the test would then not show the
  // wait.
  ASSERT_TRUE(run_until([&] { return server.requests == 1; }));
  sup->shutdown();
  // The request timer ends the exchange; the queued request is never sent.
  ASSERT_TRUE(run_until([&] { return sup->get_state() == trellis::state_t::shut_down; }));
  EXPECT_EQ(http->get_state(), trellis::state_t::shut_down);
  EXPECT_EQ(server.requests, 1);
  EXPECT_EQ(server.connections, 1);
}

TEST_F(HttpActor, HttpsChecksTheChainAndHostAndReusesTheTlsConnection) {
  test_pki_t pki;
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(pki.cert_file);
  tls->use_private_key_file(pki.key_file, boost::asio::ssl::context::pem);
  tls_server = std::make_unique<http_server_t>(io, tls);
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved_value = saved ? saved : "";
  // OpenSSL takes its default trusted roots from this variable, so it must be set before the
  // client side loads them.
  setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);

  auto http = make_http(net::http11_relay_name, true);
  start(http);
  transport::ssl_option_t relay_list; // no key pair: trusted roots and host name
  relay_list.sni_extension = true;
  auto target = url("https", "localhost", tls_server->port());
  EXPECT_EQ(body_of(fetch(http, target, false, relay_list)), "request 1");
  EXPECT_EQ(body_of(fetch(http, target, false, relay_list)), "request 2");
  EXPECT_EQ(tls_server->connections, 1);
  // The certificate does not name 127.0.0.1: the handshake fails and nothing is sent.
  auto* answer = wait_answer(fetch(http, url("https", "127.0.0.1", tls_server->port()), false, relay_list));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->error);
  EXPECT_EQ(tls_server->requests, 2);

  // The environment belongs to the whole process, so tests run later would otherwise inherit the
  // test root.
  if (saved)
    setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

} // namespace
} // namespace net_test
