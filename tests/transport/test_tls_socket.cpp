// Bulk data through our TLS transports against the openssl command-line client as an
// independent peer, in both directions and both protocol versions; many small writes; a
// connection cut in the middle of a record. Loopback only.

#include "transport/support/fixture.h"
#include "transport/support/process.h"

#include "transport/stream.h"
#include "utils/constants.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>

namespace transport_test {
namespace {

const std::string alpn{tallowmere::constants::protocol_name};

#ifdef TALLOWMERE_SANITIZED
constexpr std::size_t bulk_size = 4 << 20;
#else
constexpr std::size_t bulk_size = 64 << 20;
#endif

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 rng{seed};
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    auto word = rng();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j)
      data[i + j] = static_cast<char>(word >> (8 * j));
  }
  return data;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

class TlsSocket : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(ours.pair.save((dir / "ours.pem").c_str(), (dir / "ours.key").c_str()).has_value());
    ASSERT_TRUE(theirs.pair.save((dir / "theirs.pem").c_str(), (dir / "theirs.key").c_str()).has_value());
  }

  void write_file(const std::string& name, const std::string& data) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  /// The openssl client, run by the shell around `redirections`, connecting to `port`.
  void start_client(std::uint16_t port, const std::string& version, const std::string& redirections) {
    auto command = "exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -cert " + dir / "theirs.pem" +
                   " -key " + dir / "theirs.key" + " -alpn " + alpn + " -quiet " + version + " " + redirections;
    client.emplace(std::vector<std::string>{"sh", "-c", command});
  }

  /// Our accepting side over `sock`, handshaken with the openssl client.
  bool accept_and_handshake(tcp::socket sock) {
    stream = transport::create_accepted_tls_stream(loop.sup.get(), &ours.pair, std::move(sock), alpn);
    outcome_t<handshake_result_t> hs;
    handshake(*stream, hs);
    if (!loop.run_until([&] { return hs.done(); }))
      return false;
    if (!hs.value || !hs.value->peer || !(*hs.value->peer == theirs.id))
      return false;
    return true;
  }

  /// Reads until `size` bytes or an error; what arrived is in `received`.
  std::optional<boost::system::error_code> receive(std::size_t size, std::string& received) {
    std::string buffer(1 << 20, '\0');
    while (received.size() < size) {
      outcome_t<std::size_t> got;
      recv(*stream, buffer, got);
      if (!loop.run_until([&] { return got.done(); }, 60s))
        return boost::asio::error::timed_out;
      if (got.error)
        return got.error;
      received.append(buffer, 0, *got.value);
    }
    return std::nullopt;
  }

  /// Waits for the shell to print the hash of what the openssl client received.
  bool printed_hash(const std::string& hash) {
    return loop.run_until([&] { return client->printed(hash); }, 60s);
  }

  log_capture_t log;
  temp_dir_t dir;
  loop_t loop;
  identity_t ours{"ours"};
  identity_t theirs{"theirs"};
  std::optional<child_t> client;
  transport::stream_sp_t stream;
};

struct version_case_t {
  const char* name;
  const char* option;
};
const version_case_t versions[] = {{"TLS 1.3", "-tls1_3"}, {"TLS 1.2", "-tls1_2"}};

TEST_F(TlsSocket, BulkDataBothWaysMatchesItsHash) {
  auto data = random_bytes(bulk_size, 7);
  auto hash = sha256_hex(data);
  write_file("data", data);
  for (auto& version : versions) {
    for (bool outgoing : {true, false}) {
      SCOPED_TRACE(std::string(version.name) + (outgoing ? ", we send" : ", we receive"));
      auto acceptor = loop.listen();
      std::optional<tcp::socket> accepted;
      acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket sock) {
        if (!ec)
          accepted.emplace(std::move(sock));
      });
      auto port = acceptor.local_endpoint().port();
      start_client(port, version.option, outgoing ? "</dev/null | sha256sum" : "<" + dir / "data");
      ASSERT_TRUE(loop.run_until([&] { return accepted.has_value(); }));
      ASSERT_TRUE(accept_and_handshake(std::move(*accepted))) << client->output();
      if (outgoing) {
        outcome_t<std::size_t> sent;
        send(*stream, data, sent);
        ASSERT_TRUE(loop.run_until([&] { return sent.done(); }, 60s));
        ASSERT_TRUE(sent.value) << sent.error->message();
        EXPECT_EQ(*sent.value, data.size());
        stream.reset(); // the client reads to the end of the connection, then the hash shows
        EXPECT_TRUE(printed_hash(hash)) << client->output().substr(0, 400);
      } else {
        std::string received;
        auto failure = receive(data.size(), received);
        EXPECT_FALSE(failure) << failure->message();
        EXPECT_EQ(received.size(), data.size());
        EXPECT_EQ(sha256_hex(received), hash);
        stream.reset();
      }
      client.reset();
    }
  }
}

