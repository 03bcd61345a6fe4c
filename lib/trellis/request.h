#pragma once
// Request, response and cancellation payloads. A request payload type R names its result type as
// R::response_t; a counted pointer to a payload (boost::intrusive_ptr<T>) is a request type too.

#include "trellis/address.h"
#include "trellis/extended_error.h"
#include "trellis/message.h"

#include <type_traits>
#include <utility>

namespace trellis {

/// The result of requests that answer nothing but success or an error.
struct empty_response_t {};

template <typename R> struct request_traits {
  using payload_t = R;
  using response_t = typename R::response_t;
  template <typename... Args> static R make(Args&&... args) {
    return details::make_payload<R>(std::forward<Args>(args)...);
  }
};

template <typename T> struct request_traits<boost::intrusive_ptr<T>> {
  using payload_t = boost::intrusive_ptr<T>;
  using response_t = typename T::response_t;
  template <typename... Args> static payload_t make(Args&&... args) {
    return payload_t(new T(details::make_payload<T>(std::forward<Args>(args)...)));
  }
};

template <typename R> struct wrapped_request_t {
  using request_t = R;
  using response_t = typename request_traits<R>::response_t;

  template <typename... Args>
  wrapped_request_t(request_id_t id_, const address_ptr_t& reply_to_, const address_ptr_t& origin_, Args&&... args)
      : id{id_}, reply_to{reply_to_}, origin{origin_},
        request_payload{request_traits<R>::make(std::forward<Args>(args)...)} {}

  request_id_t id;
  address_ptr_t reply_to;
  address_ptr_t origin;
  R request_payload;
};

template <typename R> using request_message_t = message_t<wrapped_request_t<R>>;
template <typename R> using request_ptr_t = boost::intrusive_ptr<request_message_t<R>>;

template <typename R> struct wrapped_response_t {
  using request_t = R;
  using response_t = typename request_traits<R>::response_t;
  using request_message_ptr_t = request_ptr_t<R>;

  /// Error form: default result.
  wrapped_response_t(const extended_error_ptr_t& error_, request_message_ptr_t request_)
      : error{error_}, request{std::move(request_)}, result{} {}

  /// Success form: result built from the arguments.
  template <typename... Args>
  wrapped_response_t(request_message_ptr_t request_, Args&&... args)
      : error{}, request{std::move(request_)}, result{details::make_payload<response_t>(std::forward<Args>(args)...)} {}

  wrapped_response_t(const wrapped_response_t&) = default;
  wrapped_response_t(wrapped_response_t&&) = default;

  extended_error_ptr_t error;
  request_message_ptr_t request;
  response_t result;
};

template <typename R> using response_message_t = message_t<wrapped_response_t<R>>;

template <typename R> struct cancellation_t {
  request_id_t id;
  address_ptr_t source;
};

/// Builds, without sending, the error response of a request, addressed to the given address.
template <typename R>
message_ptr_t make_error_response(const address_ptr_t& address, message_ptr_t& request,
                                  const extended_error_ptr_t& error) noexcept {
  request_ptr_t<R> typed(static_cast<request_message_t<R>*>(request.get()));
  return make_message<wrapped_response_t<R>>(address, error, std::move(typed));
}

using error_response_maker_t = message_ptr_t (*)(const address_ptr_t&, message_ptr_t&, const extended_error_ptr_t&);

/// A request waiting for its answer, kept by the requester's supervisor.
struct pending_request_t {
  error_response_maker_t maker;
  address_ptr_t origin;
  message_ptr_t request;
  actor_base_t* requester;
};

} // namespace trellis
