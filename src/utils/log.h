#pragma once

/// Named loggers and their set-up.
///
/// A component asks for its logger once by a dotted name ("net.peer_actor") and keeps it; a
/// name without a logger of its own resolves to its nearest configured prefix and finally to
/// the default logger, which is registered under the empty name.
///
/// Set-up runs on the main thread before worker threads exist: `init_default_logger` once after
/// the command line is parsed (the start-up logger, library's default line pattern), then
/// `init_loggers` once after the configuration is read. `get_logger` may be called from any
/// thread afterwards; every sink is the mutex-guarded variant.

#include "utils/log_config.h"
#include "utils/outcome.h"

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace tallowmere::utils {

using logger_t = std::shared_ptr<spdlog::logger>;
using sink_ptr_t = spdlog::sink_ptr;

/// Line pattern of configured loggers (local time).
inline constexpr std::string_view log_pattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%L/%t%$] %v";

/// Level number of an exact level text ("trace" .. "off"); any other text gives 2 (info).
std::int32_t get_log_level(std::string_view text) noexcept;

/// Level text of a level number; a number outside 0..6 gives "info".
std::string_view get_log_level_text(std::int32_t level) noexcept;

/// The logger of `name`, else of its longest registered dotted prefix, else the default logger.
logger_t get_logger(std::string_view name);

/// A sink of a sink text: "stdout", "stderr" (colour console sinks, automatic colour mode) or
/// "file:PATH" (appending file sink). Anything else: `error_code_t::unknown_sink`.
/// Throws the library's exception when the file cannot be opened.
outcome::result<sink_ptr_t> make_sink(std::string_view text);

/// Installs the start-up default logger: stdout only, at the level of `level`.
void init_default_logger(std::string_view level);

/// Replaces every logger by those of `configs`. The "default" entries make the default logger;
/// entries without sinks share the default's sinks, and no named logger is more verbose than
/// the default. With `keep_default_level` the default logger keeps the level of the logger it
/// replaces (the command line's level wins). On failure (unknown sink, no default entry with
/// sinks, or an exception from a file sink) the previous default logger is installed again and
/// no other logger stays registered.
outcome::result<void> init_loggers(const log_configs_t& configs, bool keep_default_level);

} // namespace tallowmere::utils