TEST_F(TlsSocket, ManySmallWritesArriveInOrder) {
  auto acceptor = loop.listen();
  std::optional<tcp::socket> accepted;
  acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket sock) {
    if (!ec)
      accepted.emplace(std::move(sock));
  });
  start_client(acceptor.local_endpoint().port(), "", "</dev/null | sha256sum");
  ASSERT_TRUE(loop.run_until([&] { return accepted.has_value(); }));
  ASSERT_TRUE(accept_and_handshake(std::move(*accepted))) << client->output();
  auto data = random_bytes(300 * 1000, 11);
  std::mt19937 rng{3};
  std::size_t at = 0;
  while (at < data.size()) {
    auto size = std::min<std::size_t>(data.size() - at, 1 + rng() % 600);
    outcome_t<std::size_t> sent;
    send(*stream, data.substr(at, size), sent);
    ASSERT_TRUE(loop.run_until([&] { return sent.done(); }));
    ASSERT_TRUE(sent.value);
    ASSERT_EQ(*sent.value, size);
    at += size;
  }
  stream.reset();
  EXPECT_TRUE(printed_hash(sha256_hex(data))) << client->output().substr(0, 400);
}

// The client's bytes pass through a relay of the test that ends the connection part way into
// a record: the whole records before the cut arrive intact, then the end shows as truncation.
TEST_F(TlsSocket, PeerCutInsideARecordEndsReadAsTruncated) {
  auto data = random_bytes(1 << 20, 5);
  write_file("data", data);
  constexpr std::size_t cut = 300001;
  auto acceptor = loop.listen();
  std::optional<tcp::socket> outer;
  acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket sock) {
    if (!ec)
      outer.emplace(std::move(sock));
  });
  start_client(acceptor.local_endpoint().port(), "", "<" + dir / "data");
  ASSERT_TRUE(loop.run_until([&] { return outer.has_value(); }));
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  auto sockets = loop.socket_pair();
  auto& inner = sockets.first;
  auto& relay = sockets.second;

  std::string up(64 << 10, '\0'), down(64 << 10, '\0');
  std::size_t forwarded = 0;
  std::function<void()> pump_up = [&] {
    outer->async_read_some(boost::asio::buffer(up), [&](const boost::system::error_code& ec, std::size_t n) {
      if (ec)
        return;
      n = std::min(n, cut - forwarded);
      forwarded += n;
      boost::asio::async_write(relay, boost::asio::buffer(up.data(), n), [&](const boost::system::error_code& ec, std::size_t) {
        if (ec)
          return;
        if (forwarded < cut)
          return pump_up();
        boost::system::error_code ignored;
        relay.shutdown(tcp::socket::shutdown_send, ignored);
      });
    });
  };
  std::function<void()> pump_down = [&] {
    relay.async_read_some(boost::asio::buffer(down), [&](const boost::system::error_code& ec, std::size_t n) {
      if (ec)
        return;
      boost::asio::async_write(*outer, boost::asio::buffer(down.data(), n), [&](const boost::system::error_code& ec, std::size_t) {
        if (!ec)
          pump_down();
      });
    });
  };
  pump_up();
  pump_down();
  ASSERT_TRUE(accept_and_handshake(std::move(inner))) << client->output();
  std::string received;
  auto failure = receive(data.size(), received);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, boost::asio::ssl::error::stream_truncated) << failure->message();
  EXPECT_GT(received.size(), 0u);
  EXPECT_LT(received.size(), cut);
  EXPECT_EQ(received, data.substr(0, received.size()));
  stream.reset();
  outer->close();
  relay.close();
  loop.poll();
}

} // namespace
} // namespace transport_test
