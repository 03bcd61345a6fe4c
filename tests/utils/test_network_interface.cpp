/*
 * Checks how the addresses to announce are gathered: IPv4 addresses of interfaces other than
 * loopback become tcp URIs, and the bound address is used when there are none. One test compares
 * the real machine with the output of the ip tool, as an independent source. The others feed
 * hand-made interface lists to the inner functions, so their results do not depend on the host. A
 * logger that writes to a string shows whether the fallback was reported.
 */
#include "utils/network_interface.h"

#include "utils/support/command.h"

#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tallowmere;
namespace asio = boost::asio;

namespace {

std::string run(const std::string& command) { return test::run_command(command); }

// The stream is declared before the logger because the sink refers to it; members are destroyed in
// reverse order, so the logger lets go first. The pattern gives lines such as "debug some text".
struct captured_logger_t {
  std::ostringstream out;
  utils::logger_t log;
  explicit captured_logger_t(spdlog::level::level_enum level = spdlog::level::trace) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    log = std::make_shared<spdlog::logger>("net.test", sink);
    log->set_pattern("%l %v");
    log->set_level(level);
  }
};

std::vector<std::string> fulls(const std::vector<utils::URI>& uris) {
  std::vector<std::string> out;
  for (const auto& u : uris)
    out.push_back(u.full);
  return out;
}

// IPv4 addresses of this machine's non-loopback interfaces as the ip tool lists them.
std::vector<std::string> ip_tool_addresses() {
  // Loopback interfaces are collected by name first, since the address listing below is matched by
  // name and its flags are not read.
  std::set<std::string> loopback;
  std::istringstream links(run("ip -o link show"));
  for (std::string line; std::getline(links, line);) {
    // "1: lo: <LOOPBACK,UP,LOWER_UP> mtu ..." (a name may carry "@parent")
    auto name_begin = line.find(": ");
    auto flags_begin = line.find('<');
    auto flags_end = line.find('>');
    if (name_begin == std::string::npos || flags_begin == std::string::npos ||
        flags_end == std::string::npos)
      continue;
    // In "2: eth0@if5: <UP>" the first ": " is at 1, so the name runs from 3 to the next colon,
    // "eth0@if5", and is then cut to "eth0".
    auto name = line.substr(name_begin + 2, line.find(':', name_begin + 2) - name_begin - 2);
    name = name.substr(0, name.find('@'));
    // Commas at both ends let the search match the whole word LOOPBACK, even as the first or last
    // flag.
    auto flags = "," + line.substr(flags_begin + 1, flags_end - flags_begin - 1) + ",";
    if (flags.find(",LOOPBACK,") != std::string::npos)
      loopback.insert(name);
  }
  std::vector<std::string> out;
  std::istringstream addrs(run("ip -o -4 addr show"));
  for (std::string line; std::getline(addrs, line);) {
    // "2: eth0    inet 192.0.2.2/24 brd ..."
    std::istringstream fields(line);
    std::string index, name, family, address;
    if (!(fields >> index >> name >> family >> address) || family != "inet")
      continue;
    if (!loopback.count(name))
      out.push_back(address.substr(0, address.find('/')));
  }
  return out;
}

TEST(NetworkInterface, ListsThisMachinesIpv4Addresses) {
  captured_logger_t logger;
  asio::ip::tcp::endpoint bound(asio::ip::make_address("0.0.0.0"), 22000);
  auto uris = utils::local_interfaces(bound, logger.log);
  auto expected_addresses = ip_tool_addresses();

  if (expected_addresses.empty()) { // only loopback here: the bound address stands in
    ASSERT_EQ(fulls(uris), std::vector<std::string>{"tcp://0.0.0.0:22000/"});
    return;
  }
  std::vector<std::string> expected;
  for (const auto& a : expected_addresses)
    expected.push_back("tcp://" + a + ":22000/");
  // The order is compared too, so both sources have to list the addresses in the same sequence.
  EXPECT_EQ(fulls(uris), expected);
  // The loop indexes both vectors with one counter, so a difference in size must end the test
  // here.
  ASSERT_EQ(uris.size(), expected_addresses.size());
  for (std::size_t i = 0; i < uris.size(); ++i) {
    SCOPED_TRACE(uris[i].full);
    EXPECT_EQ(uris[i].proto, "tcp");
    EXPECT_EQ(uris[i].host, expected_addresses[i]);
    EXPECT_EQ(uris[i].port, 22000);
    EXPECT_EQ(uris[i].path, "/");
  }
  // The logger takes every level, so empty output proves that the fallback was not reported.
  EXPECT_EQ(logger.out.str(), "");
}

// A hand-made interface list, as getifaddrs would return it.
class ifaddrs_list_t {
public:
  // The address lives in this object and the entry merely points at it, so the list must outlive
  // every use of head().
  void add(const char* name, unsigned flags, const char* ipv4) {
    auto& a = v4_.emplace_back();
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ipv4, &a.sin_addr);
    push(name, flags, reinterpret_cast<sockaddr*>(&a));
  }
  void add_v6(const char* name, unsigned flags, const char* ipv6) {
    auto& a = v6_.emplace_back();
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ipv6, &a.sin6_addr);
    push(name, flags, reinterpret_cast<sockaddr*>(&a));
  }
  void add_without_address(const char* name, unsigned flags) { push(name, flags, nullptr); }
  // getifaddrs on Linux also reports link-layer entries. Just the family is filled in here, as
  // code that checks it first has no reason to read on.
  void add_link(const char* name, unsigned flags) {
    auto& a = other_.emplace_back();
    a.sa_family = AF_PACKET;
    push(name, flags, &a);
  }
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

