#pragma once

/// The whole configuration of the daemon as one plain value.
///
/// Produced by reading "tallowmere.toml" (config/file.h) or, on first start, by
/// `generate_config`. The program entry keeps one copy and hands copies (or the sections that
/// concern them) to the components before their threads start; nothing changes a value after it
/// has been read, so no locking is involved.

#include "config/log.h"
#include "utils/outcome.h"
#include "utils/uri.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tallowmere::config {

/// Home-relative directory of the default certificate and key files; "~/" is expanded when the
/// configuration is read.
extern const std::string home_config_dir;

// Bounds of values the daemon cannot run with; the reader refuses values beyond them.
/// More hashing threads than any machine has cores (0 is allowed: hashing is then refused).
inline constexpr std::uint32_t max_hasher_threads = 1024;
/// The longest device name a Hello carries: the Hello's 16-bit length also holds the client
/// name and version with their field tags and lengths.
inline constexpr std::size_t max_device_name_size = 65511;
/// The smallest BEP receive buffer: a frame's part before its body (header length, a header of
/// type and compression, body length) must fit.
inline constexpr std::uint32_t min_bep_rx_buff_size = 10;

struct local_discovery_config_t {
  bool enabled = false;
  std::uint16_t port = 0;      ///< UDP port
  std::uint32_t frequency = 0; ///< milliseconds between announcements
};

struct upnp_config_t {
  bool enabled = false;
  std::uint32_t max_wait = 0;      ///< seconds: the MX value of the SSDP search
  std::uint16_t external_port = 0; ///< port to be mapped on the gateway
  std::uint32_t rx_buff_size = 0;  ///< bytes
  bool debug = false;              ///< log the gateway's raw XML replies
};

struct global_discovery_config_t {
  bool enabled = false;
  utils::URI announce_url; ///< announce and lookup endpoint of the discovery server
  std::string device_id;   ///< device id text the server's TLS certificate must have
  std::string cert_file;   ///< this device's PEM certificate
  std::string key_file;    ///< this device's PEM private key
  std::uint32_t rx_buff_size = 0; ///< bytes
  std::uint32_t timeout = 0;      ///< milliseconds: request time-out
};

struct bep_config_t {
  std::uint32_t rx_buff_size = 0;    ///< bytes
  std::uint32_t tx_buff_limit = 0;   ///< bytes
  std::uint32_t connect_timeout = 0; ///< milliseconds
  std::uint32_t request_timeout = 0; ///< milliseconds
  std::uint32_t tx_timeout = 0;      ///< milliseconds
  std::uint32_t rx_timeout = 0;      ///< milliseconds
  std::uint32_t blocks_max_requested = 0;
  std::uint32_t blocks_simultaneous_write = 0;
};

struct dialer_config_t {
  bool enabled = false;
  std::uint32_t redial_timeout = 0; ///< milliseconds between attempts to reach an offline peer
};

struct fs_config_t {
  /// Seconds: a temporary download file not written for longer is discarded by the scan.
  std::uint32_t temporally_timeout = 0;
  std::uint32_t mru_size = 0; ///< capacity of the file actor's cache of open files
};

struct db_config_t {
  std::int64_t upper_limit = 0;            ///< bytes: upper size limit of the database
  std::uint32_t uncommitted_threshold = 0; ///< changes collected before a commit
};

struct relay_config_t {
  bool enabled = false;
  std::string discovery_url; ///< URL of the public relay pool list, parsed by its consumer
  std::uint32_t rx_buff_size = 0; ///< bytes
};

struct main_t {
  /// The directory the reader was given (the database lives there); `generate_config` stores
  /// the file path it was given. Not written to the file.
  boost::filesystem::path config_path;
  boost::filesystem::path default_location; ///< default location of shared folders' data
  local_discovery_config_t local_discovery_config;
  log_configs_t log_configs; ///< in file order
  upnp_config_t upnp_config;
  global_discovery_config_t global_discovery_config;
  bep_config_t bep_config;
  dialer_config_t dialer_config;
  fs_config_t fs_config;
  db_config_t db_config;
  relay_config_t relay_config;
  std::uint32_t timeout = 0; ///< milliseconds: time-out of the root supervisors
  std::string device_name;   ///< announced to peers
  std::uint32_t hasher_threads = 0;
};

/// The machine's host name.
utils::outcome::result<std::string> get_host_name();

/// The default configuration for the file `config_file` ("tallowmere.toml" in the configuration
/// directory). Creates that directory (mode 0700: it will hold the private key and the
/// database) with its missing parents when it does not exist; does not write the file.
utils::outcome::result<main_t> generate_config(const boost::filesystem::path& config_file);

} // namespace tallowmere::config
