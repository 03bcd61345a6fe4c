/*
 * Feeds hand-built JSON texts to relay::read_relay_list and checks the list or the error that
 * comes back. The helpers nest: an id text goes into a relay url, the url and a location into an
 * entry, and the entries into a whole document. The tests keep two kinds of fault apart: a fault
 * of the document as a whole gives an error, while a fault inside one entry drops just that entry
 * and reading goes on. A ping interval that cannot be used is no fault at all, because the entry
 * stays and gets 60 seconds.
 */
#include "proto/relay_list.h"

#include "utils/error_code.h"

#include <gtest/gtest.h>

using namespace tallowmere;
namespace relay = proto::relay;
namespace pt = boost::posix_time;

namespace {

// The 32 equal bytes stand in for a SHA-256 digest, so different fill characters give different
// valid ids. A failed conversion gives an empty string, which the length check in the first test
// would expose.
std::string id_text(char fill) {
  auto id = model::device_id_t::from_sha256(std::string(32, fill));
  return id ? std::string(id->get_value()) : std::string();
}

const std::string good_location =
    R"({"latitude": 52.5, "longitude": 13.4, "city": "Berlin", "country": "DE", "continent": "EU"})";

// The location is inserted as raw JSON, so a case can pass a string or any other wrong type. The
// url is put between quotes without escaping and must hold no quote or backslash.
std::string entry(std::string_view url, std::string_view location = good_location) {
  return std::string(R"({"url": ")") + std::string(url) + R"(", "location": )" + std::string(location) + "}";
}

std::string relay_url(std::string_view query) { return "relay://192.0.2.1:22067/?" + std::string(query); }

std::string list_of(std::initializer_list<std::string> entries) {
  std::string out = R"({"relays": [)";
  bool first = true;
  for (auto& e : entries) {
    out += first ? "" : ",";
    out += e;
    first = false;
  }
  return out + "]}";
}

// After an error this records a failure but still returns an empty list, so callers must assert
// the size before they index into it.
relay::relay_infos_t read_ok(std::string_view text) {
  auto r = relay::read_relay_list(text);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return r.value();
}

TEST(RelayList, ReadsEntriesInOrder) {
  auto a = id_text('\x01'), b = id_text('\x02'), c = id_text('\x03');
  ASSERT_EQ(a.size(), 63u);
  // The entries differ on purpose: the first has a further key after the interval, the second puts
  // the interval before the id, and the third has an IPv6 host and no interval.
  auto text = list_of({entry(relay_url("id=" + a + "&pingInterval=1m30s&networkTimeout=2m0s")),
                       entry(relay_url("pingInterval=2m&id=" + b)), entry("relay://[2001:db8::1]:443/?id=" + c)});
  auto list = read_ok(text);
  ASSERT_EQ(list.size(), 3u);

  EXPECT_EQ(list[0]->uri.host, "192.0.2.1");
  EXPECT_EQ(list[0]->uri.port, 22067);
  EXPECT_EQ(list[0]->device_id.get_value(), a);
  EXPECT_EQ(list[0]->device_id.get_sha256(), std::string(32, '\x01'));
  EXPECT_EQ(list[0]->ping_interval, pt::seconds(90));
  EXPECT_FLOAT_EQ(list[0]->location.latitude, 52.5f);
  EXPECT_FLOAT_EQ(list[0]->location.longitude, 13.4f);
  EXPECT_EQ(list[0]->location.city, "Berlin");
  EXPECT_EQ(list[0]->location.country, "DE");
  EXPECT_EQ(list[0]->location.continent, "EU");

  EXPECT_EQ(list[1]->device_id.get_value(), b);
  EXPECT_EQ(list[1]->ping_interval, pt::seconds(120));
  // The brackets around the IPv6 address belong to the url syntax and are not part of the host.
  EXPECT_EQ(list[2]->uri.host, "2001:db8::1");
  EXPECT_EQ(list[2]->device_id.get_value(), c);
  EXPECT_EQ(list[2]->ping_interval, pt::seconds(60));
}

TEST(RelayList, DocumentErrors) {
  struct case_t {
    const char* name;
    std::string text;
    utils::error_code_t error;
  };
  // The first three texts are not JSON, which is malformed_json. The others parse, but the root is
  // no object or "relays" is absent or no array, which is incorrect_json.
  const case_t cases[] = {
      {"empty text", "", utils::error_code_t::malformed_json},
      {"unclosed object", R"({"relays": [)", utils::error_code_t::malformed_json},
      {"not json", "relays", utils::error_code_t::malformed_json},
      {"array root", R"([{"relays": []}])", utils::error_code_t::incorrect_json},
      {"no relays", R"({"relay": []})", utils::error_code_t::incorrect_json},
      {"relays an object", R"({"relays": {}})", utils::error_code_t::incorrect_json},
      {"relays a string", R"({"relays": "[]"})", utils::error_code_t::incorrect_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = relay::read_relay_list(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), utils::make_error_code(c.error));
  }
}

// An empty array is a success, not an error, and an unknown key beside it does no harm.
TEST(RelayList, EmptyArrayGivesEmptyList) { EXPECT_TRUE(read_ok(R"({"relays": [], "other": 1})").empty()); }

TEST(RelayList, SkipsFaultyEntriesAndKeepsReading) {
  auto good = id_text('\x07');
  // Swapping the first character for another letter of the same alphabet keeps length and
  // character set valid, so just the check can fail. The A/B choice ensures that the character
  // really changes.
  auto bad_luhn = good;
  bad_luhn[0] = bad_luhn[0] == 'A' ? 'B' : 'A';
  auto loc = [](std::string_view lat, std::string_view rest = R"("city": "c", "country": "d", "continent": "e")") {
    return R"({"latitude": )" + std::string(lat) + R"(, "longitude": 1.5, )" + std::string(rest) + "}";
  };
  struct case_t {
    const char* name;
    std::string entry;
    bool kept;
  };
  // Latitude depends on how the number is spelled: 52 and -52 are JSON integers and drop the
  // entry, while 52.0 and 5e1 are floating point and keep it. There is no range check, as 1e300 is
  // kept.
  const case_t cases[] = {
      {"good", entry(relay_url("id=" + good)), true},
      {"not an object", R"("relay://192.0.2.1:22067/")", false},
      {"url missing", R"({"location": )" + good_location + "}", false},
      {"url a number", R"({"url": 5, "location": )" + good_location + "}", false},
      {"url unparsable", entry("relay://bad host:22067/?id=" + good), false},
      {"tcp scheme", entry("tcp://192.0.2.1:22067/?id=" + good), false},
      {"scheme in capitals", entry("Relay://192.0.2.1:22067/?id=" + good), false},
      {"id missing", entry(relay_url("pingInterval=1m0s")), false},
      {"id empty", entry(relay_url("id=")), false},
      {"id bad check character", entry(relay_url("id=" + bad_luhn)), false},
      {"id lower case", entry(relay_url("id=" + std::string(63, 'a'))), false},
      {"location missing", R"({"url": ")" + relay_url("id=" + good) + R"("})", false},
      {"location a string", entry(relay_url("id=" + good), R"("Berlin")"), false},
      {"latitude integer", entry(relay_url("id=" + good), loc("52")), false},
      {"latitude negative integer", entry(relay_url("id=" + good), loc("-52")), false},
      {"latitude fraction", entry(relay_url("id=" + good), loc("52.0")), true},
      {"latitude exponent", entry(relay_url("id=" + good), loc("5e1")), true},
      {"latitude negative", entry(relay_url("id=" + good), loc("-33.9")), true},
      {"latitude beyond float", entry(relay_url("id=" + good), loc("1e300")), true},
      {"latitude string", entry(relay_url("id=" + good), loc(R"("52.0")")), false},
      {"latitude null", entry(relay_url("id=" + good), loc("null")), false},
      {"city missing", entry(relay_url("id=" + good), loc("1.0", R"("country": "d", "continent": "e")")), false},
      {"continent a number", entry(relay_url("id=" + good), loc("1.0", R"("city": "c", "country": "d", "continent": 1)")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good entry with an id of its own follows the tested one. Finding it at the back shows that
    // reading went on past a skipped entry.
    auto last = entry(relay_url("id=" + id_text('\x08')));
    auto list = read_ok(list_of({c.entry, last}));
    ASSERT_EQ(list.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(list.back()->device_id.get_value(), id_text('\x08'));
  }
}

// Each repeated key is replaced on its own. The expected 5 seconds come from 0 * 60 + 5 and differ
// from the 60 second default, so a fallback could not pass unnoticed.
TEST(RelayList, LaterQueryPairWins) {
  auto first = id_text('\x01'), second = id_text('\x02');
  auto list = read_ok(list_of({entry(relay_url("id=" + first + "&pingInterval=10s&id=" + second + "&pingInterval=0m5s"))}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->device_id.get_value(), second);
  EXPECT_EQ(list[0]->ping_interval, pt::seconds(5));
}

TEST(RelayList, PingIntervalTexts) {
  struct case_t {
    const char* text;
    pt::time_duration interval;
  };
  // Minutes stand before "m" and seconds between it and the next "s". Without "m" ("45s") or with
  // a total of zero, the result is 60 seconds. An unreadable minute part counts as 0 when seconds
  // follow, so "xm30s" gives 30, and seconds without their "s" are ignored, so "1m30" gives 60.
  // The last row adds up to 261993004995 seconds, which needs more than 32 bits.
  const case_t cases[] = {
      {"1m0s", pt::seconds(60)},
      {"1m30s", pt::seconds(90)},
      {"0m45s", pt::seconds(45)},
      {"2m", pt::seconds(120)},
      {"m30s", pt::seconds(30)},
      {"1m30", pt::seconds(60)},
      {"0m0s", pt::seconds(60)},
      {"45s", pt::seconds(60)},
      {"", pt::seconds(60)},
      {"1m30s15s", pt::seconds(90)},
      {"-1m", pt::seconds(60)},
      {"xm30s", pt::seconds(30)},
      {"99999999999999999999m", pt::seconds(60)},
      {"4294967295m4294967295s", pt::minutes(4294967295LL) + pt::seconds(4294967295LL)},
  };
  auto id = id_text('\x05');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = read_ok(list_of({entry(relay_url("id=" + id + "&pingInterval=" + c.text))}));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->ping_interval, c.interval);
  }
  // Here the key is absent, whereas the empty text in the table leaves the key in place with no
  // value. Both give the default.
  auto list = read_ok(list_of({entry(relay_url("id=" + id))}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->ping_interval, pt::seconds(60));
}

} // namespace
