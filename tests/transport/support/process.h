#pragma once
// A child process (the openssl command-line tool as an independent peer) with its standard
// input and merged output on pipes. Killed by its own pid when the holder goes.

#include <string>
#include <vector>

namespace transport_test {

struct child_t {
  explicit child_t(const std::vector<std::string>& args);
  ~child_t();
  child_t(const child_t&) = delete;
  child_t& operator=(const child_t&) = delete;

  /// Collects what the child wrote so far (never blocks) and returns all of it.
  const std::string& output();
  bool printed(const std::string& text) { return output().find(text) != std::string::npos; }
  void write(const std::string& text);
  void kill();

  int pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  std::string collected;
};

/// A fresh temporary directory, removed with everything in it when the holder goes.
struct temp_dir_t {
  temp_dir_t();
  ~temp_dir_t();
  std::string path;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

/// Runs a command to its end (with a deadline); true when it exited with 0.
bool run_command(const std::vector<std::string>& args);

/// A loopback port that was free a moment ago.
unsigned short free_port();

} // namespace transport_test
