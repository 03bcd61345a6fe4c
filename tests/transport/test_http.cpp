// The HTTP transports: the choice by scheme and one whole response read over plain TCP.

#include "transport/support/fixture.h"

#include "transport/http.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

namespace transport_test {
namespace {

namespace http = boost::beast::http;

// The scheme has to match exactly: capitals, a missing letter ("htt") and an extra one ("httpss")
// all give no transport.
TEST(CreateHttp, ChoosesVariantByExactScheme) {
  loop_t loop;
  struct case_t {
    const char* uri;
    bool made;
  } cases[] = {{"http://127.0.0.1/", true},  {"https://127.0.0.1/", true}, {"HTTP://127.0.0.1/", false},
               {"HTTPS://127.0.0.1/", false}, {"htt://127.0.0.1/", false}, {"httpss://127.0.0.1/", false},
               {"tcp://127.0.0.1:1/", false}, {"", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.uri);
    transport::transport_config_t cfg{{}, {}, loop.sup.get(), {}, true};
    // For the empty text cfg.uri keeps its default value, whatever parse makes of it.
    if (auto uri = utils::parse(c.uri); uri && *c.uri)
      cfg.uri = *uri;
    EXPECT_EQ(bool(transport::create_http(cfg)), c.made);
  }
}

/// A server side that sends its writes one after another, then optionally closes.
struct feeder_t {
  tcp::socket sock;
  std::vector<std::string> writes;
  bool close_after = false;
  std::size_t next = 0;
  bool finished = false;

  // Each completed write starts the next, so one write is in flight at a time and next is its
  // index. The handler holds this and the buffer points into writes, so the feeder must neither
  // move nor be destroyed from the first call until finished is set.
  void start() {
    if (next == writes.size()) {
      if (close_after) {
        boost::system::error_code ec;
        // Closing just the sending side gives the reader its end of stream. The error code
        // overload ignores a failure, as the reader may already be gone.
        sock.shutdown(tcp::socket::shutdown_send, ec);
      }
      finished = true;
      return;
    }
    boost::asio::async_write(sock, boost::asio::buffer(writes[next]), [this](const boost::system::error_code& ec, std::size_t) {
      if (ec) {
        finished = true; // the reader gave up first
        return;
      }
      ++next;
      start();
    });
  }
};

// The last piece may be shorter: "abcde" with size 2 gives "ab", "cd" and "e". A size of 0 would
// never end the loop.
std::vector<std::string> split(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += size)
    out.push_back(text.substr(i, size));
  return out;
}

class HttpRead : public ::testing::Test {
protected:
  struct result_t {
    outcome_t<std::size_t> reading;
    transport::http_response_t response;
  };

  /// Connects an "http" transport to a server that sends `writes`, and reads one response.
  void exchange(result_t& out, std::vector<std::string> writes, bool close_after, std::size_t buffer_max = 0) {
    // The acceptor listens before the transport connects, so the port is known and the connection
    // can wait in the backlog.
    auto acceptor = loop.listen();
    auto port = acceptor.local_endpoint().port();
    transport::transport_config_t cfg{{}, *utils::parse("http://127.0.0.1:" + std::to_string(port) + "/"), loop.sup.get(), {}, true};
    auto http = transport::create_http(cfg);
    ASSERT_TRUE(http);
    outcome_t<tcp::endpoint> connected;
    connect(*http, loop.loopback(port), connected);
    // Optional because a feeder needs the accepted socket, which exists once the accept handler
    // has run.
    std::optional<feeder_t> feeder;
    acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket sock) {
      ASSERT_FALSE(ec);
      feeder.emplace(feeder_t{std::move(sock), std::move(writes), close_after});
    });
    // Both sides are awaited, since the client can finish connecting before the accept handler has
    // run.
    ASSERT_TRUE(loop.run_until([&] { return connected.done() && feeder; }));
    ASSERT_TRUE(connected.value);

    outcome_t<handshake_result_t> hs;
    handshake(*http, hs);
    ASSERT_TRUE(loop.run_until([&] { return hs.done(); }));
    ASSERT_TRUE(hs.value);
    // Over plain HTTP the handshake succeeds without a peer id, yet the test still goes through it
    // before reading.
    EXPECT_TRUE(hs.value->valid);
    EXPECT_FALSE(hs.value->peer);

    feeder->start();
    // A buffer_max of 0 means no cap. Any other value limits the buffer's capacity and so the
    // longest piece that can wait to be parsed.
    boost::beast::flat_buffer buffer{buffer_max ? buffer_max : std::numeric_limits<std::size_t>::max()};
    read(*http, buffer, out.response, out.reading);
    ASSERT_TRUE(loop.run_until([&] { return out.reading.done(); }, 30s));
    // Drop the connection before the feeder goes, so a blocked write ends.
    http.reset();
    // A pending write's handler points into feeder, a local of this function, so it has to run
    // before the function returns.
    loop.run_until([&] { return feeder->finished; }, 5s);
  }

  // Declared before loop and so destroyed after it, which means that lines logged during the
  // loop's shutdown still go to the capture.
  log_capture_t log;
  loop_t loop;
};

