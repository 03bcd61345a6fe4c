/*
 * Checks the text that fmt produces for Asio endpoints and addresses, Boost paths and shared
 * pointers, both directly and through an spdlog logger. A small probe type with its own formatter
 * stands behind the pointer tests. The formatter specialisations sit between two anonymous
 * namespaces because they belong to fmt and must be declared before the first call that uses them.
 */
#include "utils/format.h"

#include <gtest/gtest.h>

// Ranges support must not take paths for ranges of paths.
#include <fmt/ranges.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace asio = boost::asio;
namespace bfs = boost::filesystem;

namespace {
struct probe_t {
  int value;
};
using probe_ptr_t = std::shared_ptr<probe_t>;
} // namespace

// Only format() is written here; the parse() that fmt also requires comes from the base.
template <> struct fmt::formatter<probe_t> : tallowmere::utils::detail::plain_formatter_t {
  template <typename FormatContext> auto format(const probe_t& p, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "probe {}", p.value);
  }
};
// A filled pointer prints as its pointee does, so this relies on the probe_t formatter above.
template <>
struct fmt::formatter<probe_ptr_t> : tallowmere::utils::pointer_formatter_t<probe_ptr_t> {};

namespace {

TEST(Format, EndpointsAndAddresses) {
  auto v4 = asio::ip::make_address("192.168.1.5");
  auto v6 = asio::ip::make_address("::1");
  struct case_t {
    const char* name;
    std::string text;
    const char* expected;
  };
  const case_t cases[] = {
      {"tcp v4", fmt::format("{}", asio::ip::tcp::endpoint(v4, 22000)), "192.168.1.5:22000"},
      {"udp v4", fmt::format("{}", asio::ip::udp::endpoint(v4, 22000)), "192.168.1.5:22000"},
      {"tcp v6 without brackets", fmt::format("{}", asio::ip::tcp::endpoint(v6, 22000)),
       "::1:22000"},
      {"highest port", fmt::format("{}", asio::ip::udp::endpoint(v4, 65535)),
       "192.168.1.5:65535"},
      {"v4 address", fmt::format("{}", v4), "192.168.1.5"},
      {"v6 compressed", fmt::format("{}", asio::ip::make_address("2001:db8:0:0:0:0:0:1")),
       "2001:db8::1"},
      {"in a line", fmt::format("peer {} at {}", v4, asio::ip::tcp::endpoint(v4, 1)),
       "peer 192.168.1.5 at 192.168.1.5:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(Format, PathPrintsItsTextUnquoted) {
  // Unlike the path's stream output, nothing is quoted or escaped.
  EXPECT_EQ(fmt::format("{}", bfs::path(R"(/tmp/a "b" c\d)")), R"(/tmp/a "b" c\d)");
  // The multi-byte UTF-8 sequences must come out byte for byte, not as escapes.
  const char* utf8 = "/home/u/\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt";
  EXPECT_EQ(fmt::format("{}", bfs::path(utf8)), utf8);
  EXPECT_EQ(fmt::format("[{}]", bfs::path()), "[]");
}

TEST(Format, FormatSpecificationIsRejected) {
  asio::ip::tcp::endpoint e(asio::ip::make_address("10.0.0.1"), 80);
  // fmt::runtime leaves the check of the format string to run time, so that a refused
  // specification throws here instead of possibly stopping the build.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:>30}"), e), fmt::format_error);
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), bfs::path("a")), fmt::format_error);
}

TEST(Format, EmptyPointerPrintsPlaceholder) {
  EXPECT_EQ(fmt::format("{}", probe_ptr_t{}), "(null)");
  EXPECT_EQ(fmt::format("<{}>", std::make_shared<probe_t>(probe_t{42})), "<probe 42>");
}

TEST(Format, WorksThroughLogger) {
  std::ostringstream out;
  // The sink keeps a reference to the stream, so the stream is declared first and outlives it.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger log("format-test", sink);
  // Printing the message alone keeps time and level out of the comparison; the newline is added by
  // spdlog.
  log.set_pattern("%v");
  log.info("listening on {}, dir {}",
           asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 22000),
           bfs::path("/var/lib/x"));
  EXPECT_EQ(out.str(), "listening on 0.0.0.0:22000, dir /var/lib/x\n");
}

} // namespace
