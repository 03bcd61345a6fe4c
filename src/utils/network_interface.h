#pragma once

/// The addresses under which this device can be reached, as "tcp://A.B.C.D:PORT/" URIs, for
/// the acceptor to announce once its socket is bound.
///
/// Every non-loopback interface counts, up or down; only its IPv4 addresses are taken, in the
/// order the kernel lists them. Nothing fails towards the caller: an enumeration failure is
/// logged as a warning and the bound address is used instead. Safe on any thread.

#include "utils/log.h"
#include "utils/uri.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct ifaddrs;

namespace tallowmere::utils {

/// The interfaces' IPv4 addresses with the port of `bound`; when there is none, the address
/// `bound` itself (an IPv6 address in brackets), with a debug line.
std::vector<URI> local_interfaces(const boost::asio::ip::tcp::endpoint& bound,
                                  const logger_t& log);

/// The system's message for the calling thread's last error (errno); empty when it is 0.
std::string get_system_error_text();

namespace detail {

/// One URI per IPv4 address of a non-loopback entry of `list`, in list order.
std::vector<URI> uris_of(const ifaddrs* list, std::uint16_t port);

/// `found` when it is not empty, else the one URI of `bound`.
std::vector<URI> or_bound_address(std::vector<URI> found,
                                  const boost::asio::ip::tcp::endpoint& bound,
                                  const logger_t& log);

} // namespace detail

} // namespace tallowmere::utils
