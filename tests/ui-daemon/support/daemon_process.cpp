/*
 * Starts the daemon binary with fork and exec under a test's own home directory, then follows it
 * through a log file and waitpid. The constructor prepares arguments, environment and log before
 * the fork; the child enters the requested namespaces and execs. wait_for and wait both poll with
 * WNOHANG and store the end in exit_; once that is set the pid has been reaped, so signal and the
 * destructor leave it alone. The free functions build on this: some drive a process_t to its end,
 * others write the configuration and files a daemon reads, and stored_files looks into its
 * database.
 */
#include "ui-daemon/support/daemon_process.h"

#include "config/file.h"
#include "db/structs.pb.h"
#include "db/transaction.h"
#include "db/utils.h"
#include "utils/log.h"
#include "utils/tls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tallowmere::test::daemon {

namespace stdfs = std::filesystem;

stdfs::path binary() { return stdfs::path(TALLOWMERE_BINARY_DIR) / "src" / "ui-daemon" / "tallowmere"; }

namespace {

// Between fork and exec only system calls: the parent may have other threads.
[[noreturn]] void child_fail(const char* what) {
  // Saved first, because the writes below may change errno.
  auto code = errno;
  ::write(2, what, std::strlen(what));
  ::write(2, ": ", 2);
  auto* text = std::strerror(code);
  ::write(2, text, std::strlen(text));
  ::write(2, "\n", 1);
  ::_exit(127);
}

// A new network namespace starts with its loopback interface down, so without this step the child
// could not even reach 127.0.0.1.
void loopback_up() {
  // The socket carries no traffic; it is just a descriptor for the interface ioctls.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    child_fail("socket for the loopback interface");
  // Zeroed, and the copy below stops one byte short of IFNAMSIZ, so the name stays terminated.
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
    child_fail("reading the loopback flags");
  // The flags are read first and written back with one bit added, so the others keep their values.
  request.ifr_flags |= IFF_UP;
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
    child_fail("bringing the loopback up");
  ::close(fd);
}

} // namespace

