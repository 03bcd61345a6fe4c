/*
 * Connects the two enumerations to the standard error machinery. make_error_code pairs a number
 * with one of two category objects, and std::error_code later asks that category for the text. The
 * category is what keeps equal numbers apart: 1 reads "request has been cancelled" in one and
 * "actor shutdown has been requested by supervisor" in the other.
 */
#include "trellis/error_code.h"

namespace trellis {
namespace details {

const char* error_code_category::name() const noexcept { return "trellis_error"; }

std::string error_code_category::message(int value) const {
  // Without a default label, compilers can warn when a new enumerator has no text here.
  switch (static_cast<error_code_t>(value)) {
  case error_code_t::success: return "success";
  case error_code_t::request_cancelled: return "request has been cancelled";
  case error_code_t::request_timeout: return "request timeout";
  case error_code_t::supervisor_already_defined: return "supervisor is already defined";
  case error_code_t::service_already_registered: return "service name is already registered";
  case error_code_t::actor_misconfigured: return "actor is misconfigured";
  case error_code_t::actor_not_linkable: return "actor is not linkeable";
  case error_code_t::already_linked: return "already linked";
  case error_code_t::failure_escalation: return "failure escalation";
  case error_code_t::registration_failed: return "registration has been failed";
  case error_code_t::discovery_failed: return "discovery has been failed";
  case error_code_t::service_not_registered: return "the requested service name is not registered";
  }
  // Reached for numbers outside the enumeration, which a std::error_code can carry because it
  // stores a plain int.
  return "unknown";
}

const char* shutdown_code_category::name() const noexcept { return "trellis_shutdown"; }

std::string shutdown_code_category::message(int value) const {
  switch (static_cast<shutdown_code_t>(value)) {
  // The value is 0, so a std::error_code holding it tests false: a normal shutdown does not count
  // as an error in a boolean check.
  case shutdown_code_t::normal_shutdown: return "normal shutdown";
  case shutdown_code_t::requested_by_supervisor: return "actor shutdown has been requested by supervisor";
  case shutdown_code_t::child_shutdown_policy: return "supervisor shutdown due to child shutdown policy";
  case shutdown_code_t::child_init_failure: return "supervisor shutdown due to child init failure";
  case shutdown_code_t::init_failure: return "actor shutdown due to init failure";
  case shutdown_code_t::unlink_request: return "actor shutdown due to unlink request";
  }
  return "unknown shutdown reason";
}

} // namespace details

// Categories compare by address, so there must be exactly one object. A function-local static
// provides it, is initialized thread-safely on first use, and works during static initialization
// of other files.
const std::error_category& error_category() noexcept {
  static const details::error_code_category category;
  return category;
}

const std::error_category& shutdown_category() noexcept {
  static const details::shutdown_code_category category;
  return category;
}

// Found by argument-dependent lookup when an enumerator is converted to std::error_code, which the
// is_error_code_enum specializations enable.
std::error_code make_error_code(error_code_t e) noexcept { return {static_cast<int>(e), error_category()}; }
std::error_code make_error_code(shutdown_code_t e) noexcept { return {static_cast<int>(e), shutdown_category()}; }

} // namespace trellis
