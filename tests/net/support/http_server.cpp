/*
 * Serves canned HTTP replies from coroutines on the caller's io_context, so nothing moves until
 * the caller runs it. An accept loop spawns one coroutine per connection; with TLS a handshake
 * comes first, then the same request loop. The connections share the owner's script, bodies and
 * counters without a lock, so all of this belongs on one thread. A separate helper makes
 * short-lived certificates and deletes them when it is destroyed.
 */
#include "net/support/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace net_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The accept and request loops hold this by shared_ptr and can outlive the server, while owner is
// a bare pointer that stop() nulls. Check owner after a co_await before using it.
struct http_server_t::impl_t : std::enable_shared_from_this<impl_t> {
  impl_t(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls_, http_server_t& owner_)
      : acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)}, tls{std::move(tls_)}, owner{&owner_} {}

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (owner) {
      boost::system::error_code ec;
      auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !owner)
        co_return;
      ++owner->connections;
      if (tls) {
        auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), *tls);
        asio::co_spawn(acceptor.get_executor(), serve_tls(stream), asio::detached);
      } else {
        asio::co_spawn(acceptor.get_executor(), serve(std::make_shared<tcp::socket>(std::move(sock))),
                       asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream) {
    boost::system::error_code ec;
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
      co_await serve(stream);
  }

  template <typename Stream> asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
    auto self = shared_from_this();
    std::string buffer;
    while (owner) {
      boost::system::error_code ec;
      // n counts up to and including the blank line. The read may bring in more; the surplus stays
      // in buffer and starts the next request.
      auto n = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !owner)
        co_return;
      owner->received.push_back(buffer.substr(0, n));
      buffer.erase(0, n);
      // Numbered from 1 across all connections: if the first connection took "request 1", a second
      // one starts with "request 2".
      int number = ++owner->requests;
      auto mode = reply_t::ok;
      if (!owner->script.empty()) {
        mode = owner->script.front();
        owner->script.pop_front();
      }
      auto body = "request " + std::to_string(number);
      if (!owner->bodies.empty()) {
        body = std::move(owner->bodies.front());
        owner->bodies.pop_front();
      }
      // Ends with the blank line, so it has to be the last header. The body "request 1" gives a
      // length of 9.
      auto length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      std::string out;
      bool keep = true;
      switch (mode) {
      case reply_t::ok:
        out = "HTTP/1.1 200 OK\r\n" + length + body;
        break;
      case reply_t::close:
        out = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + length + body;
        keep = false;
        break;
      case reply_t::http10:
        out = "HTTP/1.0 200 OK\r\n" + length + body;
        break;
      case reply_t::silent:
        // The request is already counted and its script and body entries are used up; the
        // connection stays open for another.
        continue;
      case reply_t::cut:
        // With the body "request 1" the client is still owed 91 bytes when the socket closes.
        out = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body;
        keep = false;
        break;
      case reply_t::until_close:
        out = "HTTP/1.1 200 OK\r\n\r\n" + body;
        keep = false;
        break;
      case reply_t::extra:
        out = "HTTP/1.1 200 OK\r\n" + length + body + "HTTP/1.1 500 Stray\r\n\r\n";
        break;
      }
      co_await asio::async_write(*stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep)
        co_return;
    }
  }

  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  http_server_t* owner;
};

http_server_t::http_server_t(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls)
    : impl_{std::make_shared<impl_t>(io, std::move(tls), *this)} {
  // The acceptor was bound to port 0, so the system chose the number. It already listens, and
  // clients may connect before the accept loop first runs.
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(io, impl_->accept_loop(), asio::detached);
}

http_server_t::~http_server_t() { stop(); }

void http_server_t::stop() {
  if (!impl_)
    return;
  // Cleared before the close, so that a loop woken now or later finds no owner and ends without
  // touching the server.
  impl_->owner = nullptr;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  impl_.reset();
}

namespace {
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
} // namespace

test_pki_t::test_pki_t() {
  char pattern[] = "/tmp/net-pki-XXXXXX";
  if (!mkdtemp(pattern))
    return;
  dir = pattern;
  ca_file = dir + "/ca.pem";
  cert_file = dir + "/server.pem";
  key_file = dir + "/server.key";
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=DNS:localhost\n";
  auto key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Each step reads files written by an earlier one, so the first failure ends the chain and
  // leaves ok false.
  ok = run("openssl req -x509" + std::string(key) + " -keyout " + dir + "/ca.key -out " + ca_file +
           " -subj '/CN=net test ca' -days 2") &&
       run("openssl req" + std::string(key) + " -keyout " + key_file + " -out " + dir +
           "/server.csr -subj '/CN=localhost'") &&
       run("openssl x509 -req -in " + dir + "/server.csr -CA " + ca_file + " -CAkey " + dir +
           "/ca.key -CAcreateserial -out " + cert_file + " -days 2 -extfile " + dir + "/ext.cnf");
}

test_pki_t::~test_pki_t() {
  std::error_code ec;
  if (!dir.empty())
    std::filesystem::remove_all(dir, ec);
}

} // namespace net_test
