#pragma once
// A scripted HTTP/1.1 server on loopback, plain or TLS, on the test's own io_context. It reads
// requests up to the blank line and answers each by the next entry of its script; it counts
// connections and requests so that tests see which exchanges shared a connection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace net_test {

enum class reply_t {
  ok,     ///< HTTP/1.1 with a length: the connection may stay
  close,  ///< HTTP/1.1 with "Connection: close", then the server closes
  http10, ///< HTTP/1.0 without keep-alive, connection left open
  silent, ///< nothing at all
  cut,    ///< part of the body, then the server closes
  extra,  ///< a whole response followed by stray bytes in the same write
  until_close, ///< HTTP/1.1 with neither a length nor chunks: the body ends when the server closes
};

class http_server_t {
public:
  /// TLS when `tls` is given (certificate and key files).
  http_server_t(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls = {});
  ~http_server_t();

  std::uint16_t port() const noexcept { return port_; }
  void stop();

  std::deque<reply_t> script; ///< consumed one per request; empty: ok
  std::deque<std::string> bodies; ///< consumed one per request; empty: "request {number}"
  int connections = 0;
  int requests = 0;
  std::vector<std::string> received;

private:
  struct impl_t;
  std::shared_ptr<impl_t> impl_;
  std::uint16_t port_ = 0;
};

/// A test CA and a certificate for "localhost" signed by it, made with the openssl tool.
struct test_pki_t {
  test_pki_t();
  ~test_pki_t();
  std::string dir;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool ok = false;
};

} // namespace net_test
