#pragma once

/// One configured logger: a [[log]] entry of the configuration file, in the form the logging
/// set-up (utils/log.h) takes.

#include "utils/log_config.h"

namespace tallowmere::config {

using log_config_t = utils::log_config_t;
using log_configs_t = utils::log_configs_t;

} // namespace tallowmere::config
