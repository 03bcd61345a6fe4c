#pragma once

/// Payloads of the network services: name resolution requests and their answers.

#include "trellis/message.h"
#include "trellis/request.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <string>
#include <utility>

namespace tallowmere::net::payload {

/// The endpoints of one resolution, in the order the system returned them. Copies of the
/// list share it; one answer object serves every requester of the same key.
struct address_response_t : boost::intrusive_ref_counter<address_response_t, boost::thread_safe_counter> {
  explicit address_response_t(boost::asio::ip::tcp::resolver::results_type results_) noexcept
      : results{std::move(results_)} {}
  boost::asio::ip::tcp::resolver::results_type results;
};
using address_response_ptr_t = boost::intrusive_ptr<address_response_t>;

/// A host and port, resolved exactly as written.
struct address_request_t : boost::intrusive_ref_counter<address_request_t, boost::thread_safe_counter> {
  using response_t = address_response_ptr_t;
  address_request_t(std::string host_, std::string port_) noexcept : host{std::move(host_)}, port{std::move(port_)} {}
  std::string host;
  std::string port; ///< number or service name, as text
};
using address_request_ptr_t = boost::intrusive_ptr<address_request_t>;

} // namespace tallowmere::net::payload

namespace tallowmere::net::message {

using resolve_request_t = trellis::request_message_t<payload::address_request_ptr_t>;
using resolve_response_t = trellis::response_message_t<payload::address_request_ptr_t>;
using resolve_cancel_t = trellis::message_t<trellis::cancellation_t<payload::address_request_t>>;

} // namespace tallowmere::net::message
