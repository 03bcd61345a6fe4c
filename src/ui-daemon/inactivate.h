#pragma once

/// "inactivate:${seconds}": ends the daemon once that many seconds have passed without activity
/// (peers' cluster configs and indexes, local copies of their files, block writes). 0 seconds
/// tracks nothing.

#include "ui-daemon/command.h"

#include <cstdint>

namespace tallowmere::daemon::command {

class inactivate_t final : public command_t {
public:
  explicit inactivate_t(std::uint32_t seconds) noexcept : seconds_{seconds} {}

  /// Errors: the generic invalid argument and result out of range of `parse_seconds`.
  [[nodiscard]] static utils::outcome::result<command_ptr_t> construct(std::string_view arguments);

  bool execute(governor_actor_t& governor) noexcept override;

  [[nodiscard]] std::uint32_t get_seconds() const noexcept { return seconds_; }

private:
  std::uint32_t seconds_;
};

} // namespace tallowmere::daemon::command
