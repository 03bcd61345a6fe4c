#include "utils/platform.h"

#include "utils/error_code.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tallowmere::utils {

namespace {
constexpr const char* product_dir = "tallowmere";

// Only lock-free atomics may be touched from a signal handler.
static_assert(std::atomic_bool::is_always_lock_free);
static_assert(std::atomic<std::atomic_bool*>::is_always_lock_free);

std::atomic<std::atomic_bool*> shutdown_target{nullptr};

extern "C" void on_shutdown_signal(int) {
  if (auto* flag = shutdown_target.load(std::memory_order_relaxed))
    flag->exchange(true);
}
} // namespace

outcome::result<boost::filesystem::path> get_home_dir() {
  // An empty variable counts as unset (as the XDG base directory rules say): taking it as set
  // would put the configuration and the private key in whatever directory the daemon runs from.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg)
    return boost::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home)
    return boost::filesystem::path(home) / ".config";
  return error_code_t::cant_determine_config_dir;
}

outcome::result<boost::filesystem::path> get_default_config_dir() {
  BOOST_OUTCOME_TRY(auto home, get_home_dir());
  return home / product_dir;
}

std::string expand_home(const std::string& path, const outcome::result<boost::filesystem::path>& home) {
  if (!home || path.size() < 2 || path[0] != '~' || path[1] != '/')
    return path;
  auto joined = (home.value() / path.substr(2)).generic_string();
  // The POSIX generic form keeps backslashes; configuration files written elsewhere use them.
  std::replace(joined.begin(), joined.end(), '\\', '/');
  return joined;
}

void platform_startup() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) {
    int code = errno;
    throw std::runtime_error("ignoring SIGPIPE failed with error: " + std::to_string(code));
  }
}

void platform_shutdown() noexcept {}

bool install_shutdown_handler(std::atomic_bool& flag) noexcept {
  // Stored before the handlers exist, so no signal sees it unset.
  shutdown_target.store(&flag);
  struct sigaction action {};
  action.sa_handler = on_shutdown_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // Either signal arriving while the handler runs for the other waits for it.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

} // namespace tallowmere::utils
