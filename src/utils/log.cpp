/*
 * Translates level and sink texts into spdlog objects and builds the set of loggers from the
 * configuration. The set-up first makes all sinks, then the default logger, then the named ones,
 * which may borrow its sinks and are limited by its level. Registration comes last, and a guard
 * object puts the old default logger back on any earlier exit. Lookup then walks up a dotted name
 * through the spdlog registry, which is the state that both sides share.
 */
#include "utils/log.h"

#include "utils/error_code.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

namespace tallowmere::utils {

namespace {

// The index is the spdlog level number, so the order is fixed. Matching is exact: "warning" or
// "critical" is not found and falls back to info.
constexpr std::array<std::string_view, 7> level_texts = {"trace", "debug", "info", "warn",
                                                         "error", "crit",  "off"};
constexpr std::int32_t info_level = 2;

// Clamps instead of falling back to info: 9 becomes 6 (off) and -3 becomes 0 (trace).
spdlog::level::level_enum to_level(std::int32_t level) noexcept {
  auto clamped = std::clamp<std::int32_t>(level, 0, static_cast<std::int32_t>(level_texts.size()) - 1);
  return static_cast<spdlog::level::level_enum>(clamped);
}

// Reinstalls the remembered default logger unless the set-up got through.
class default_restorer_t {
public:
  explicit default_restorer_t(logger_t previous) : previous_{std::move(previous)} {}
  default_restorer_t(const default_restorer_t&) = delete;
  default_restorer_t& operator=(const default_restorer_t&) = delete;
  ~default_restorer_t() {
    // Dropping everything first also removes named loggers registered before an exception.
    if (armed_) {
      spdlog::drop_all();
      spdlog::set_default_logger(previous_);
    }
  }
  void disarm() noexcept { armed_ = false; }

private:
  logger_t previous_;
  bool armed_ = true;
};

} // namespace

std::int32_t get_log_level(std::string_view text) noexcept {
  for (std::size_t i = 0; i < level_texts.size(); ++i) {
    if (text == level_texts[i])
      return static_cast<std::int32_t>(i);
  }
  return info_level;
}

std::string_view get_log_level_text(std::int32_t level) noexcept {
  if (level < 0 || level >= static_cast<std::int32_t>(level_texts.size()))
    return level_texts[info_level];
  return level_texts[static_cast<std::size_t>(level)];
}

logger_t get_logger(std::string_view name) {
  std::string key{name};
  while (true) {
    if (auto logger = spdlog::get(key))
      return logger;
    auto dot = key.rfind('.');
    // "a.b.c" is tried as "a.b.c", "a.b" and "a". A leading dot ends the walk, since cutting there
    // would leave an empty name.
    if (dot == std::string::npos || dot == 0)
      return spdlog::default_logger();
    key.resize(dot);
  }
}

outcome::result<sink_ptr_t> make_sink(std::string_view text) {
  using namespace spdlog::sinks;
  using console_mutex_t = spdlog::details::console_mutex;
  if (text == "stdout")
    return std::make_shared<ansicolor_stdout_sink<console_mutex_t>>(spdlog::color_mode::automatic);
  if (text == "stderr")
    return std::make_shared<ansicolor_stderr_sink<console_mutex_t>>(spdlog::color_mode::automatic);
  constexpr std::string_view file_prefix = "file:";
  // The size must exceed the prefix, so "file:" without a path is an unknown sink.
  if (text.size() > file_prefix.size() && text.substr(0, file_prefix.size()) == file_prefix) {
    std::string path{text.substr(file_prefix.size())};
    return std::make_shared<basic_file_sink<std::mutex>>(path, false);
  }
  return error_code_t::unknown_sink;
}

void init_default_logger(std::string_view level) {
  auto sink = make_sink("stdout").value();
  auto logger = std::make_shared<spdlog::logger>(std::string{}, std::move(sink));
  logger->set_level(to_level(get_log_level(level)));
  spdlog::set_default_logger(std::move(logger));
}

outcome::result<void> init_loggers(const log_configs_t& configs, bool keep_default_level) {
  auto previous = spdlog::default_logger();
  // Created before the registry is emptied, so both error returns and exceptions from here on
  // restore the old logger.
  default_restorer_t restorer{previous};
  spdlog::drop_all();

  // One sink object per distinct text, shared by every logger naming it.
  std::map<std::string, sink_ptr_t, std::less<>> sinks;
  for (const auto& config : configs) {
    for (const auto& text : config.sinks) {
      auto sink = make_sink(text);
      if (!sink)
        return sink.error();
      // A repeated text replaces the earlier sink. Loggers are built only after this loop, so they
      // still share one object.
      sinks[text] = std::move(sink.value());
    }
  }
  auto sinks_of = [&](const log_config_t& config) {
    std::vector<sink_ptr_t> list;
    for (const auto& text : config.sinks)
      list.push_back(sinks.find(text)->second);
    return list;
  };

  std::vector<sink_ptr_t> default_sinks;
  std::int32_t default_level = info_level;
  logger_t default_logger;
  for (const auto& config : configs) {
    if (config.name != "default")
      continue;
    auto own = sinks_of(config);
    // Several "default" entries add up their sinks, while the last one sets the level: stdout at
    // info, then a file at debug, gives both sinks at debug.
    default_sinks.insert(default_sinks.end(), own.begin(), own.end());
    default_level = config.level;
    default_logger = std::make_shared<spdlog::logger>(std::string{}, default_sinks.begin(), default_sinks.end());
    default_logger->set_level(to_level(config.level));
  }
  // Also catches a missing "default" entry, so default_logger is not null below.
  if (default_sinks.empty())
    return error_code_t::misconfigured_default_logger;

  std::map<std::string, logger_t> named;
  for (const auto& config : configs) {
    if (config.name == "default")
      continue;
    auto own = sinks_of(config);
    const auto& list = own.empty() ? default_sinks : own;
    auto logger = std::make_shared<spdlog::logger>(config.name, list.begin(), list.end());
    // A higher number is less verbose: default warn (3) and entry debug (1) give 3.
    logger->set_level(to_level(std::max(config.level, default_level)));
    // The last entry of a name wins, which also keeps register_logger from throwing on a
    // duplicate.
    named[config.name] = std::move(logger);
  }

  for (auto& [name, logger] : named) {
    // An entry with the empty name would collide with the default logger's registry name;
    // the default logger takes that name.
    if (!name.empty())
      spdlog::register_logger(logger);
  }
  if (keep_default_level && previous)
    default_logger->set_level(previous->level());
  spdlog::set_default_logger(default_logger);
  // Reaches only loggers already registered, so it must follow both registration steps.
  spdlog::set_pattern(std::string{log_pattern}, spdlog::pattern_time_type::local);

  restorer.disarm();
  return outcome::success();
}

} // namespace tallowmere::utils