private:
  // The name is stored as a pointer, not copied, so callers pass string literals. The cast is
  // needed because ifa_name is not const, and nothing in this class writes through it.
  void push(const char* name, unsigned flags, sockaddr* addr) {
    auto& e = entries_.emplace_back();
    e.ifa_name = const_cast<char*>(name);
    e.ifa_flags = flags;
    e.ifa_addr = addr;
    // The former last entry is linked to the new one, whose own ifa_next is null from value
    // initialisation and ends the list.
    if (entries_.size() > 1)
      entries_[entries_.size() - 2].ifa_next = &e;
  }
  // deques keep element addresses stable as they grow
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
  std::deque<sockaddr> other_;
};

TEST(NetworkInterface, TakesIpv4OfNonLoopbackInterfacesInOrder) {
  ifaddrs_list_t list;
  list.add_link("lo", IFF_UP | IFF_LOOPBACK);
  list.add_link("eth0", IFF_UP);
  list.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
  list.add("eth0", IFF_UP | IFF_BROADCAST, "192.168.1.10");
  list.add_without_address("tun0", IFF_UP | IFF_POINTOPOINT);
  list.add("eth1", 0, "10.0.0.2"); // down still counts
  list.add("eth1", 0, "10.0.0.1");
  list.add_v6("eth0", IFF_UP, "fe80::1");
  list.add_v6("lo", IFF_UP | IFF_LOOPBACK, "::1");

  auto uris = utils::detail::uris_of(list.head(), 22000);
  EXPECT_EQ(fulls(uris), (std::vector<std::string>{"tcp://192.168.1.10:22000/",
                                                   "tcp://10.0.0.2:22000/",
                                                   "tcp://10.0.0.1:22000/"}));
  ASSERT_FALSE(uris.empty());
  EXPECT_EQ(uris[0].port, 22000);
  EXPECT_TRUE(utils::detail::uris_of(nullptr, 22000).empty());
}

TEST(NetworkInterface, FallsBackToBoundAddress) {
  struct case_t {
    const char* name;
    const char* address;
    std::uint16_t port;
    std::vector<std::string> expected;
    const char* log;
  };
  // A scoped IPv6 address yields no URI at all, so the result stays empty. The null log text in
  // that row means that the output is not compared.
  const case_t cases[] = {
      {"any v4", "0.0.0.0", 22000, {"tcp://0.0.0.0:22000/"},
       "debug falling back into usage tcp://0.0.0.0:22000/ interface\n"},
      {"v4", "192.168.7.7", 1, {"tcp://192.168.7.7:1/"},
       "debug falling back into usage tcp://192.168.7.7:1/ interface\n"},
      {"v6 in brackets", "::1", 22000, {"tcp://[::1]:22000/"},
       "debug falling back into usage tcp://[::1]:22000/ interface\n"},
      {"scoped v6 gives nothing", "fe80::1%1", 22000, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    captured_logger_t logger;
    asio::ip::tcp::endpoint bound(asio::ip::make_address(c.address), c.port);
    auto uris = utils::detail::or_bound_address({}, bound, logger.log);
    EXPECT_EQ(fulls(uris), c.expected);
    if (c.log) {
      EXPECT_EQ(logger.out.str(), c.log);
    }
    if (!uris.empty()) {
      EXPECT_EQ(uris[0].port, c.port);
    }
  }
  {
    SCOPED_TRACE("v6 host without brackets");
    captured_logger_t logger;
    auto uris = utils::detail::or_bound_address(
        {}, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 5), logger.log);
    ASSERT_EQ(uris.size(), 1u);
    // The brackets belong to the full URI text; the host field holds the bare address.
    EXPECT_EQ(uris[0].host, "::1");
  }
}

TEST(NetworkInterface, FoundAddressesWinAndDebugLineHonoursLevel) {
  asio::ip::tcp::endpoint bound(asio::ip::make_address("0.0.0.0"), 22000);
  captured_logger_t debug_logger;
  // A null list is a short way to get an empty vector of the right type.
  auto found = utils::detail::uris_of(nullptr, 0);
  auto uri = utils::parse("tcp://10.1.1.1:22000/");
  ASSERT_TRUE(uri);
  found.push_back(*uri);
  EXPECT_EQ(fulls(utils::detail::or_bound_address(found, bound, debug_logger.log)),
            std::vector<std::string>{"tcp://10.1.1.1:22000/"});
  EXPECT_EQ(debug_logger.out.str(), "");

  captured_logger_t info_logger(spdlog::level::info);
  // The fallback address is returned even when the logger's level hides the debug line.
  EXPECT_EQ(utils::detail::or_bound_address({}, bound, info_logger.log).size(), 1u);
  EXPECT_EQ(info_logger.out.str(), "");
}

TEST(NetworkInterface, SystemErrorText) {
  // With errno at 0 the text is empty, unlike strerror, which would have a message for it.
  errno = 0;
  EXPECT_EQ(utils::get_system_error_text(), "");
  // errno is set right before the call under test because library calls in between may change it.
  errno = ENOENT;
  EXPECT_EQ(utils::get_system_error_text(), "No such file or directory");
}

} // namespace