process_t::process_t(options_t options) {
  // The pid and the clock reading give each daemon its own log, even when one test starts several
  // in the same home.
  output_ = options.home / ("daemon-" + std::to_string(::getpid()) + "-" +
                            std::to_string(steady_t::now().time_since_epoch().count()) + ".log");
  auto path = binary().string();
  std::vector<std::string> args{path};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env;
  // The test's environment is passed on except for the two variables replaced below. Dropping the
  // old entries matters: with duplicates, which one the child sees would depend on how it looks
  // them up.
  for (char** e = environ; *e; ++e) {
    std::string_view entry{*e};
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME="))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + options.home.string());
  env.push_back("XDG_CONFIG_HOME=" + (options.home / ".config").string());
  // These hold pointers into the strings of args and env, so neither vector may change from here
  // until the exec. Both arrays must end in a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  // Converted before the fork because building a string may allocate, and the child must not. An
  // empty string means no read-only directory.
  std::string read_only = options.read_only_dir ? options.read_only_dir->string() : std::string();

  // Close-on-exec affects just this descriptor: the copies made by dup2 on 1 and 2 lack the flag
  // and survive the exec.
  int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // Returning here leaves pid_ at -1, so the destructor has nothing to kill.
    ADD_FAILURE() << "cannot create " << output_ << ": " << std::strerror(errno);
    return;
  }
  // Taken before the fork, so a start-up time measured from it includes the fork and the exec.
  started_ = steady_t::now();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Output is already redirected at this point, so a child_fail message from any step below
    // lands in the log file. When both network options are given, own_network wins.
    if (options.own_network) {
      if (::unshare(CLONE_NEWNET) != 0)
        child_fail("a network namespace for the daemon (needs root)");
      loopback_up();
    } else if (options.netns_fd >= 0 && ::setns(options.netns_fd, CLONE_NEWNET) != 0) {
      child_fail("joining the test's network namespace (needs root)");
    }
    if (!read_only.empty()) {
      // The mount below then happens in the child's own namespace. Changing the propagation to
      // private must come before it, or a shared root would pass the tmpfs on to the host.
      if (::unshare(CLONE_NEWNS) != 0)
        child_fail("a mount namespace for the daemon (needs root)");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fail("making the mounts private");
      if (::mount("tallowmere-ro", read_only.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
        child_fail("mounting a read-only tmpfs");
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails; the test then sees exit status 127 and the reason in the
    // output.
    child_fail("execve");
  }
  ::close(out);
  if (pid_ < 0)
    ADD_FAILURE() << "fork: " << std::strerror(errno);
}

process_t::~process_t() {
  // A stored exit means the pid was reaped and the system may have given it to another process, so
  // it must not be signalled. Otherwise the blocking waitpid after the kill keeps a zombie from
  // being left behind.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// text_ mirrors the file from its start, so its size is the offset to continue from. The last read
// usually comes up short and sets the fail bit; gcount still lets that part be appended, and the
// next read yields nothing and ends the loop.
void process_t::refresh() const {
  std::ifstream in(output_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(text_.size()));
  char buffer[65536];
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0)
    text_.append(buffer, static_cast<std::size_t>(in.gcount()));
}

std::string process_t::output() const {
  refresh();
  return text_;
}

bool process_t::wait_for(const std::string& text, std::chrono::milliseconds deadline, std::size_t times) {
  auto end = steady_t::now() + deadline;
  // The search position moves past each match and is kept between polls. Matches therefore count
  // once and do not overlap, and a text that was half written at one poll is still found at the
  // next.
  std::size_t found = 0, from = 0;
  for (;;) {
    refresh();
    for (auto at = text_.find(text, from); at != std::string::npos; at = text_.find(text, from)) {
      ++found;
      from = at + text.size();
    }
    if (found >= times)
      return true;
    // Tested after the search, so text that arrived just before the end or the deadline still
    // counts.
    if (exit_ || steady_t::now() >= end)
      return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_ = exit_t{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                     WIFSIGNALED(status) ? WTERMSIG(status) : 0, steady_t::now()};
      continue; // one more look at what it wrote last
    }
    std::this_thread::sleep_for(10ms);
  }
}

steady_t::time_point process_t::signal(int sig) {
  // Read before the kill, so a duration measured from it covers the delivery too.
  auto at = steady_t::now();
  if (pid_ > 0 && !exit_)
    ::kill(pid_, sig);
  return at;
}

std::optional<exit_t> process_t::wait(std::chrono::milliseconds deadline) {
  // The child can be reaped once only; a later call gets the stored result, also when wait_for was
  // the one that saw the end.
  if (exit_)
    return exit_;
  auto end = steady_t::now() + deadline;
  while (pid_ > 0) {
    int status = 0;
    auto r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_ = exit_t{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                     WIFSIGNALED(status) ? WTERMSIG(status) : 0, steady_t::now()};
      return exit_;
    }
    // A waitpid error leaves the loop at once, since further polling could not bring a result.
    if (r < 0 || steady_t::now() >= end)
      break;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "the daemon did not end within " << deadline.count() << " ms; output:\n" << output();
  return std::nullopt; // the destructor kills it
}

// Skips the six characters of the label; atol then passes over the blanks and stops at the unit.
// If the file cannot be opened or has no such line, the value stays 0.
std::pair<long, long> process_t::memory_kib() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  long peak = 0, now = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:"))
      peak = std::atol(line.c_str() + 6);
    else if (line.starts_with("VmRSS:"))
      now = std::atol(line.c_str() + 6);
  }
  return {peak, now};
}

std::optional<steady_t::duration> stop_normally(process_t& daemon, int sig) {
  auto sent = daemon.signal(sig);
  // Output is read after the wait, when the daemon has finished writing, so the count of "normal
  // exit" lines is final.
  auto ended = daemon.wait();
  if (!ended)
    return std::nullopt;
  auto output = daemon.output();
  EXPECT_TRUE(ended->exited && ended->status == 0) << output;
  EXPECT_EQ(count_lines(output, "normal exit"), 1u) << output;
  return ended->at - sent;
}

run_t run(options_t options, std::chrono::milliseconds deadline) {
  process_t process(std::move(options));
  auto exit = process.wait(deadline);
  return {exit, process.output()};
}

