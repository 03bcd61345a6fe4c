// Hostile HTTP servers against the HTTP actor, as the discovery, relay-list and UPnP requesters
// use it: the real actor with keep-alive on, the real resolver, a loopback server on the same
// event loop. The first byte picks the requester's receive buffer; the rest is what the server
// sends for the first request. A server that then goes quiet has its connection closed. A second
// request follows, answered well (and with "Connection: close", so no connection outlives the
// input).
//
// Checks: each request is answered exactly once; a body stays within the body limit; the second
// request succeeds whenever it could not meet bytes of the first answer, that is on a new
// connection, or on a kept one whose first response used every byte the server sent.
#include "seeds.h"

#include "net/http_actor.h"
#include "net/resolver_actor.h"
#include "utils/log.h"

#include "trellis/asio/supervisor_asio.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace tallowmere;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  __builtin_trap();
}

constexpr std::string_view good_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
constexpr std::size_t buffer_sizes[] = {4096, 32768, 65536, 1048576};

/// Answers each request of a connection: the input's bytes for the first request of the input,
/// the good reply for every other.
struct server_t {
  struct connection_t : std::enable_shared_from_this<connection_t> {
    connection_t(tcp::socket sock_, server_t& owner_) : sock{std::move(sock_)}, owner{owner_} {}

    void read() {
      asio::async_read_until(sock, asio::dynamic_buffer(in), "\r\n\r\n",
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                               if (ec)
                                 return self->close();
                               self->in.erase(0, n);
                               self->write();
                             });
    }
    void write() {
      out = owner.first_sent ? std::string(good_reply) : owner.first;
      owner.first_sent = true;
      asio::async_write(sock, asio::buffer(out), [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        if (ec)
          return self->close();
        self->read();
      });
    }
    void close() {
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }

    tcp::socket sock;
    server_t& owner;
    std::string in;
    std::string out;
  };

  explicit server_t(asio::io_context& io) : acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)} {
    accept();
  }

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket sock) {
      if (ec)
        return;
      ++connections;
      auto connection = std::make_shared<connection_t>(std::move(sock), *this);
      open.push_back(connection);
      connection->read();
      accept();
    });
  }

  /// Closes every connection still open; false when there was none.
  bool close_all() {
    bool any = false;
    for (auto& weak : open)
      if (auto connection = weak.lock(); connection && connection->sock.is_open()) {
        connection->close();
        any = true;
      }
    open.clear();
    return any;
  }

  tcp::acceptor acceptor;
  std::string first;
  bool first_sent = false;
  int connections = 0;
  std::vector<std::weak_ptr<connection_t>> open;
};

class requester_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
      static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&requester_t::on_fetched);
  }

  void fetch(const trellis::address_ptr_t& http, const utils::URI& url, std::size_t buffer_size) {
    net::payload::http_data_t data;
    constexpr std::string_view text = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    data.append(text.data(), text.data() + text.size());
    auto buffer = std::make_shared<boost::beast::flat_buffer>(buffer_size);
    request<net::payload::http_request_ptr_t>(http, url, std::move(data), std::move(buffer), buffer_size).send(30s);
  }

  void on_fetched(net::message::http_response_t& message) noexcept {
    answers.push_back({message.payload.error, message.payload.result});
  }

  struct answer_t {
    trellis::extended_error_ptr_t error;
    net::payload::http_response_ptr_t result;
  };
  std::vector<answer_t> answers;
};

/// One event loop, supervisor and set of actors for the whole run (never torn down: the process
/// ends with them).
struct harness_t {
  harness_t() {
    sup = ctx->create_supervisor<trellis::asio::supervisor_asio_t>()
              .timeout(5s)
              .strand(strand)
              .create_registry()
              .finish();
    sup->create_actor<net::resolver_actor_t>().timeout(5s).resolve_timeout(4s).finish();
    http = sup->create_actor<net::http_actor_t>()
               .timeout(5s)
               .resolve_timeout(4s)
               .request_timeout(30s)
               .registry_name(net::http11_gda_name)
               .keep_alive(true)
               .finish();
    requester = sup->create_actor<requester_t>().timeout(5s).finish();
    sup->start();
    if (!drive([&] { return http->get_state() == trellis::state_t::operational; }))
      fail("the HTTP actor did not start");
    url = *utils::parse(fmt::format("http://127.0.0.1:{}/x", server.acceptor.local_endpoint().port()));
  }

