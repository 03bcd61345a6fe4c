#pragma once

/// The configuration file "tallowmere.toml": reading with validation, writing, and the checked
/// save of a generated configuration.
///
/// Reading stops at the first missing or unusable key with a one-line text naming it, such as
/// "bep/rx_timeout is incorrect or missing"; that text is shown to the user as it stands.
/// Every key is required except main/device_name (the host name is used) and the [[log]]
/// entries. Unknown keys and tables are ignored. Values the daemon cannot run with are refused
/// with the same text: more than `max_hasher_threads` hashing threads, a local discovery
/// frequency of 0, a BEP receive buffer below `min_bep_rx_buff_size`, a device name longer than
/// `max_device_name_size`, a negative database limit.

#include "config/main.h"

#include <boost/outcome/result.hpp>

#include <iosfwd>
#include <string>

namespace tallowmere::config {

/// A configuration, or the text saying why it cannot be read.
using config_result_t =
    boost::outcome_v2::result<main_t, std::string, boost::outcome_v2::policy::throw_bad_result_access<std::string, void>>;

/// Reads the document from `in`; `config_dir` (the directory holding the file) becomes
/// `main_t::config_path`. A leading "~/" in the certificate and key paths is expanded.
config_result_t get_config(std::istream& in, const boost::filesystem::path& config_dir);

/// Writes `config` as a TOML document to `out` and flushes it; a stream that is or becomes
/// bad is an error, so a failed write is never taken for a saved file.
utils::outcome::result<void> serialize(const main_t& config, std::ostream& out);

/// Saves `config` as the file `path`: written beside it under a temporary name, flushed,
/// closed and checked, then renamed over `path`. On failure no partial file is left behind
/// and the error says why (such as a read-only directory or a full disk).
utils::outcome::result<void> save_config(const main_t& config, const boost::filesystem::path& path);

} // namespace tallowmere::config
