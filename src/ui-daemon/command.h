#pragma once

/// Daemon commands: the values of the repeatable `command` option, each a command name, ':' and
/// the command's arguments ("add_peer:${label}:${device_id}", "add_folder:label=..:id=..:path=..",
/// "share:folder=..:device=..", "inactivate:${seconds}", "rescan_dirs:${seconds}").
///
/// Parsing runs on the main thread before any other thread exists and looks at the text only:
/// whether a folder or a device exists is decided when the governor executes the command on the
/// fs thread. Every rejected text is an error code in the result (the daemon's own category, or
/// for inactivate the generic invalid-argument and out-of-range errors); no text makes it throw.

#include "utils/log.h"
#include "utils/outcome.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string_view>

namespace tallowmere::daemon {

class governor_actor_t;
class command_t;

using command_ptr_t = std::unique_ptr<command_t>;
/// Parsed commands in command-line order; the governor runs them from the front.
using commands_t = std::list<command_ptr_t>;

class command_t {
public:
  virtual ~command_t();

  /// One option value: the name before the first ':' selects the command (exactly, case
  /// sensitive), everything after it goes to that command's argument parser.
  [[nodiscard]] static utils::outcome::result<command_ptr_t> parse(std::string_view text);

  /// Runs the command once, on the fs thread, against the governor's cluster. False: done, the
  /// next command may run now. True: the governor waits until the update the command sent comes
  /// back applied.
  virtual bool execute(governor_actor_t& governor) noexcept = 0;

protected:
  utils::logger_t log_; ///< the governor's, copied in by execute
};

namespace command {

/// One "key=value" token of an argument list.
struct token_t {
  bool found = false;
  std::string_view key;
  std::string_view value; ///< may be empty and may hold further '='
};

/// The next token of `text`, which then starts after the token's ':'. An empty text, an empty
/// token or a token without '=' ends the list (found is false, `text` is left as it is), so a
/// value never holds ':'.
[[nodiscard]] token_t split_colon(std::string_view& text) noexcept;

/// The leading run of ASCII digits as unsigned 32-bit seconds; what follows the digits is
/// ignored. No digit first (no sign, no blank): invalid argument; above 4294967295: result out
/// of range (both generic-category errors).
[[nodiscard]] utils::outcome::result<std::uint32_t> parse_seconds(std::string_view text) noexcept;

} // namespace command

} // namespace tallowmere::daemon
