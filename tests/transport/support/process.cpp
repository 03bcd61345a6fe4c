/*
 * Runs a child process on two pipes, collects its output without blocking and reaps it by pid.
 * child_t owns the pid and both descriptors, and -1 marks each as released, so kill() can be
 * repeated. run_command polls such a child until it exits or 30 seconds pass.
 */
#include "transport/support/process.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace transport_test {

child_t::child_t(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // The child must not keep the parent's ends. Holding the write end of its own input, it would
  // never see end of file there.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  auto rc = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  in_fd = in[1];
  out_fd = out[0];
  if (rc != 0)
    throw std::runtime_error("cannot start " + args[0]);
  pid = child;
  fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);
}

child_t::~child_t() { kill(); }

const std::string& child_t::output() {
  char chunk[4096];
  while (out_fd >= 0) {
    // Zero is end of file and a negative result includes "nothing there yet"; both end this round.
    auto n = read(out_fd, chunk, sizeof(chunk));
    if (n <= 0)
      break;
    collected.append(chunk, static_cast<std::size_t>(n));
  }
  return collected;
}

void child_t::write(const std::string& text) {
  if (in_fd >= 0 && ::write(in_fd, text.data(), text.size()) < 0)
    throw std::runtime_error("write to child");
}

void child_t::kill() {
  // The guard matters because signalling pid -1 would reach every process the user may signal. The
  // wait afterwards leaves no zombie.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  for (int* fd : {&in_fd, &out_fd})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

temp_dir_t::temp_dir_t() {
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "tallowmere-transport-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp");
  path = pattern;
}

temp_dir_t::~temp_dir_t() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool run_command(const std::vector<std::string>& args) {
  child_t child{args};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    auto done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) {
      // The child is already reaped, so its pid may be reused and the destructor must not signal
      // it.
      child.pid = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Draining keeps the child from blocking on a full pipe.
    child.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  return acceptor.local_endpoint().port();
}

} // namespace transport_test