  /// Runs the loop until `done`; a loop with nothing left to run has the server's connections
  /// closed (the client waits for bytes that never come). False when a wide deadline passed.
  bool drive(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (io.stopped())
        io.restart();
      if (io.poll() > 0 || server.close_all())
        continue;
      io.run_one_for(1ms); // the resolver's first look-up completes on another thread
      if (std::chrono::steady_clock::now() > deadline)
        return false;
    }
    return true;
  }

  void fetch(std::size_t buffer_size) {
    requester->fetch(http->get_address(), url, buffer_size);
    asio::post(*strand, [s = sup] { s->do_process(); });
  }

  asio::io_context io;
  trellis::asio::strand_ptr_t strand = std::make_shared<trellis::asio::strand_t>(io.get_executor());
  boost::intrusive_ptr<trellis::asio::system_context_asio_t> ctx{new trellis::asio::system_context_asio_t(io)};
  boost::intrusive_ptr<trellis::asio::supervisor_asio_t> sup;
  boost::intrusive_ptr<net::http_actor_t> http;
  boost::intrusive_ptr<requester_t> requester;
  server_t server{io};
  utils::URI url;
};

harness_t& harness() {
  static auto* made = new harness_t();
  return *made;
}

// -- seeds: responses as servers write them --------------------------------------------------

template <typename Body> std::string written(http::response<Body>& response) {
  std::ostringstream out;
  out << response;
  return out.str();
}

fuzz::seeds_t make_seeds() {
  auto seed = [](std::uint8_t buffer, std::string text) { return std::string(1, static_cast<char>(buffer)) + text; };
  fuzz::seeds_t seeds;
  http::response<http::string_body> lookup{http::status::ok, 11};
  lookup.set(http::field::content_type, "application/json");
  lookup.body() = R"({"seen":"2024-05-01T10:00:00Z","addresses":["tcp://192.0.2.1:22000","relay://192.0.2.9:22067"]})";
  lookup.prepare_payload();
  seeds.emplace_back("lookup", seed(1, written(lookup)));

  http::response<http::string_body> announced{http::status::no_content, 11};
  announced.set("Reannounce-After", "1800");
  announced.prepare_payload();
  seeds.emplace_back("announce_no_content", seed(1, written(announced)));

  http::response<http::string_body> chunked{http::status::ok, 11};
  chunked.body() = std::string(3000, 'c');
  chunked.chunked(true);
  seeds.emplace_back("chunked", seed(3, written(chunked)));

  http::response<http::string_body> ten{http::status::ok, 10};
  ten.set(http::field::server, "Linux UPnP/1.0");
  ten.body() = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"></root>";
  ten.prepare_payload();
  seeds.emplace_back("http10", seed(2, written(ten)));

  http::response<http::string_body> list{http::status::ok, 11};
  std::string relays = R"({"relays":[)";
  for (int i = 0; i < 400; ++i)
    relays += fmt::format(R"({}{{"url":"relay://192.0.2.{}:22067/?id=ABCDEFG","location":{{"latitude":1,"longitude":2}}}})",
                          i ? "," : "", i % 250);
  relays += "]}";
  list.body() = relays;
  list.prepare_payload();
  seeds.emplace_back("relay_list_large", seed(3, written(list)));

  seeds.emplace_back("closing_body", seed(0, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end"));
  seeds.emplace_back("continue_then_ok", seed(0, "HTTP/1.1 100 Continue\r\n\r\n" + std::string(good_reply)));
  return seeds;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_if_asked(make_seeds);
  utils::init_default_logger("critical"); // connection errors are the point here, not news
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  auto& h = harness();
  auto buffer_size = buffer_sizes[data[0] % std::size(buffer_sizes)];
  h.server.first.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  h.server.first_sent = false;
  h.requester->answers.clear();

  auto connections = h.server.connections;
  h.fetch(buffer_size);
  if (!h.drive([&] { return !h.requester->answers.empty(); }))
    fail("the first request was not answered");
  auto first = h.requester->answers.front();
  if (first.result && first.result->response.body().size() > transport::http_body_limit)
    fail("a body beyond the limit");
  auto kept = h.server.connections;

  h.fetch(buffer_size);
  if (!h.drive([&] { return h.requester->answers.size() >= 2; }))
    fail("the second request was not answered");
  auto& second = h.requester->answers[1];
  bool fresh = h.server.connections > kept;
  bool clean = first.error || (first.result && first.result->bytes == size - 1);
  if ((fresh || clean) && !(second.result && second.result->response.body() == "ok")) {
    std::fprintf(stderr, "first: %s, %zu bytes of %zu; connections %d -> %d; second: %s\n",
                 first.error ? first.error->message().c_str() : "ok", first.result ? first.result->bytes : 0, size - 1,
                 connections, h.server.connections, second.error ? second.error->message().c_str() : "no body");
    fail("the second request failed though it met nothing of the first answer");
  }
  // Whatever is still queued runs now: a late third answer would show here.
  h.server.close_all();
  while (h.io.poll() > 0) {
  }
  if (h.requester->answers.size() != 2)
    fail("a request was answered twice");
  return 0;
}
