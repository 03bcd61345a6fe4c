/*
 * Compares the exact bytes written for HTTP requests with and without a body. Each test builds a
 * Beast request, serialises it into a buffer and compares the whole text, so field order and line
 * ends count too. Serialising also changes the request, as it sets the User-Agent field.
 */
#include "utils/http.h"

#include <gtest/gtest.h>

#include <string>

using namespace tallowmere;
namespace http = boost::beast::http;

namespace {

std::string text_of(const utils::http_buffer_t& buffer) { return std::string(buffer.data(), buffer.size()); }

TEST(HttpSerialize, EmptyBodyGetExactBytes) {
  http::request<http::empty_body> req{http::verb::get, "/rootDesc.xml", 11};
  req.set(http::field::host, "192.168.1.1:5000");
  utils::http_buffer_t out;
  ASSERT_TRUE(utils::serialize(req, out));
  EXPECT_EQ(text_of(out), "GET /rootDesc.xml HTTP/1.1\r\n"
                          "Host: 192.168.1.1:5000\r\n"
                          "User-Agent: Boost.Beast/351\r\n"
                          "\r\n");
}

TEST(HttpSerialize, ReplacesUserAgent) {
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::user_agent, "other/1");
  // insert() adds a second field where set() would replace the first, so both must give way to
  // one.
  req.insert(http::field::user_agent, "second/2");
  utils::http_buffer_t out;
  ASSERT_TRUE(utils::serialize(req, out));
  EXPECT_EQ(req.count(http::field::user_agent), 1u);
  EXPECT_EQ(req[http::field::user_agent], "Boost.Beast/351");
  EXPECT_EQ(text_of(out), "GET / HTTP/1.1\r\nUser-Agent: Boost.Beast/351\r\n\r\n");
}

TEST(HttpSerialize, ReplacesOlderBufferContent) {
  utils::http_buffer_t out;
  // The old content is longer than the new request, so leftover bytes would show at the end.
  std::string old(700, 'x');
  out.append(old.data(), old.data() + old.size());
  http::request<http::empty_body> req{http::verb::get, "/v2?device=X", 11};
  ASSERT_TRUE(utils::serialize(req, out));
  EXPECT_EQ(text_of(out), "GET /v2?device=X HTTP/1.1\r\nUser-Agent: Boost.Beast/351\r\n\r\n");
}

TEST(HttpSerialize, StringBodyLongerThanInlineStorage) {
  std::string body(2000, 'b');
  // Distinct first and last bytes reveal a body that is cut or shifted.
  body.front() = '{';
  body.back() = '}';
  http::request<http::string_body> req{http::verb::post, "/v2", 11};
  req.set(http::field::host, "disco.example.com");
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // prepare_payload() derives Content-Length from the body, so it has to follow the assignment.
  // User-Agent is set later, during serialising, and therefore comes last in the expected text.
  req.prepare_payload();
  utils::http_buffer_t out;
  ASSERT_TRUE(utils::serialize(req, out));
  const std::string expected = "POST /v2 HTTP/1.1\r\n"
                               "Host: disco.example.com\r\n"
                               "Content-Type: application/json\r\n"
                               "Content-Length: 2000\r\n"
                               "User-Agent: Boost.Beast/351\r\n"
                               "\r\n" +
                               body;
  EXPECT_EQ(text_of(out), expected);
}

} // namespace
