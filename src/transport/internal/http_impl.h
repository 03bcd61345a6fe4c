#pragma once

// The HTTP transports: the stream operations plus one whole-response read.

#include "transport/http.h"
#include "transport/internal/interface.h"

#include <boost/beast/http/read.hpp>

#include <memory>

namespace tallowmere::transport {

template <typename Sock>
struct http_impl_t : base_impl_t<Sock>, interface_t<http_impl_t<Sock>, Sock, http_base_t> {
  explicit http_impl_t(transport_config_t& config) noexcept : base_impl_t<Sock>(config) {}

  void async_read(boost::beast::flat_buffer& buffer, http_response_t& response, io_fn_t& on_read,
                  error_fn_t& on_error) noexcept override {
    namespace http = boost::beast::http;
    auto curry = make_curry(*this, on_read, on_error);
    if (auto ec = this->setup_error())
      return post_error(std::move(curry), ec);
    using parser_t = http::response_parser<http::string_body>;
    auto parser = std::make_shared<parser_t>(std::move(response));
    parser->eager(true);
    parser->header_limit(http_header_limit);
    parser->body_limit(http_body_limit);
    auto slot = curry->signal.slot();
    http::async_read(this->sock, buffer, *parser,
                     cancellable(slot, [curry = std::move(curry), parser, &response](const boost::system::error_code& ec, std::size_t n) mutable noexcept {
                       if (ec)
                         return post_error(std::move(curry), ec);
                       // The fields alone say "keep-alive" for a body that ran to the end of
                       // the connection; the reader of the message must see that it is over.
                       bool reusable = parser->keep_alive();
                       response = parser->release();
                       if (!reusable)
                         response.keep_alive(false);
                       post_success(std::move(curry), n);
                     }));
  }
};

http_sp_t make_http_tcp(transport_config_t& config) noexcept;
http_sp_t make_http_tls(transport_config_t& config) noexcept;

} // namespace tallowmere::transport
