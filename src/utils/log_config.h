#pragma once

/// One logger as the logging set-up takes it: a name, a level and its sinks. The configuration
/// reads these from its [[log]] entries (`config::log_config_t` names this type).

#include <cstdint>
#include <string>
#include <vector>

namespace tallowmere::utils {

struct log_config_t {
  /// Logger name; "default" describes the default logger.
  std::string name;
  /// Level number: 0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 crit, 6 off.
  std::int32_t level = 0;
  /// Sink texts: "stdout", "stderr" or "file:" followed by a path.
  std::vector<std::string> sinks;
};

using log_configs_t = std::vector<log_config_t>;

} // namespace tallowmere::utils
