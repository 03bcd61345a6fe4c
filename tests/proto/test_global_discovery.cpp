/*
 * Pins down both directions of the global discovery HTTP exchange without opening a socket.
 * Requests are built into a buffer owned by the test and compared as text, and the URL returned
 * beside them is checked for host, port and target. Replies are assembled in memory by response()
 * and handed to the readers, which give either a value or an error code. The larger rule sets are
 * tables whose rows run through one loop, with SCOPED_TRACE naming the row that failed.
 */
#include "proto/global_discovery.h"

#include "model/device_id.h"
#include "utils/error_code.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tallowmere;
namespace http = boost::beast::http;

namespace {

// A text that does not parse marks the test as failed but still yields a default URI: EXPECT_TRUE
// does not return, and the empty result must not be dereferenced.
utils::URI uri_of(std::string_view text) {
  auto uri = utils::parse(text);
  EXPECT_TRUE(uri) << text;
  return uri ? *uri : utils::URI{};
}

// The length comes from the buffer rather than from a terminator, so stray bytes behind a request
// take part in the comparison.
std::string text_of(const utils::http_buffer_t& buf) { return std::string(buf.data(), buf.size()); }

// Makes an id from a digest of 32 equal bytes, so a test gets the same id on each run and needs no
// certificate. It falls back to a default id on failure, as uri_of() does with its URI.
model::device_id_t device(char fill) {
  auto id = model::device_id_t::from_sha256(std::string(32, fill));
  EXPECT_TRUE(id);
  return id ? *id : model::device_id_t{};
}

TEST(AnnounceRequest, IsByteExact) {
  utils::http_buffer_t buf;
  // The path of this URL is replaced while its query is kept, so "/?id=ABC" turns into
  // "/v2?id=ABC".
  auto url = uri_of("https://discovery.example.com:8443/?id=ABC");
  auto r = proto::build_announce_request(buf, url, {uri_of("tcp://192.0.2.1:22000"), uri_of("relay://[2001:db8::1]:443")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().path, "/v2");
  EXPECT_EQ(r.value().host, "discovery.example.com");
  EXPECT_EQ(r.value().port, 8443);
  EXPECT_EQ(r.value().relative(), "/v2?id=ABC");
  // Addresses go out in the order given and without spaces between JSON tokens. This body is 67
  // bytes: 14 for the opening, 23 and 27 for the quoted addresses, one comma and 2 to close.
  std::string body = R"({"addresses":["tcp://192.0.2.1:22000","relay://[2001:db8::1]:443"]})";
  // Header order counts here, and so does the User-Agent text: if the number the builder sends
  // changes, the three whole-request comparisons in these tests have to change with it.
  EXPECT_EQ(text_of(buf), "POST /v2?id=ABC HTTP/1.1\r\n"
                          "Host: discovery.example.com\r\n"
                          "Content-Type: application/json\r\n"
                          "Content-Length: " +
                              std::to_string(body.size()) +
                              "\r\n"
                              "User-Agent: Boost.Beast/351\r\n"
                              "\r\n" +
                              body);
}

// With no query the target is a bare "/v2" without a question mark. An empty list is still sent as
// an array, which gives the 16 body bytes stated in Content-Length.
TEST(AnnounceRequest, EmptyListAndPlainUrl) {
  utils::http_buffer_t buf;
  auto r = proto::build_announce_request(buf, uri_of("https://disco.example.org/"), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(buf), "POST /v2 HTTP/1.1\r\n"
                          "Host: disco.example.org\r\n"
                          "Content-Type: application/json\r\n"
                          "Content-Length: 16\r\n"
                          "User-Agent: Boost.Beast/351\r\n"
                          "\r\n"
                          R"({"addresses":[]})");
  // The first "/v2" must sit exactly three characters before the end, so neither a slash nor a
  // query may follow it in the full URL.
  EXPECT_EQ(r.value().full.find("/v2"), r.value().full.size() - 3);
}

TEST(AnnounceRequest, ReusedBufferHoldsOnlyTheLastRequest) {
  utils::http_buffer_t buf;
  auto url = uri_of("https://disco.example.org/");
  // The longer request goes first on purpose: if the second one merely overwrote its start, the
  // tail of the old body would remain at the end of the buffer.
  ASSERT_TRUE(proto::build_announce_request(buf, url, {uri_of("tcp://192.0.2.1:22000")}));
  ASSERT_TRUE(proto::build_announce_request(buf, url, {}));
  EXPECT_EQ(text_of(buf).substr(0, 9), "POST /v2 ");
  EXPECT_EQ(text_of(buf).substr(buf.size() - 16), R"({"addresses":[]})");
}

TEST(LookupRequest, IsByteExact) {
  utils::http_buffer_t buf;
  auto id = device('\x42');
  auto r = proto::build_lookup_request(buf, uri_of("https://disco.example.org:8443/?id=SERVER"), id);
  ASSERT_TRUE(r) << r.error().message();
  // Stops the test here if device() had to return its default id, since the expected target below
  // is built from this text.
  ASSERT_EQ(id.get_value().size(), 63u);
  // A lookup drops the query of the configured URL: "id=SERVER" is gone and "device" takes its
  // place.
  auto target = "/?device=" + id.get_value();
  EXPECT_EQ(r.value().relative(), target);
  EXPECT_EQ(r.value().port, 8443);
  EXPECT_EQ(text_of(buf), "GET " + target +
                              " HTTP/1.1\r\n"
                              "Host: disco.example.org\r\n"
                              "User-Agent: Boost.Beast/351\r\n"
                              "\r\n");
}

// Unlike an announce, a lookup does not substitute a path of its own. "/v2/" stays as configured,
// trailing slash included, and the query is put behind it.
TEST(LookupRequest, KeepsPathOfUrl) {
  utils::http_buffer_t buf;
  auto id = device('\x01');
  auto r = proto::build_lookup_request(buf, uri_of("https://disco.example.org/v2/"), id);
  ASSERT_TRUE(r);
  auto line = "GET /v2/?device=" + id.get_value() + " HTTP/1.1\r\n";
  EXPECT_EQ(text_of(buf).substr(0, line.size()), line);
}

http::response<http::string_body> response(unsigned status, std::initializer_list<std::pair<const char*, const char*>> fields = {},
                                           std::string body = {}) {
  // Beast writes the HTTP version as major times ten plus minor, so 11 means HTTP/1.1.
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  for (auto& [name, value] : fields)
    res.insert(name, value);
  res.body() = std::move(body);
  return res;
}

// The status is judged first: 204 and 429 may carry an interval, while 200 and 500 fail even with
// a usable field. Reannounce-After then wins over Retry-After, wherever it stands in the header,
// and the second field is used when the first gives no positive number.
TEST(ReannounceInterval, Cases) {
  using f = std::initializer_list<std::pair<const char*, const char*>>;
  struct case_t {
    const char* name;
    http::response<http::string_body> res;
    std::uint32_t seconds; // 0: error expected
    utils::error_code_t error;
  };
  constexpr auto none = utils::error_code_t::success;
  constexpr auto negative = utils::error_code_t::negative_reannounce_interval;
  constexpr auto unexpected = utils::error_code_t::unexpected_response_code;
  // A number is read from the leading digits, so "30s" gives 30, while "+5" and "x5" give nothing.
  // The upper limit is that of a signed 32-bit integer: 2147483647 passes, 3000000000 counts as
  // unusable and lets Retry-After supply 90. If neither field helps, the result is the negative
  // interval error, which therefore also covers missing, empty and zero-like values such as a lone
  // minus.
  const case_t cases[] = {
      {"204 reannounce", response(204, f{{"Reannounce-After", "1800"}}), 1800, none},
      {"lower case field", response(204, f{{"reannounce-after", "1800"}}), 1800, none},
      {"429 retry only", response(429, f{{"Retry-After", "120"}}), 120, none},
      {"reannounce wins", response(204, f{{"Retry-After", "120"}, {"Reannounce-After", "1800"}}), 1800, none},
      {"zero falls back", response(204, f{{"Reannounce-After", "0"}, {"Retry-After", "60"}}), 60, none},
      {"negative, no retry", response(204, f{{"Reannounce-After", "-5"}}), 0, negative},
      {"negative retry", response(429, f{{"Retry-After", "-5"}}), 0, negative},
      {"unit suffix", response(204, f{{"Reannounce-After", "30s"}}), 30, none},
      {"overflow falls back", response(204, f{{"Reannounce-After", "3000000000"}, {"Retry-After", "90"}}), 90, none},
      {"overflow alone", response(204, f{{"Reannounce-After", "3000000000"}}), 0, negative},
      {"int32 max", response(204, f{{"Reannounce-After", "2147483647"}}), 2147483647, none},
      {"huge digits", response(204, f{{"Reannounce-After", "99999999999999999999999999"}}), 0, negative},
      {"minus only", response(204, f{{"Reannounce-After", "-"}, {"Retry-After", "7"}}), 7, none},
      {"leading plus", response(204, f{{"Reannounce-After", "+5"}}), 0, negative},
      {"leading letter", response(204, f{{"Retry-After", "x5"}}), 0, negative},
      {"empty value", response(204, f{{"Reannounce-After", ""}}), 0, negative},
      {"http date", response(429, f{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), 0, negative},
      {"no fields", response(204), 0, negative},
      {"200 with field", response(200, f{{"Reannounce-After", "1800"}}), 0, unexpected},
      {"500", response(500, f{{"Retry-After", "60"}}), 0, unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = proto::read_reannounce_interval(c.res);
    if (c.error == none) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r.value(), c.seconds);
    } else {
      // ASSERT leaves the whole test function, so rows after a failed one are not run; it is
      // needed because error() is read next.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), utils::make_error_code(c.error));
    }
  }
}

// A 404 is a successful answer with no addresses. The body is not parsed in this case, otherwise
// this text would cause a JSON error.
TEST(LookupResponse, UnknownDeviceIsEmpty) {
  auto r = proto::read_lookup_response(response(404, {}, "not json at all"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.value().empty());
}

// The middle address has a space in its host and is dropped without failing the reply, so index 1
// holds the third entry. The nine-digit fraction in "seen" is accepted, and the IPv6 host comes
// back without its brackets.
TEST(LookupResponse, KeepsParsableAddressesInOrder) {
  auto r = proto::read_lookup_response(response(
      200, {},
      R"({"seen": "2023-10-01T12:34:56.123456789Z", "addresses": ["tcp://192.0.2.1:22000", "tcp://bad host:1", "relay://[2001:db8::2]:443/?id=X"]})"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0].full, "tcp://192.0.2.1:22000");
  EXPECT_EQ(r.value()[1].host, "2001:db8::2");
}

TEST(LookupResponse, Errors) {
  struct case_t {
    const char* name;
    unsigned status;
    std::string body;
    utils::error_code_t error;
  };
  using e = utils::error_code_t;
  // Two valid members from which the rows compose their bodies, so that a row spoils one thing at
  // a time.
  const std::string seen = R"("seen": "2023-10-01T12:34:56Z")";
  const std::string one = R"("addresses": ["tcp://192.0.2.1:22000"])";
  // The rows also fix the order of checks. Status comes before the body, as the 500 row has valid
  // JSON. Addresses come before "seen": an empty list without "seen" reports malformed_url, not
  // incorrect_json. One unparsable address is skipped, but a list with none left is an error, and
  // a non-string entry rejects the reply even beside a good address. Dates are checked against the
  // calendar, so 29 February passes in 2024 and fails in 2023.
  const case_t cases[] = {
      {"500", 500, "{" + one + "," + seen + "}", e::unexpected_response_code},
      {"204", 204, "", e::unexpected_response_code},
      {"not json", 200, "<html>", e::malformed_json},
      {"empty body", 200, "", e::malformed_json},
      {"truncated", 200, R"({"addresses": ["tcp://192.0.2.1:22000")", e::malformed_json},
      {"array root", 200, R"([{"addresses": []}])", e::incorrect_json},
      {"string root", 200, R"("addresses")", e::incorrect_json},
      {"addresses missing", 200, "{" + seen + "}", e::incorrect_json},
      {"addresses a string", 200, R"({"addresses": "tcp://192.0.2.1:22000", )" + seen + "}", e::incorrect_json},
      {"address a number", 200, R"({"addresses": ["tcp://192.0.2.1:22000", 5], )" + seen + "}", e::incorrect_json},
      {"address null", 200, R"({"addresses": [null], )" + seen + "}", e::incorrect_json},
      {"addresses empty", 200, R"({"addresses": []})", e::malformed_url},
      {"none parsable", 200, R"({"addresses": ["not a uri", ":"]})", e::malformed_url},
      {"seen missing", 200, "{" + one + "}", e::incorrect_json},
      {"seen a number", 200, "{" + one + R"(, "seen": 20231001})", e::incorrect_json},
      {"seen yesterday", 200, "{" + one + R"(, "seen": "yesterday"})", e::malformed_date},
      {"month 13", 200, "{" + one + R"(, "seen": "2023-13-01T00:00:00"})", e::malformed_date},
      {"30 February", 200, "{" + one + R"(, "seen": "2023-02-30"})", e::malformed_date},
      {"29 February off leap year", 200, "{" + one + R"(, "seen": "2023-02-29T00:00:00Z"})", e::malformed_date},
      {"hour 24", 200, "{" + one + R"(, "seen": "2023-10-01T24:00:00Z"})", e::malformed_date},
      {"minute 60", 200, "{" + one + R"(, "seen": "2023-10-01T12:60:00Z"})", e::malformed_date},
      {"no time after T", 200, "{" + one + R"(, "seen": "2023-10-01T"})", e::success},
      {"space for T", 200, "{" + one + R"(, "seen": "2023-10-01 12:00:00"})", e::malformed_date},
      {"zone offset", 200, "{" + one + R"(, "seen": "2023-10-01T12:00:00+02:00"})", e::malformed_date},
      {"year 0001", 200, "{" + one + R"(, "seen": "0001-01-01T00:00:00Z"})", e::malformed_date},
      {"empty seen", 200, "{" + one + R"(, "seen": ""})", e::malformed_date},
      {"date only", 200, "{" + one + R"(, "seen": "2023-10-01"})", e::success},
      {"29 February of leap year", 200, "{" + one + R"(, "seen": "2024-02-29T23:59:59Z"})", e::success},
      {"no fraction", 200, "{" + one + R"(, "seen": "2023-10-01T12:34:56"})", e::success},
      {"fraction", 200, "{" + one + R"(, "seen": "2023-10-01T12:34:56.5+Z"})", e::success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = proto::read_lookup_response(response(c.status, {}, c.body));
    if (c.error == e::success) {
      ASSERT_TRUE(r) << r.error().message();
      // Rows that succeed use the shared one-address list, hence the fixed count.
      EXPECT_EQ(r.value().size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), utils::make_error_code(c.error));
    }
  }
}

} // namespace
