#pragma once

/// Serialises an HTTP/1.1 request into one contiguous buffer, for components that write
/// requests over their own transports (UPnP, relay list, global discovery).
///
/// The caller fills in method, target, version, Host and, for a string body, Content-Type and
/// Content-Length. The User-Agent field is always replaced. Safe on any thread for distinct
/// requests and buffers.

#include "utils/outcome.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace tallowmere::utils {

/// Output of `serialize`: most requests fit the inline storage; larger ones grow on the heap.
using http_buffer_t = fmt::basic_memory_buffer<char, 500>;

/// Replaces the content of `out` with the request's bytes: request line, header fields, the
/// empty line and the body.
outcome::result<void> serialize(boost::beast::http::request<boost::beast::http::string_body>& req,
                                http_buffer_t& out);
outcome::result<void> serialize(boost::beast::http::request<boost::beast::http::empty_body>& req,
                                http_buffer_t& out);

} // namespace tallowmere::utils