TEST_F(HttpRead, LimitsAndErrorsOfOneResponse) {
  // 9000 bytes pass the 8192 byte header limit by themselves. With 8000, the status line, field
  // names and line ends bring the header to 8047 bytes, just below it.
  const std::string big_field(9000, 'a');
  const std::string fits_field(8000, 'a');
  // The body cases sit on both sides of 8 MiB, which is 8388608 or hexadecimal 800000. The length
  // 8388609 and the chunk size 800001 are each one byte over, and a full chunk followed by a 1
  // byte chunk shows that the limit applies to the sum.
  const std::string full_body(transport::http_body_limit, 'b');
  struct case_t {
    const char* name;
    // The split into writes matters: one byte per write makes the parser resume at every position,
    // and an empty list with close_after ends the stream before any answer.
    std::vector<std::string> writes;
    bool close_after;
    std::size_t buffer_max;
    std::optional<http::error> error; ///< none: a complete response
    std::string body;
    // Compared just for complete responses, so the false in the error rows has no effect. A body
    // that ends with the connection cannot leave it reusable, hence false there too.
    bool keep_alive;
  } cases[] = {
      {"content length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, 0, {}, "hello", true},
      {"chunked, one byte per write",
       split("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 1), false, 0, {},
       "abcde", true},
      {"body ends with the connection", {"HTTP/1.0 200 OK\r\n\r\n", "abc"}, true, 0, {}, "abc", false},
      {"header close asked", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"}, false, 0, {}, "", false},
      {"header just under its limit", {"HTTP/1.1 200 OK\r\nX-Big: " + fits_field + "\r\nContent-Length: 0\r\n\r\n"}, false, 0, {}, "", true},
      {"body exactly at its limit",
       split("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(full_body.size()) + "\r\n\r\n" + full_body, 1 << 20),
       false, 0, {}, full_body, true},
      {"header over 8192 bytes", {"HTTP/1.1 200 OK\r\nX-Big: " + big_field + "\r\n\r\n"}, false, 0, http::error::header_limit, "", false},
      {"announced body over 8 MiB", {"HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n"}, false, 0, http::error::body_limit, "", false},
      {"chunk over 8 MiB", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800001\r\n"}, false, 0, http::error::body_limit, "", false},
      {"chunks adding up over 8 MiB",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800000\r\n" + full_body + "\r\n1\r\nx\r\n0\r\n\r\n"}, false, 0,
       http::error::body_limit, "", false},
      {"closed before answering", {}, true, 0, http::error::end_of_stream, "", false},
      {"closed inside the body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, true, 0, http::error::partial_message, "", false},
      {"closed inside the header", {"HTTP/1.1 200 OK\r\nContent-Le"}, true, 0, http::error::partial_message, "", false},
      {"bad version", {"HTTP/x.1 200 OK\r\n\r\n"}, false, 0, http::error::bad_version, "", false},
      {"bad status", {"HTTP/1.1 2x0 OK\r\n\r\n"}, false, 0, http::error::bad_status, "", false},
      // A field line longer than the buffer's capacity can never be parsed.
      {"buffer capacity reached", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\nhello"},
       false, 64, http::error::buffer_overflow, "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    result_t out;
    // Every case gets its own connection, transport and buffer, so leftovers of a failed read
    // cannot reach the next one.
    exchange(out, c.writes, c.close_after, c.buffer_max);
    if (c.error) {
      ASSERT_TRUE(out.reading.error) << "read succeeded";
      EXPECT_EQ(*out.reading.error, *c.error) << out.reading.error->message();
    } else {
      ASSERT_TRUE(out.reading.value) << out.reading.error->message();
      EXPECT_EQ(out.response.result_int(), 200u);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing an 8 MiB body.
      EXPECT_TRUE(out.response.body() == c.body);
      EXPECT_EQ(out.response.keep_alive(), c.keep_alive);
    }
  }
}

TEST_F(HttpRead, CancelAbortsPendingRead) {
  // The transport takes over one end of a connected pair, so no connect is needed. The other end
  // stays open and silent, which leaves the cancel as the one thing that can end the read.
  auto [a, b] = loop.socket_pair();
  transport::transport_config_t cfg{{}, *utils::parse("http://127.0.0.1/"), loop.sup.get(), std::move(a), true};
  auto http = transport::create_http(cfg);
  boost::beast::flat_buffer buffer;
  transport::http_response_t response;
  outcome_t<std::size_t> reading;
  read(*http, buffer, response, reading);
  // Runs what is ready, so that the read is waiting on the socket when cancel comes.
  loop.poll();
  http->cancel();
  ASSERT_TRUE(loop.run_until([&] { return reading.done(); }));
  ASSERT_TRUE(reading.error);
  EXPECT_EQ(*reading.error, boost::asio::error::operation_aborted);
}

} // namespace
} // namespace transport_test
