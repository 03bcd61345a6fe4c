/*
 * Supplies the default configuration for a first start, along with the host name lookup that the
 * reader also uses. generate_config makes the directory if needed, picks certificate and key paths
 * to match it, and fills every section with fixed values. Failing to create the directory or to
 * find the default one ends it with an error, while a failed host name lookup does not.
 */
#include "config/main.h"

#include "utils/error_code.h"
#include "utils/log.h"
#include "utils/platform.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowmere::config {

const std::string home_config_dir = "~/tallowmere";

namespace {

namespace bfs = boost::filesystem;

// The project's own public endpoints; all three stay settings.
constexpr const char* default_announce_url = "https://discovery.tallowmere.net/";
constexpr const char* default_relay_url = "https://relays.tallowmere.net/endpoint";
// Device id text of the discovery server's certificate (base32 SHA-256 with Luhn check
// characters; this one is the digest of the text "discovery.tallowmere.net" and must be
// replaced together with the server's certificate).
constexpr const char* default_discovery_device_id =
    "5OVKYJC-4FENIMD-MLZD7LT-BEZLWK4-2YZFHTT-JB2GCGZ-XMTPYLM-3WLRPAU";

template <typename... Args> void log_line(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
  if (auto logger = utils::get_logger(""))
    logger->log(level, format, std::forward<Args>(args)...);
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement that itself contains the searched
  // text is not replaced again. The searched text must not be empty: it would match at every
  // position and the loop would not end.
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

// The directory will hold the private key and the database: only its owner may enter it.
boost::system::error_code create_private_directory(const bfs::path& dir) {
  boost::system::error_code ec;
  auto parent = dir.parent_path();
  if (!parent.empty()) {
    bfs::create_directories(parent, ec);
    if (ec)
      return ec;
  }
  // mkdir sets the mode at creation, so there is no moment with wider permissions;
  // create_directories above takes no mode. EEXIST is accepted when a directory is there, as
  // another process may have made it since the caller looked.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int code = errno;
    if (code != EEXIST || !bfs::is_directory(dir, ec))
      return {code, boost::system::system_category()};
  }
  return {};
}

} // namespace

utils::outcome::result<std::string> get_host_name() {
  char buffer[1024];
  if (::gethostname(buffer, sizeof(buffer)) != 0)
    return boost::system::error_code{errno, boost::system::system_category()};
  buffer[sizeof(buffer) - 1] = '\0'; // a cut name need not be terminated
  return std::string{buffer};
}

utils::outcome::result<main_t> generate_config(const boost::filesystem::path& config_file) {
  auto dir = config_file.parent_path();
  if (dir.empty())
    dir = ".";
  boost::system::error_code ec;
  auto status = bfs::status(dir, ec);
  if (status.type() == bfs::status_error || status.type() == bfs::file_not_found) {
    log_line(spdlog::level::info, "creating directory {}", dir.string());
    if (auto failure = create_private_directory(dir)) {
      log_line(spdlog::level::err, "cannot create dirs: {}", failure.message());
      return failure;
    }
  }

  auto cert_file = home_config_dir + "/cert.pem";
  auto key_file = home_config_dir + "/key.pem";

  auto default_dir = utils::get_default_config_dir();
  if (!default_dir) {
    log_line(spdlog::level::warn, "cannot get config dir: {}", default_dir.error().message());
    return default_dir.error();
  }
  // With the default directory the paths keep their "~/" form. For /etc/tm they become
  // /etc/tm/cert.pem and /etc/tm/key.pem.
  if (dir != default_dir.value()) {
    replace_all(cert_file, home_config_dir, dir.string());
    replace_all(key_file, home_config_dir, dir.string());
  }

  auto host_name = get_host_name();

  main_t cfg;
  cfg.config_path = config_file;
  cfg.default_location = default_dir.value() / "shared_data";
  cfg.timeout = 5000;
  // Unlike get_config, which fails when it needs the host name and cannot get it, this falls back
  // to a fixed one.
  cfg.device_name = host_name ? host_name.value() : std::string{"localhost"};
  cfg.hasher_threads = 3;
  cfg.log_configs.push_back(log_config_t{"default", utils::get_log_level("info"), {"stdout"}});
  // The braced lists fill the structs by position, so reordering fields in config/main.h would
  // silently shift values. Here 21027 is the port and 30000 the frequency, that is 30 seconds.
  cfg.local_discovery_config = {true, 21027, 30000};
  cfg.global_discovery_config = {true,      *utils::parse(default_announce_url),
                                 default_discovery_device_id,
                                 cert_file, key_file,
                                 32768,     3000};
  cfg.upnp_config = {true, 1, 22001, 65536, false};
  cfg.relay_config = {true, default_relay_url, 1048576};
  cfg.bep_config = {16777216, 8388608, 5000, 60000, 90000, 300000, 16, 32};
  cfg.dialer_config = {true, 300000};
  cfg.fs_config = {86400000, 128};
  // The limit is 16 GiB (16 * 2^30 bytes), too large for a 32-bit integer.
  cfg.db_config = {17179869184LL, 150};
  return cfg;
}

} // namespace tallowmere::config
