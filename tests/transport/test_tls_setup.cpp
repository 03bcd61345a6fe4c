// The order of the TLS record ciphers: reordering keeps every suite and moves only the chosen
// AEAD's to the front, and two of our endpoints agree on the suite the measurement put first
// (read from the ServerHello on the wire between them). Loopback only.

#include "transport/support/fixture.h"

#include "transport/internal/tls_setup.h"
#include "transport/stream.h"
#include "utils/constants.h"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <memory>

namespace transport_test {
namespace {

std::vector<std::string> split(const std::string& names) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= names.size()) {
    auto end = std::min(names.find(':', at), names.size());
    if (end > at)
      out.push_back(names.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

const SSL_CIPHER* by_name(const SSL_CTX* ctx, const std::string& name) {
  auto all = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i)
    if (name == SSL_CIPHER_get_name(sk_SSL_CIPHER_value(all, i)))
      return sk_SSL_CIPHER_value(all, i);
  return nullptr;
}

TEST(TlsSetup, PutFirstMovesOnlyTheChosenAeadsSuites) {
  struct case_t {
    transport::aead_t first;
    int nid;
    const char* tls13_first;
  } cases[] = {
      {transport::aead_t::chacha20_poly1305, NID_chacha20_poly1305, "TLS_CHACHA20_POLY1305_SHA256"},
      {transport::aead_t::aes_256_gcm, NID_aes_256_gcm, "TLS_AES_256_GCM_SHA384"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tls13_first);
    auto ctx = utils::make_guard(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    auto before = split(transport::cipher_names(ctx.get()));
    ASSERT_TRUE(transport::put_first(ctx.get(), c.first));
    auto after = split(transport::cipher_names(ctx.get()));

    auto sorted_before = before;
    auto sorted_after = after;
    std::sort(sorted_before.begin(), sorted_before.end());
    std::sort(sorted_after.begin(), sorted_after.end());
    EXPECT_EQ(sorted_after, sorted_before) << "the accepted suites changed";
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), c.tls13_first);

    // Leaders: the chosen AEAD with TLS 1.3 or ECDHE key exchange. Leaders come first within
    // each protocol version, and leaders and the rest each keep OpenSSL's order.
    auto leads = [&](const std::string& name) {
      auto cipher = by_name(ctx.get(), name);
      auto kx = SSL_CIPHER_get_kx_nid(cipher);
      return SSL_CIPHER_get_cipher_nid(cipher) == c.nid && (kx == NID_kx_any || kx == NID_kx_ecdhe);
    };
    auto is_tls13 = [&](const std::string& name) { return SSL_CIPHER_get_kx_nid(by_name(ctx.get(), name)) == NID_kx_any; };
    std::size_t leaders = 0;
    for (bool tls13 : {true, false}) {
      std::vector<std::string> old_order;
      std::vector<std::string> new_order;
      std::copy_if(before.begin(), before.end(), std::back_inserter(old_order), [&](auto& n) { return is_tls13(n) == tls13; });
      std::copy_if(after.begin(), after.end(), std::back_inserter(new_order), [&](auto& n) { return is_tls13(n) == tls13; });
      auto expected = old_order;
      std::stable_partition(expected.begin(), expected.end(), leads);
      EXPECT_EQ(new_order, expected);
      leaders += static_cast<std::size_t>(std::count_if(new_order.begin(), new_order.end(), leads));
    }
    EXPECT_GE(leaders, 2u) << "no TLS 1.2 suite of the AEAD in the default list";
  }
}

/// Passes bytes both ways between two sockets and keeps what the accepting side sent.
struct relay_t : std::enable_shared_from_this<relay_t> {
  relay_t(tcp::socket to_client, tcp::socket to_server) : client{std::move(to_client)}, server{std::move(to_server)} {}

  void start() {
    pump(client, server, upward, nullptr);
    pump(server, client, downward, &from_server);
  }

  void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buffer, std::string* keep) {
    auto self = shared_from_this();
    from.async_read_some(boost::asio::buffer(buffer), [self, &from, &to, &buffer, keep](const boost::system::error_code& ec,
                                                                                       std::size_t n) {
      if (ec) {
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      if (keep)
        keep->append(buffer.data(), n);
      boost::asio::async_write(to, boost::asio::buffer(buffer.data(), n),
                               [self, &from, &to, &buffer, keep](const boost::system::error_code& wec, std::size_t) {
                                 if (!wec)
                                   self->pump(from, to, buffer, keep);
                               });
    });
  }

  tcp::socket client;
  tcp::socket server;
  std::array<char, 16384> upward{};
  std::array<char, 16384> downward{};
  std::string from_server;
};

/// The suite named by a ServerHello at the start of `bytes`; 0 when there is none.
unsigned server_hello_suite(const std::string& bytes) {
  // Record header (type 22, version, length), handshake header (type 2, length), version,
  // random, session id, then the suite.
  constexpr std::size_t id_at = 5 + 4 + 2 + 32;
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  if (bytes.size() <= id_at || byte(0) != 22 || byte(5) != 2)
    return 0;
  auto suite_at = id_at + 1 + byte(id_at);
  if (bytes.size() < suite_at + 2)
    return 0;
  return byte(suite_at) << 8 | byte(suite_at + 1);
}

TEST(TlsSetup, OurEndpointsAgreeOnTheMeasuredFirstSuite) {
  log_capture_t log;
  loop_t loop;
  identity_t server{"server"};
  identity_t client{"client"};

  // Our client dials the relay; the relay's other end is a socket pair with our server on it.
  auto acceptor = loop.listen();
  auto port = acceptor.local_endpoint().port();
  std::optional<tcp::socket> dialled;
  acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket sock) {
    if (!ec)
      dialled.emplace(std::move(sock));
  });
  auto uri = utils::parse("tcp://127.0.0.1:" + std::to_string(port) + "/");
  auto ours_client = transport::create_client_tls_stream(loop.sup.get(), &client.pair, server.id, *uri, false,
                                                         tallowmere::constants::protocol_name);
  outcome_t<tcp::endpoint> connected;
  connect(*ours_client, loop.loopback(port), connected);
  ASSERT_TRUE(loop.run_until([&] { return connected.done() && dialled; }));
  ASSERT_TRUE(connected.value);
  auto pair = loop.socket_pair();
  auto relay = std::make_shared<relay_t>(std::move(*dialled), std::move(pair.second));
  relay->start();
  auto ours_server = transport::create_accepted_tls_stream(loop.sup.get(), &server.pair, std::move(pair.first),
                                                           tallowmere::constants::protocol_name);
  outcome_t<handshake_result_t> client_hs;
  outcome_t<handshake_result_t> server_hs;
  handshake(*ours_client, client_hs);
  handshake(*ours_server, server_hs);
  ASSERT_TRUE(loop.run_until([&] { return client_hs.done() && server_hs.done(); }));
  ASSERT_TRUE(client_hs.value) << client_hs.error->message();
  ASSERT_TRUE(server_hs.value) << server_hs.error->message();

  // TLS_AES_256_GCM_SHA384 and TLS_CHACHA20_POLY1305_SHA256.
  unsigned expected = transport::preferred_aead() == transport::aead_t::chacha20_poly1305 ? 0x1303 : 0x1302;
  EXPECT_EQ(server_hello_suite(relay->from_server), expected);

  ours_client.reset();
  ours_server.reset();
  boost::system::error_code ignored;
  relay->client.close(ignored);
  relay->server.close(ignored);
  loop.poll();
}

} // namespace
} // namespace transport_test
