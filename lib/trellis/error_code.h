#pragma once
// The runtime's two error categories: failures of its protocols, and why an actor was shut down.
// Messages are the bare texts, without the numeric code.

#include <string>
#include <system_error>

namespace trellis {

enum class error_code_t {
  success = 0,
  request_cancelled = 1,
  request_timeout = 2,
  supervisor_already_defined = 3,
  service_already_registered = 4,
  actor_misconfigured = 5,
  actor_not_linkable = 6,
  already_linked = 7,
  failure_escalation = 8,
  registration_failed = 9,
  discovery_failed = 10,
  service_not_registered = 11,
};

enum class shutdown_code_t {
  normal_shutdown = 0,
  requested_by_supervisor = 1,
  child_shutdown_policy = 2,
  child_init_failure = 3,
  init_failure = 4,
  unlink_request = 5,
};

namespace details {

class error_code_category final : public std::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class shutdown_code_category final : public std::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

} // namespace details

const std::error_category& error_category() noexcept;
const std::error_category& shutdown_category() noexcept;

std::error_code make_error_code(error_code_t e) noexcept;
std::error_code make_error_code(shutdown_code_t e) noexcept;

} // namespace trellis

namespace std {
template <> struct is_error_code_enum<trellis::error_code_t> : true_type {};
template <> struct is_error_code_enum<trellis::shutdown_code_t> : true_type {};
} // namespace std
