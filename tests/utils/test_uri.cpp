/*
 * Checks URI parsing, rebuilding, query decomposition and ordering through GoogleTest.
 * Table-driven tests pass text to utils::parse, confirm that a result exists, and only then
 * compare its fields. The setter tests go further: they change a parsed URI, inspect the
 * regenerated full text, and in the table test parse that text again. Each table loop uses
 * SCOPED_TRACE so that a failure identifies its row.
 */
#include "utils/uri.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tallowmere;

namespace {

struct parse_case_t {
  const char* text;
  const char* proto;
  const char* host;
  const char* service;
  std::uint16_t port;
  const char* path;
  const char* query;
  const char* fragment;
};

TEST(Uri, ParsesFields) {
  const parse_case_t cases[] = {
      {"tcp://192.168.1.5:22000", "tcp", "192.168.1.5", "22000", 22000, "", "", ""},
      {"https://disco.example.com/v2/", "https", "disco.example.com", "", 443, "/v2/", "", ""},
      {"http://h:0/", "http", "h", "0", 80, "/", "", ""},
      {"http://h/", "http", "h", "", 80, "/", "", ""},
      {"http://h:70000/", "http", "h", "70000", 80, "/", "", ""},
      {"https://h:99999999999/", "https", "h", "99999999999", 443, "/", "", ""},
      {"tcp://h", "tcp", "h", "", 0, "", "", ""},
      {"HTTP://h", "HTTP", "h", "", 0, "", "", ""},
      {"tcp://h/a/b/", "tcp", "h", "", 0, "/a/b/", "", ""},
      {"a/b", "", "", "", 0, "/a/b", "", ""},
      {"tcp://[::1]:22000", "tcp", "::1", "22000", 22000, "", "", ""},
      {"relay://h:22067/?id=ABC&pingInterval=1m0s", "relay", "h", "22067", 22067, "/",
       "id=ABC&pingInterval=1m0s", ""},
      {"tcp://h:8080/v2/?a=1#x", "tcp", "h", "8080", 8080, "/v2/", "a=1", "x"},
      {"http://H/%41b?q=%20", "http", "H", "", 80, "/%41b", "q=%20", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = utils::parse(c.text);
    // ASSERT leaves the whole test on failure, which protects the dereferences below but also
    // skips the remaining rows.
    ASSERT_TRUE(uri);
    // Parsing keeps the input verbatim in full; even the slash added to the path of "a/b" does not
    // appear there.
    EXPECT_EQ(uri->full, c.text);
    EXPECT_EQ(uri->proto, c.proto);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->service, c.service);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->path, c.path);
    EXPECT_EQ(uri->query, c.query);
    EXPECT_EQ(uri->fragment, c.fragment);
  }
}

