#pragma once

/// One configured logger: a [[log]] entry of the configuration file.

#include <cstdint>
#include <string>
#include <vector>

namespace tallowmere::config {

struct log_config_t {
  /// Logger name; "default" describes the default logger.
  std::string name;
  /// Level number: 0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 crit, 6 off.
  std::int32_t level = 0;
  /// Sink texts: "stdout", "stderr" or "file:" followed by a path.
  std::vector<std::string> sinks;
};

using log_configs_t = std::vector<log_config_t>;

} // namespace tallowmere::config
