#pragma once

/// HTTP transports: a stream transport that also reads one whole HTTP/1.x response into a
/// message with a string body. "http" runs over a plain TCP socket, "https" over TLS.
///
/// The reader takes at most 8192 bytes of status line and header fields and at most
/// 8,388,608 bytes of body; nothing the server sends sizes an allocation beyond them. A response
/// read says `keep_alive()` only when its connection can carry another exchange: one whose body
/// ended with the connection says "Connection: close", whatever the server wrote.

#include "transport/base.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>

namespace tallowmere::transport {

using http_response_t = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::size_t http_header_limit = 8192;
inline constexpr std::size_t http_body_limit = 8 * 1024 * 1024;

struct http_interface_t {
  /// Reads one response into `response`, using `buffer` for bytes received but not yet parsed.
  /// The caller keeps both alive until a callback has run. Success passes the bytes consumed.
  virtual void async_read(boost::beast::flat_buffer& buffer, http_response_t& response, io_fn_t& on_read,
                          error_fn_t& on_error) noexcept = 0;
};

struct http_base_t : http_interface_t,
                     boost::intrusive_ref_counter<http_base_t, boost::thread_unsafe_counter>,
                     stream_interface_t {
  virtual ~http_base_t() = default;
};
using http_sp_t = boost::intrusive_ptr<http_base_t>;

/// By the URI's scheme, case-sensitive: "http" plain, "https" TLS (without a TLS part: no key
/// pair, so the server's chain and host name are checked); any other scheme gives null.
http_sp_t create_http(transport_config_t& config) noexcept;

} // namespace tallowmere::transport
