#pragma once

/// Host-platform entry points outside networking: where user configuration lives, the default
/// configuration directory, home-relative path expansion, process start-up / shut-down, and the
/// signals that ask the daemon to stop.
///
/// Called from the main thread only (before worker threads start, or after they end). None of
/// them keeps state except the shutdown handler, which keeps the flag it was given; the
/// directory functions read the environment on each call.

#include "utils/outcome.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <string>

namespace tallowmere::utils {

/// Directory under which per-user configuration lives: $XDG_CONFIG_HOME when set (an empty
/// value counts as set), else $HOME/.config. Neither variable set:
/// `error_code_t::cant_determine_config_dir`. Existence is not checked.
outcome::result<boost::filesystem::path> get_home_dir();

/// `get_home_dir()` joined with "tallowmere".
outcome::result<boost::filesystem::path> get_default_config_dir();

/// Expands a leading "~/" with the home directory and returns the path in generic form (every
/// backslash turned into "/"). Any other text, or a failed `home`, comes back unchanged.
std::string expand_home(const std::string& path, const outcome::result<boost::filesystem::path>& home);

/// Process-wide start-up: a write to a closed socket must give EPIPE, not kill the process, so
/// SIGPIPE is ignored. Throws std::runtime_error on failure.
void platform_startup();

/// The matching call at the end of the program; nothing to undo here.
void platform_shutdown() noexcept;

/// Makes SIGINT and SIGTERM set `flag` to true instead of ending the process, on whichever
/// thread the signal lands. The handler does nothing but one lock-free atomic exchange, so it is
/// async-signal-safe; interrupted system calls are restarted. `flag` must outlive every signal
/// that can still arrive (give it static storage). False when a handler cannot be installed,
/// with errno telling why; the earlier of the two may then be in place.
bool install_shutdown_handler(std::atomic_bool& flag) noexcept;

} // namespace tallowmere::utils
