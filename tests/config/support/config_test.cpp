/*
 * Keeps configuration tests away from the user's own settings and gives them two ways to check a
 * result. The fixture points XDG_CONFIG_HOME at a scratch directory through a guard that puts the
 * old value back. Results are compared member by member in C++, or handed to a Python script in a
 * child process. The environment belongs to the whole process, so guards must not overlap between
 * threads.
 */
#include "config/support/config_test.h"

#include <boost/filesystem/operations.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace tallowmere::test {

namespace bfs = boost::filesystem;

env_guard_t::env_guard_t(const char* name, std::optional<std::string> value) : name_{name} {
  // Copied before the change below, which may invalidate the pointer from getenv. An unset
  // variable leaves `saved_` empty, so the destructor unsets it again instead of leaving it empty.
  if (const char* old = std::getenv(name))
    saved_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

env_guard_t::~env_guard_t() {
  if (saved_)
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void ConfigDirTest::SetUp() {
  root_ = bfs::temp_directory_path() / bfs::unique_path("tallowmere-config-%%%%-%%%%");
  bfs::create_directories(root_);
  xdg_.emplace("XDG_CONFIG_HOME", root_.string());
}

void ConfigDirTest::TearDown() {
  xdg_.reset();
  boost::system::error_code ec;
  // Gives the owner access again in case a test took it away, since removal needs it. Errors go to
  // `ec`, so cleanup cannot throw.
  bfs::permissions(root_, bfs::owner_all | bfs::add_perms, ec);
  bfs::remove_all(root_, ec);
}

void expect_same(const config::main_t& a, const config::main_t& b) {
#define SAME(member) EXPECT_EQ(a.member, b.member) << #member
  SAME(config_path);
  SAME(default_location);
  SAME(timeout);
  SAME(device_name);
  SAME(hasher_threads);
  // Stops before the loop could index past the shorter list; it leaves this function only, not the
  // calling test.
  ASSERT_EQ(a.log_configs.size(), b.log_configs.size());
  for (std::size_t i = 0; i < a.log_configs.size(); ++i) {
    SCOPED_TRACE(i);
    SAME(log_configs[i].name);
    SAME(log_configs[i].level);
    SAME(log_configs[i].sinks);
  }
  SAME(local_discovery_config.enabled);
  SAME(local_discovery_config.port);
  SAME(local_discovery_config.frequency);
  SAME(global_discovery_config.enabled);
  // The URL is compared by its parts because the type defines no equality.
  SAME(global_discovery_config.announce_url.full);
  SAME(global_discovery_config.announce_url.proto);
  SAME(global_discovery_config.announce_url.host);
  SAME(global_discovery_config.announce_url.port);
  SAME(global_discovery_config.announce_url.path);
  SAME(global_discovery_config.device_id);
  SAME(global_discovery_config.cert_file);
  SAME(global_discovery_config.key_file);
  SAME(global_discovery_config.rx_buff_size);
  SAME(global_discovery_config.timeout);
  SAME(upnp_config.enabled);
  SAME(upnp_config.max_wait);
  SAME(upnp_config.external_port);
  SAME(upnp_config.rx_buff_size);
  SAME(upnp_config.debug);
  SAME(relay_config.enabled);
  SAME(relay_config.discovery_url);
  SAME(relay_config.rx_buff_size);
  SAME(bep_config.rx_buff_size);
  SAME(bep_config.tx_buff_limit);
  SAME(bep_config.connect_timeout);
  SAME(bep_config.request_timeout);
  SAME(bep_config.tx_timeout);
  SAME(bep_config.rx_timeout);
  SAME(bep_config.blocks_max_requested);
  SAME(bep_config.blocks_simultaneous_write);
  SAME(dialer_config.enabled);
  SAME(dialer_config.redial_timeout);
  SAME(fs_config.temporally_timeout);
  SAME(fs_config.mru_size);
  SAME(db_config.upper_limit);
  SAME(db_config.uncommitted_threshold);
#undef SAME
}

int run_python(const std::string& script, const std::string& arg, std::string& output) {
  auto file = bfs::temp_directory_path() / bfs::unique_path("tallowmere-check-%%%%-%%%%.py");
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before python3 starts.
  std::ofstream{file.string()} << script;
  auto command = "python3 '" + file.string() + "' '" + arg + "' 2>&1";
  output.clear();
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 512> buffer;
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
      output.append(buffer.data(), n);
    status = ::pclose(pipe);
  }
  bfs::remove(file);
  // A failed popen leaves -1, which does not decode as a normal exit, so it gives -1 just as a
  // child ended by a signal does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace tallowmere::test
