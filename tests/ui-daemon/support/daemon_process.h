#pragma once
// The real `tallowmere` binary run as a child process: its output (stdout and stderr) goes to
// a file the test reads while it runs, signals are sent to it, and its exit is awaited with a
// deadline (a daemon that misses it is killed and the wait fails). Optionally the child gets a
// network namespace of its own (loopback only, so the default configuration's broadcasts,
// multicasts and lookups never leave it) or a read-only directory (a tmpfs in a mount namespace
// of its own). HOME and XDG_CONFIG_HOME point into the test's directory (a `test::temp_dir_t`).

#include "config/main.h"
#include "db/support/store.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tallowmere::test::daemon {

using namespace std::chrono_literals;
using steady_t = std::chrono::steady_clock;

/// The daemon binary of this build.
std::filesystem::path binary();

struct options_t {
  std::vector<std::string> args;
  /// Where HOME and XDG_CONFIG_HOME point, and where the output file goes.
  std::filesystem::path home;
  /// A network namespace of its own with only loopback (up).
  bool own_network = false;
  /// Or this one (an open descriptor of a namespace the test made), when not negative.
  int netns_fd = -1;
  /// Mounted as an empty read-only tmpfs in a mount namespace of the child's own.
  std::optional<std::filesystem::path> read_only_dir;
};

/// How a child ended.
struct exit_t {
  bool exited = false; ///< by exit, with `status`; else by the signal `signal`
  int status = -1;
  int signal = 0;
  steady_t::time_point at;
};

class process_t {
public:
  /// Starts the binary; a start that fails fails the current test.
  explicit process_t(options_t options);
  /// A child still running is killed.
  ~process_t();
  process_t(const process_t&) = delete;
  process_t& operator=(const process_t&) = delete;

  /// Everything written so far.
  [[nodiscard]] std::string output() const;
  /// Waits until the output holds `text` `times` times; false when the deadline passed or the
  /// child ended first.
  bool wait_for(const std::string& text, std::chrono::milliseconds deadline = 120s, std::size_t times = 1);
  /// Sends a signal; the time it was sent.
  steady_t::time_point signal(int sig);
  /// Waits for the end; on the deadline the child is killed and nothing is returned.
  std::optional<exit_t> wait(std::chrono::milliseconds deadline = 120s);

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] steady_t::time_point started() const noexcept { return started_; }
  /// The peak resident set size (VmHWM) and the current one (VmRSS) in KiB; 0 when unknown.
  [[nodiscard]] std::pair<long, long> memory_kib() const;

private:
  /// Appends what was written since the last call to `text_`.
  void refresh() const;

  std::filesystem::path output_;
  mutable std::string text_;
  pid_t pid_ = -1;
  steady_t::time_point started_;
  std::optional<exit_t> exit_;
};

/// Sends `sig` and waits for the end, which must be status 0 with one "normal exit" line (a
/// failed expectation otherwise); the time from the signal to the end, when it ended.
std::optional<steady_t::duration> stop_normally(process_t& daemon, int sig);

/// Runs the binary to its end (deadline as for `wait`).
struct run_t {
  std::optional<exit_t> exit;
  std::string output;
};
run_t run(options_t options, std::chrono::milliseconds deadline = 120s);

/// Lines of `text` that hold `what`.
std::size_t count_lines(const std::string& text, const std::string& what);

/// A configuration for the directory `dir` that reaches nothing beyond the machine: discovery,
/// relays, UPnP and the dialer off, the acceptor on loopback through the cluster's defaults.
/// The scanner and the governor log at debug level, so the tests can follow them (give the
/// daemon "--log_level debug": no logger is more verbose than the command line's level).
config::main_t quiet_config(const std::filesystem::path& dir, std::uint32_t hasher_threads = 2);

/// Saves `cfg` as "tallowmere.toml" in its directory together with a new certificate and key at
/// its paths, as a first start would have; fails the current test on error.
void write_config(const config::main_t& cfg);

/// `count` files of 1..4 KiB of random bytes, in subfolders of 1000.
void make_files(const std::filesystem::path& dir, std::size_t count);

/// The names of the stored local files of the folder, one entry per record (so duplicates show).
std::vector<std::string> stored_files(const std::filesystem::path& config_dir, std::size_t* blocks = nullptr);

} // namespace tallowmere::test::daemon
