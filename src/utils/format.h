#pragma once

/// fmt formatters of the system's own values in log lines, each for a plain "{}":
/// paths print their native narrow text, addresses their asio text, TCP and UDP endpoints
/// "address:port" (an IPv6 address without brackets, as "::1:22000").
///
/// A format spec other than the empty one is a format error. Formatters of counted
/// pointers derive from `utils::pointer_formatter_t`, which prints "(null)" for an empty
/// pointer: `template <> struct fmt::formatter<P> : tallowmere::utils::pointer_formatter_t<P> {};`

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem/path.hpp>
#include <fmt/format.h>

namespace tallowmere::utils::detail {

/// Accepts only "{}".
struct plain_formatter_t {
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    return ctx.begin();
  }
};

template <typename Endpoint> struct endpoint_formatter_t : plain_formatter_t {
  template <typename FormatContext>
  auto format(const Endpoint& endpoint, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}:{}", endpoint.address(),
                          static_cast<unsigned>(endpoint.port()));
  }
};

} // namespace tallowmere::utils::detail

namespace tallowmere::utils {

/// Formats what a pointer points to through the pointee's formatter; an empty pointer prints
/// a placeholder, since a log line must never be what brings the process down.
template <typename Pointer> struct pointer_formatter_t : detail::plain_formatter_t {
  template <typename FormatContext>
  auto format(const Pointer& pointer, FormatContext& ctx) const -> decltype(ctx.out()) {
    if (!pointer)
      return fmt::format_to(ctx.out(), "(null)");
    return fmt::format_to(ctx.out(), "{}", *pointer);
  }
};

} // namespace tallowmere::utils

namespace fmt {

template <>
struct formatter<boost::filesystem::path> : tallowmere::utils::detail::plain_formatter_t {
  template <typename FormatContext>
  auto format(const boost::filesystem::path& path, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    // string() is the native narrow text here, and the default conversion where paths are wide.
    return fmt::format_to(ctx.out(), "{}", path.string());
  }
};

template <>
struct formatter<boost::asio::ip::address> : tallowmere::utils::detail::plain_formatter_t {
  template <typename FormatContext>
  auto format(const boost::asio::ip::address& address, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", address.to_string());
  }
};

template <>
struct formatter<boost::asio::ip::tcp::endpoint>
    : tallowmere::utils::detail::endpoint_formatter_t<boost::asio::ip::tcp::endpoint> {};

template <>
struct formatter<boost::asio::ip::udp::endpoint>
    : tallowmere::utils::detail::endpoint_formatter_t<boost::asio::ip::udp::endpoint> {};

} // namespace fmt