std::size_t count_lines(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  std::istringstream in(text);
  // A line holding the text twice counts once.
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos)
      ++count;
  return count;
}

config::main_t quiet_config(const stdfs::path& dir, std::uint32_t hasher_threads) {
  stdfs::create_directories(dir);
  auto cfg = config::generate_config(dir / "tallowmere.toml");
  EXPECT_TRUE(cfg) << cfg.error().message();
  auto value = cfg.value();
  value.config_path = dir.string();
  value.device_name = "daemon-test";
  value.hasher_threads = hasher_threads;
  value.local_discovery_config.enabled = false;
  value.upnp_config.enabled = false;
  value.global_discovery_config.enabled = false;
  value.relay_config.enabled = false;
  value.dialer_config.enabled = false;
  // 1073741824, the same limit stored_files passes when it opens the database.
  value.db_config.upper_limit = std::int64_t{1} << 30;
  // Debug lines of the scanner and the governor only.
  auto debug = utils::get_log_level("debug"), info = utils::get_log_level("info");
  for (auto& entry : value.log_configs)
    if (entry.name == "default")
      entry.level = debug;
  // Raising the default level to debug would make these loggers verbose as well, so they get
  // entries of their own at info.
  for (auto* name : {"net", "fs", "hasher", "model"})
    value.log_configs.push_back({name, info, {}});
  value.log_configs.push_back({"scan::actor", debug, {}});
  value.log_configs.push_back({"daemon", debug, {}});
  return value;
}

void write_config(const config::main_t& cfg) {
  auto dir = stdfs::path(cfg.config_path.string());
  auto saved = config::save_config(cfg, dir / "tallowmere.toml");
  ASSERT_TRUE(saved) << saved.error().message();
  auto pair = utils::generate_pair("syncthing");
  ASSERT_TRUE(pair) << pair.error().message();
  // The key pair goes to the paths of the global discovery section, even where that discovery is
  // disabled. A failed assertion above returns early, and then no pair is stored.
  auto& gd = cfg.global_discovery_config;
  auto stored = pair.value().save(gd.cert_file.c_str(), gd.key_file.c_str());
  ASSERT_TRUE(stored) << stored.error().message();
}

void make_files(const stdfs::path& dir, std::size_t count) {
  // Seeded with the count, so two calls with the same count write the same sizes and bytes.
  std::mt19937_64 random(count);
  std::uniform_int_distribution<std::size_t> size(1024, 4096);
  std::string data;
  for (std::size_t i = 0; i < count; ++i) {
    // File 1234 becomes d1/f1234; each folder is created when its first file, a multiple of 1000,
    // comes up.
    auto sub = dir / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0)
      stdfs::create_directories(sub);
    data.resize(size(random));
    for (auto& c : data)
      c = static_cast<char>(random());
    std::ofstream(sub / ("f" + std::to_string(i)), std::ios::binary) << data;
  }
}

// The two early returns leave *blocks untouched; past them it is set, to 0 when the block records
// cannot be loaded.
std::vector<std::string> stored_files(const stdfs::path& config_dir, std::size_t* blocks) {
  std::vector<std::string> names;
  auto env = test::open_store(config_dir / "mbdx-db", std::int64_t{1} << 30);
  auto txn = db::begin_transaction(db::transaction_type_t::RO, env.get());
  if (!txn) {
    ADD_FAILURE() << txn.error().message();
    return names;
  }
  auto files = db::load_prefix(db::key_prefix_t::file_info, txn.value());
  if (!files) {
    ADD_FAILURE() << files.error().message();
    return names;
  }
  for (auto& record : files.value()) {
    db::FileInfo file;
    EXPECT_TRUE(file.ParseFromArray(record.value.data(), static_cast<int>(record.value.size())));
    names.push_back(file.name());
  }
  if (blocks) {
    auto stored = db::load_prefix(db::key_prefix_t::block_info, txn.value());
    EXPECT_TRUE(stored);
    *blocks = stored ? stored.value().size() : 0;
  }
  return names;
}

} // namespace tallowmere::test::daemon
