/*
 * Turns a number of seconds into a command that sets the governor's inactivity limit and never
 * holds back the queue.
 */
#include "ui-daemon/inactivate.h"

#include "ui-daemon/governor_actor.h"

namespace tallowmere::daemon::command {

utils::outcome::result<command_ptr_t> inactivate_t::construct(std::string_view arguments) {
  BOOST_OUTCOME_TRY(auto seconds, parse_seconds(arguments));
  return command_ptr_t(new inactivate_t(seconds));
}

bool inactivate_t::execute(governor_actor_t& governor) noexcept {
  // track_inactivity does not accept 0.
  if (seconds_ != 0)
    governor.track_inactivity(seconds_);
  return false;
}

} // namespace tallowmere::daemon::command
