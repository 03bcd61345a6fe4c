#pragma once
// Payloads of the runtime's own messages.

#include "trellis/address.h"
#include "trellis/extended_error.h"
#include "trellis/request.h"
#include "trellis/subscription.h"

namespace trellis::payload {

/// A delivery to a handler of another locality.
struct handler_call_t {
  message_ptr_t message;
  handler_ptr_t handler;
};

struct subscription_confirmation_t {
  binding_t binding;
};
struct external_subscription_t {
  binding_t binding;
};
struct unsubscription_confirmation_t {
  binding_t binding;
};
struct external_unsubscription_t {
  binding_t binding;
};
struct commit_unsubscription_t {
  binding_t binding;
};

struct create_actor_t {
  actor_ptr_t actor;
  duration_t timeout;
};

struct spawn_actor_t {
  address_ptr_t spawner_address;
};

struct start_actor_t {};

struct shutdown_trigger_t {
  address_ptr_t actor_address;
  extended_error_ptr_t reason;
};

struct initialize_actor_t {
  using response_t = empty_response_t;
};

struct shutdown_request_t {
  using response_t = empty_response_t;
  extended_error_ptr_t reason;
};

} // namespace trellis::payload

namespace trellis {

using init_request_ptr_t = request_ptr_t<payload::initialize_actor_t>;
using shutdown_request_ptr_t = request_ptr_t<payload::shutdown_request_t>;

} // namespace trellis
