#pragma once

/// Requests to a global discovery server and readers of its replies.
///
/// The builders write a whole HTTP/1.1 request (announce: POST of the addresses; lookup: GET
/// of one device) into a buffer and return the URI it is meant for; the readers judge the
/// server's reply. Nothing here keeps state or does I/O; safe on any thread. Replies are
/// untrusted: the readers never throw and report every fault as a "tallowmere_error" code.

#include "utils/http.h"
#include "utils/outcome.h"
#include "utils/uri.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <vector>

namespace tallowmere::model {
class device_id_t;
}

namespace tallowmere::proto {

using http_response_t = boost::beast::http::response<boost::beast::http::string_body>;
using uris_t = std::vector<utils::URI>;

/// Writes the announce of `addresses` (in the order given) into `out`; returns the announce
/// URL with the path "/v2". Fails only when serialisation fails.
utils::outcome::result<utils::URI> build_announce_request(utils::http_buffer_t& out, const utils::URI& announce_url,
                                                          const uris_t& addresses) noexcept;

/// Writes the lookup of `device` into `out`; returns the announce URL with the query
/// "?device=<id text>". Fails only when serialisation fails.
utils::outcome::result<utils::URI> build_lookup_request(utils::http_buffer_t& out, const utils::URI& announce_url,
                                                        const model::device_id_t& device) noexcept;

/// Seconds until the next announce, from "Reannounce-After", else "Retry-After", of a 204 or
/// 429 reply. Errors: unexpected_response_code, negative_reannounce_interval.
utils::outcome::result<std::uint32_t> read_reannounce_interval(const http_response_t& res) noexcept;

/// The addresses of a lookup reply in their order; empty when the server does not know the
/// device (404). Errors: unexpected_response_code, malformed_json, incorrect_json,
/// malformed_url (no address parsed), malformed_date ("seen" is no date).
utils::outcome::result<uris_t> read_lookup_response(const http_response_t& res) noexcept;

} // namespace tallowmere::proto
