/*
 * Plain data that message_t wraps as its payload. A struct with a nested response_t is sent as a
 * request and answered with that type, while the others are one-way notices.
 */
#pragma once
// Payloads of the runtime's own messages.

#include "trellis/address.h"
#include "trellis/extended_error.h"
#include "trellis/request.h"
#include "trellis/subscription.h"

#include <string>

namespace trellis::payload {

/// A delivery to a handler of another locality.
struct handler_call_t {
  // Still addressed to its first destination; the receiver uses that address to check that the
  // subscription exists.
  message_ptr_t message;
  handler_ptr_t handler;
};

struct subscription_confirmation_t {
  binding_t binding;
};
struct external_subscription_t {
  // The receiver takes the handler, address and owner from it but records the subscription with
  // the foreign tag.
  binding_t binding;
};
struct unsubscription_confirmation_t {
  binding_t binding;
};
struct external_unsubscription_t {
  binding_t binding;
};
struct commit_unsubscription_t {
  // Lets the receiver look up its own record of the binding; a commit that matches no record is
  // ignored.
  binding_t binding;
};

struct create_actor_t {
  actor_ptr_t actor;
  // Becomes the timeout of the initialization request sent to the actor.
  duration_t timeout;
};

struct spawn_actor_t {
  // Key of the child's record in the supervisor's map; on a restart it is the address of the
  // previous instance.
  address_ptr_t spawner_address;
};

struct start_actor_t {};

struct shutdown_trigger_t {
  // Looked up among the supervisor's children; an address that is not there makes the trigger do
  // nothing.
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

struct link_request_t {
  using response_t = empty_response_t;
  bool operational_only = false;
};

/// The result of an unlink request: the answering client's own address.
struct unlink_response_t {
  address_ptr_t client_address;
};

struct unlink_request_t {
  using response_t = unlink_response_t;
  address_ptr_t server_address;
};

struct unlink_notify_t {
  address_ptr_t client_address;
};

struct registration_request_t {
  using response_t = empty_response_t;
  std::string service_name;
  address_ptr_t service_address;
};

/// The result of a discovery: the registered address (empty on error).
struct discovery_reply_t {
  address_ptr_t service_address;
};

struct discovery_request_t {
  using response_t = discovery_reply_t;
  std::string service_name;
};

struct discovery_promise_t {
  using response_t = discovery_reply_t;
  std::string service_name;
};

struct deregistration_service_t {
  std::string service_name;
};

struct deregistration_notify_t {
  address_ptr_t service_address;
};

} // namespace trellis::payload

namespace trellis {

using init_request_ptr_t = request_ptr_t<payload::initialize_actor_t>;
using shutdown_request_ptr_t = request_ptr_t<payload::shutdown_request_t>;

} // namespace trellis
