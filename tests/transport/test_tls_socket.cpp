// Bulk data through our TLS transports against the openssl command-line client as an
// independent peer, in both directions and both protocol versions; many small writes; a long
// run of large writes beside a pending read; a connection cut in the middle of a record; a
// large write that is cancelled, or whose peer goes, while its bytes are still being sent.
// Loopback only.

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
#include <sys/ioctl.h>
#include <sys/socket.h>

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

/// Every callback of one operation, counted.
struct counted_t {
  int succeeded = 0;
  int failed = 0;
  std::size_t bytes = 0;
  boost::system::error_code error;
  bool done() const { return succeeded + failed > 0; }
};

void send_counted(transport::stream_interface_t& stream, const std::string& data, counted_t& out) {
  transport::io_fn_t ok = [&out](std::size_t n) {
    ++out.succeeded;
    out.bytes = n;
  };
  transport::error_fn_t fail = [&out](const boost::system::error_code& ec) {
    ++out.failed;
    out.error = ec;
  };
  stream.async_send(boost::asio::buffer(data), ok, fail);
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

// Writes of every size around the record, chunk and buffer sizes, one after another as a
// session writes them, while a read waits the whole time: the openssl client gets every byte
// in order.
TEST_F(TlsSocket, LongRunOfLargeWritesBesideAPendingReadArrivesInOrder) {
  const std::size_t sizes[] = {1, 16383, 16384, 16385, 65535, 65536, 65537, 1 << 20, (1 << 20) + 17,
                               3 << 20, 100, 512 * 1024, 512 * 1024 + 1, 7};
#ifdef TALLOWMERE_SANITIZED
  constexpr int rounds = 2;
#else
  constexpr int rounds = 8;
#endif
  for (auto& version : versions) {
    SCOPED_TRACE(version.name);
    auto acceptor = loop.listen();
    std::optional<tcp::socket> accepted;
    acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket sock) {
      if (!ec)
        accepted.emplace(std::move(sock));
    });
    start_client(acceptor.local_endpoint().port(), version.option, "</dev/null | sha256sum");
    ASSERT_TRUE(loop.run_until([&] { return accepted.has_value(); }));
    ASSERT_TRUE(accept_and_handshake(std::move(*accepted))) << client->output();
    std::string buffer(64 << 10, '\0');
    outcome_t<std::size_t> got;
    recv(*stream, buffer, got);
    std::string all;
    unsigned seed = 1;
    for (int round = 0; round < rounds; ++round)
      for (auto size : sizes) {
        auto data = random_bytes(size, seed++);
        counted_t sent;
        send_counted(*stream, data, sent);
        ASSERT_TRUE(loop.run_until([&] { return sent.done(); }, 60s));
        ASSERT_EQ(sent.failed, 0) << sent.error.message();
        ASSERT_EQ(sent.bytes, size);
        all += data;
      }
    EXPECT_FALSE(got.done());
    stream->cancel();
    ASSERT_TRUE(loop.run_until([&] { return got.done(); }));
    EXPECT_EQ(got.error, boost::asio::error::operation_aborted);
    stream.reset();
    EXPECT_TRUE(printed_hash(sha256_hex(all))) << client->output().substr(0, 400);
    client.reset();
  }
}

// A large write to a peer that reads nothing ends exactly once, however it ends while its
// bytes are still being sent: cancelled (as a session that shuts down does), or failed when
// the peer goes; a write after the failure fails at once. The transports then go without a
// hang, also while the send thread waits for room on the socket.
TEST_F(TlsSocket, LargeWriteEndedMidWayEndsOnce) {
  struct case_t {
    const char* name;
    bool peer_goes;
  };
  const case_t cases[] = {{"cancelled", false}, {"peer goes", true}};
  const auto data = random_bytes(16 << 20, 9);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sockets = loop.socket_pair();
    // A small receive buffer: the peer's side fills long before the write is done.
    int small = 64 << 10;
    ASSERT_EQ(::setsockopt(sockets.second.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    int peer_fd = sockets.second.native_handle();
    stream = transport::create_accepted_tls_stream(loop.sup.get(), &ours.pair, std::move(sockets.first), alpn);
    transport::transport_config_t config{transport::ssl_option_t{ours.id, &theirs.pair, false, alpn}, {},
                                         loop.sup.get(), std::move(sockets.second), true};
    auto peer = transport::create_stream(config);
    outcome_t<handshake_result_t> ours_hs, theirs_hs;
    handshake(*stream, ours_hs);
    handshake(*peer, theirs_hs);
    ASSERT_TRUE(loop.run_until([&] { return ours_hs.done() && theirs_hs.done(); }));
    ASSERT_TRUE(ours_hs.value && theirs_hs.value);

    counted_t sent;
    send_counted(*stream, data, sent);
    // Under way: the peer's receive queue holds our records, and the rest cannot fit.
    ASSERT_TRUE(loop.run_until([&] {
      int queued = 0;
      return ::ioctl(peer_fd, FIONREAD, &queued) == 0 && queued >= small / 2;
    }));
    EXPECT_FALSE(sent.done());
    if (c.peer_goes) {
      peer.reset(); // unread bytes: the connection is reset
      ASSERT_TRUE(loop.run_until([&] { return sent.done(); }, 60s));
      EXPECT_EQ(sent.succeeded, 0);
      EXPECT_NE(sent.error, boost::asio::error::operation_aborted) << sent.error.message();
      EXPECT_TRUE(sent.error);
      counted_t again;
      send_counted(*stream, data.substr(0, 1000), again);
      ASSERT_TRUE(loop.run_until([&] { return again.done(); }));
      EXPECT_EQ(again.succeeded, 0);
      EXPECT_TRUE(again.error);
      loop.poll();
      EXPECT_EQ(again.failed, 1);
    } else {
      stream->cancel();
      ASSERT_TRUE(loop.run_until([&] { return sent.done(); }));
      EXPECT_EQ(sent.error, boost::asio::error::operation_aborted);
    }
    loop.poll();
    EXPECT_EQ(sent.succeeded + sent.failed, 1);
    stream.reset();
    peer.reset();
    loop.poll();
  }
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