TEST(Uri, RejectsInvalidText) {
  const char* cases[] = {"tcp://h x/", "tcp://h:x/", "a b", "tcp://[::1/", "http://h/%zz"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(utils::parse(std::string_view(text)));
    EXPECT_FALSE(utils::parse(text));
  }
  // A null pointer must yield an empty result, just like an empty view.
  EXPECT_FALSE(utils::parse(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(utils::parse(std::string_view()));
}

TEST(Uri, ParsesOnlyTheGivenRange) {
  const std::string text = "tcp://h:1/ trailing";
  auto uri = utils::parse(std::string_view(text).substr(0, 10));
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->full, "tcp://h:1/");
  EXPECT_EQ(uri->port, 1);
}

// The fragment is left out, and an empty path stays empty instead of becoming "/".
TEST(Uri, RelativeIsPathAndQuery) {
  auto uri = utils::parse("tcp://h:8080/v2/?a=1#x");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->relative(), "/v2/?a=1");
  auto bare = utils::parse("http://h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->relative(), "");
}

struct rebuild_case_t {
  const char* name;
  const char* text;
  const char* set_path;  // nullptr: leave the path
  const char* set_query; // nullptr: leave the query
  const char* full;
  const char* relative;
};

TEST(Uri, Rebuilds) {
  const rebuild_case_t cases[] = {
      {"path replaced, fragment dropped", "tcp://h/x?a=1#f", "/v2", nullptr, "tcp://h:0/v2?a=1",
       "/v2?a=1"},
      {"slash put in front of path", "https://h", "v2", nullptr, "https://h:443/v2", "/v2"},
      {"empty path", "https://h/x", "", nullptr, "https://h:443", ""},
      {"query with question mark", "https://h/v2", nullptr, "?device=X", "https://h:443/v2?device=X",
       "/v2?device=X"},
      {"query without question mark", "https://h/v2", nullptr, "device=X",
       "https://h:443/v2?device=X", "/v2?device=X"},
      {"empty query removes it", "https://h/v2?a=1", nullptr, "", "https://h:443/v2", "/v2"},
      {"default port written", "http://h:0/", "/", nullptr, "http://h:80/", "/"},
      {"ipv6 host keeps brackets", "tcp://[::1]:22000", "/", nullptr, "tcp://[::1]:22000/", "/"},
      {"ipv6 full address", "https://[2001:db8::7]/x", nullptr, "q=1", "https://[2001:db8::7]:443/x?q=1",
       "/x?q=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uri = utils::parse(c.text);
    ASSERT_TRUE(uri);
    if (c.set_path)
      uri->set_path(c.set_path);
    if (c.set_query)
      uri->set_query(c.set_query);
    EXPECT_EQ(uri->full, c.full);
    EXPECT_EQ(uri->relative(), c.relative);
    // The rebuilt text is a URI again, naming the same host and port.
    auto again = utils::parse(uri->full);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->host, uri->host);
    EXPECT_EQ(again->port, uri->port);
  }
}

// The setter adds a question mark when it is missing and stores it in query, whereas a query
// filled in by parse has none. Code reading query must accept both forms.
TEST(Uri, SetQueryStoresLeadingQuestionMark) {
  auto a = utils::parse("https://h/v2");
  auto b = a;
  ASSERT_TRUE(a);
  a->set_query("?device=X");
  b->set_query("device=X");
  EXPECT_EQ(a->query, "?device=X");
  EXPECT_EQ(b->query, "?device=X");
  EXPECT_EQ(a->full, b->full);
}

struct query_case_t {
  const char* text;
  utils::URI::query_pairs_t pairs;
};

// Pairs split at the first equals sign, so "b=1=2" gives "b" and "1=2". Both "%20" and "+" decode
// to a space, and a bare key gets an empty value.
TEST(Uri, DecomposesQuery) {
  const query_case_t cases[] = {
      {"relay://h:22067/?id=ABC&pingInterval=1m0s", {{"id", "ABC"}, {"pingInterval", "1m0s"}}},
      {"http://h/?a=x%20y+z&b=1=2", {{"a", "x y z"}, {"b", "1=2"}}},
      {"http://h/?flag&a=1", {{"flag", ""}, {"a", "1"}}},
      {"http://h/?a=", {{"a", ""}}},
      {"http://h/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = utils::parse(c.text);
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->decompose_query(), c.pairs);
  }
}

// Parses the texts, sorts the URIs with operator< and returns their full strings. EXPECT is used
// because ASSERT needs a function returning void; a text that fails to parse is reported and left
// out.
std::vector<std::string> sorted(std::vector<const char*> texts) {
  std::vector<utils::URI> uris;
  for (const char* t : texts) {
    auto uri = utils::parse(t);
    EXPECT_TRUE(uri) << t;
    if (uri)
      uris.push_back(*uri);
  }
  std::sort(uris.begin(), uris.end());
  std::vector<std::string> out;
  for (const auto& u : uris)
    out.push_back(u.full);
  return out;
}

TEST(Uri, OrdersByFullText) {
  EXPECT_EQ(sorted({"tcp://b", "tcp://a:1", "tcp://a"}),
            (std::vector<std::string>{"tcp://a", "tcp://a:1", "tcp://b"}));
}

// Setting full directly bypasses the parser. Byte 0xC3 must sort before 'a', the opposite of
// std::string's own comparison, which treats bytes as unsigned. Replacing operator< with a plain
// string compare would therefore change the order.
TEST(Uri, OrdersHighBytesBeforeAscii) {
  utils::URI high, low;
  high.full = "tcp://\xC3\xA9";
  low.full = "tcp://a";
  EXPECT_TRUE(high < low);
  EXPECT_FALSE(low < high);
  // std::sort needs a strict ordering, so an element must never be less than itself.
  EXPECT_FALSE(low < low);
}

} // namespace
