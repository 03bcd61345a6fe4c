#pragma once

/// "rescan_dirs:${seconds}": rescans every folder of the cluster every that many seconds, a
/// rescan never starting while an earlier scan is unfinished. 0 seconds schedules nothing.

#include "ui-daemon/command.h"

#include <cstdint>

namespace tallowmere::daemon::command {

class rescan_dirs_t final : public command_t {
public:
  explicit rescan_dirs_t(std::uint32_t seconds) noexcept : seconds_{seconds} {}

  /// Any text that is not unsigned 32-bit seconds: `error_code_t::non_numeric`.
  [[nodiscard]] static utils::outcome::result<command_ptr_t> construct(std::string_view arguments);

  bool execute(governor_actor_t& governor) noexcept override;

  [[nodiscard]] std::uint32_t get_seconds() const noexcept { return seconds_; }

private:
  std::uint32_t seconds_;
};

} // namespace tallowmere::daemon::command
