#include "utils/network_interface.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tallowmere::utils {

namespace {

std::vector<URI> list_adapters(const logger_t& log, std::uint16_t port) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log->warn("getifaddrs failed: {}", get_system_error_text());
    return {};
  }
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  return detail::uris_of(list, port);
}

} // namespace

namespace detail {

std::vector<URI> uris_of(const ifaddrs* list, std::uint16_t port) {
  std::vector<URI> uris;
  for (auto entry = list; entry; entry = entry->ifa_next) {
    if (entry->ifa_flags & IFF_LOOPBACK)
      continue;
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
      continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)))
      continue;
    if (auto uri = parse(fmt::format("tcp://{}:{}/", text, port)))
      uris.push_back(std::move(*uri));
  }
  return uris;
}

std::vector<URI> or_bound_address(std::vector<URI> found,
                                  const boost::asio::ip::tcp::endpoint& bound,
                                  const logger_t& log) {
  if (!found.empty())
    return found;
  auto address = bound.address();
  // Without brackets an IPv6 host would not parse as a URI.
  auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  auto text = fmt::format("tcp://{0}:{1}/", host, bound.port());
  log->debug("falling back into usage {} interface", text);
  // A scoped IPv6 address ("%" in the host) does not parse; the list is then empty.
  if (auto uri = parse(text))
    found.push_back(std::move(*uri));
  return found;
}

} // namespace detail

std::vector<URI> local_interfaces(const boost::asio::ip::tcp::endpoint& bound,
                                  const logger_t& log) {
  return detail::or_bound_address(list_adapters(log, bound.port()), bound, log);
}

std::string get_system_error_text() {
  int error = errno;
  if (error == 0)
    return {};
  char buffer[256];
  // The GNU variant: the text may be a static string rather than the buffer.
  return ::strerror_r(error, buffer, sizeof(buffer));
}

} // namespace tallowmere::utils
