/*
 * Parses a period in seconds and, when run, has the governor schedule its rescans.
 */
#include "ui-daemon/rescan_dirs.h"

#include "ui-daemon/error.h"
#include "ui-daemon/governor_actor.h"

#include <chrono>

namespace tallowmere::daemon::command {

utils::outcome::result<command_ptr_t> rescan_dirs_t::construct(std::string_view arguments) {
  auto seconds = parse_seconds(arguments);
  if (!seconds)
    return error_code_t::non_numeric;
  return command_ptr_t(new rescan_dirs_t(seconds.value()));
}

bool rescan_dirs_t::execute(governor_actor_t& governor) noexcept {
  log_ = governor.get_log();
  // Widened before multiplying: 4295 seconds are 4,295,000,000 microseconds, which would wrap in
  // 32 bits.
  governor.schedule_rescan_dirs(std::chrono::microseconds(std::int64_t{seconds_} * 1'000'000));
  return false;
}

} // namespace tallowmere::daemon::command
