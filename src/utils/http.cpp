#include "utils/http.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/serializer.hpp>

#include <cstring>

namespace tallowmere::utils {

namespace http = boost::beast::http;

namespace {

// Peers and gateways have seen this exact agent text; it does not follow the installed Beast.
constexpr const char* user_agent = "Boost.Beast/351";

template <typename Body> outcome::result<void> serialize_impl(http::request<Body>& req, http_buffer_t& out) {
  req.set(http::field::user_agent, user_agent);
  http::request_serializer<Body> sr{req};
  out.clear();
  boost::system::error_code ec;
  // With a known body length the first pass yields everything; keep going for any other body.
  while (!sr.is_done()) {
    std::size_t produced = 0;
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer b = *it;
        auto* data = static_cast<const char*>(b.data());
        out.append(data, data + b.size());
        produced += b.size();
      }
    });
    if (ec)
      return ec;
    sr.consume(produced);
  }
  return outcome::success();
}

} // namespace

outcome::result<void> serialize(http::request<http::string_body>& req, http_buffer_t& out) {
  return serialize_impl(req, out);
}

outcome::result<void> serialize(http::request<http::empty_body>& req, http_buffer_t& out) {
  return serialize_impl(req, out);
}

} // namespace tallowmere::utils
