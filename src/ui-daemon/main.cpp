// The daemon program `tallowmere`: reads its command line, finds or creates its configuration
// directory (on a first start the configuration, then the device's certificate and key), runs
// the network loop on the main thread with one fs thread and the hashing threads beside it, and
// ends with an exit status:
//   0  normal end ("normal exit"): SIGINT or SIGTERM, or the governor's inactivity exit;
//   1  --help, any start-up failure, an exception ("unknown exception"), or a thread's root
//      supervisor that ended because of an error;
//  -1  the signal handlers cannot be installed.
// A fatal error of the actor runtime ends the process at once with status 1.
//
// Threads: everything is built on the main thread before a worker thread starts; afterwards the
// only datum shared with the workers is `shutdown_flag`, set (never cleared) by the signal
// handler, by every worker thread when its loop returns, and by main when the network loop has
// returned. The network coordinator polls it.

#include "config/file.h"
#include "config/main.h"
#include "fs/fs_supervisor.h"
#include "hasher/hasher_supervisor.h"
#include "net/net_supervisor.h"
#include "ui-daemon/command.h"
#include "ui-daemon/governor_actor.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/tls.h"

#include "trellis/asio/supervisor_asio.h"
#include "trellis/thread/system_context_thread.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>
#include <google/protobuf/stubs/common.h>
#include <lz4.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

// No busy polling for replies from other threads. The threads run pipelines (block reads, hash
// checks, writes) in which a spinning worker takes a core from the network thread, and the
// network thread's own spin keeps its strand from the sockets.
constexpr trellis::duration_t reply_poll{0};

using namespace tallowmere;
namespace bfs = boost::filesystem;
namespace po = boost::program_options;

constexpr const char* program_name = "tallowmere";
constexpr const char* program_version = "v0.3.0";
constexpr const char* config_file_name = "tallowmere.toml";
// The certificate name peers of this protocol expect of a device unless told otherwise.
constexpr const char* certificate_name = "syncthing";

constexpr const char* command_help =
    "command for a deamon. An arg can be:\n"
    "  add_peer:${label}:${device_id} - records peer in a database; tries to connect to it and  allows incoming "
    "connections from peer device;\n"
    "  add_folder:label=${folder_label}:id=${folder_id}:path=${path} adds a folder into the database, scans folder "
    "there (and adds files from it into the database). The ${folder_label} is arbitrary human-readable local label, "
    "while {folder_id} is predefined folder id to be shared with other devices. The ${path} is local path to the "
    "folder, e.g. /storage/music;\n"
    "  share:folder=${label}:device=${device} shares the folder with the device. The ${label} can be a folder label "
    "or folder id, and the device can be a device id, device label or the first part of the device id, e.g. for "
    "device id 'XBOWTOU-Y7H6RM6-D7WT3UB-7P2DZ5G-R6GNZG6-T5CCG54-SGVF3U5-LBM7RQB' the first part is 'XBOWTOU';\n"
    "  inactivate:${seconds} shut down daemon after ${seconds} of inactivity;\n"
    "  rescan_dirs:${seconds} rescan all folders every ${seconds};\n";

// Static: the signal handler may still fire while main unwinds.
std::atomic_bool shutdown_flag{false};

// -- system contexts ---------------------------------------------------------------

[[noreturn]] void on_fatal_error(trellis::actor_base_t* actor, const trellis::extended_error_ptr_t& error) noexcept {
  auto log = spdlog::default_logger();
  log->critical("{}", trellis::fatal_error_text(actor, error));
  log->flush();
  trellis::end_process();
}

class asio_sys_context_t final : public trellis::asio::system_context_asio_t {
public:
  using trellis::asio::system_context_asio_t::system_context_asio_t;
  void on_error(trellis::actor_base_t* actor, const trellis::extended_error_ptr_t& error) noexcept override {
    on_fatal_error(actor, error);
  }
};

class thread_sys_context_t final : public trellis::thread::system_context_thread_t {
public:
  void on_error(trellis::actor_base_t* actor, const trellis::extended_error_ptr_t& error) noexcept override {
    on_fatal_error(actor, error);
  }
};

using thread_context_ptr_t = boost::intrusive_ptr<thread_sys_context_t>;

// -- first start -------------------------------------------------------------------

/// The files a first start writes before its keys are stored. A start that fails before then
/// removes them again: a configuration without keys would make every later start fail, while
/// without it the next start is a first start again.
class first_start_t {
public:
  first_start_t() = default;
  first_start_t(const first_start_t&) = delete;
  first_start_t& operator=(const first_start_t&) = delete;
  ~first_start_t() {
    if (done_)
      return;
    for (auto& path : written_)
      ::unlink(path.c_str()); // only files: a directory in the way stays
  }

  [[nodiscard]] bool created() const noexcept { return !written_.empty(); }
  void wrote(const bfs::path& path) { written_.push_back(path); }
  /// The keys are stored: everything written stays.
  void finish() noexcept { done_ = true; }

private:
  std::vector<bfs::path> written_;
  bool done_ = false;
};

po::options_description make_options() {
  po::options_description options("Allowed options");
  options.add_options()                                                                      //
      ("help", "show this help message")                                                     //
      ("log_level", po::value<std::string>()->default_value("info"), "initial log level")    //
      ("config_dir", po::value<std::string>(), "configuration directory path")               //
      ("command", po::value<std::vector<std::string>>(), command_help);
  return options;
}

/// Generates and saves the default configuration at `path`; false (logged) on failure.
bool create_default_config(const bfs::path& path, first_start_t& first_start) {
  spdlog::info("Config {} seems does not exit, creating default one...", path.string());
  auto defaults = config::generate_config(path);
  if (!defaults) {
    spdlog::error("cannot generate default config: {}", defaults.error().message());
    return false;
  }
  // Written under a temporary name and renamed: a failed write leaves no partial file behind.
  if (auto saved = config::save_config(defaults.value(), path); !saved) {
    spdlog::error("cannot save default config at :: {}", saved.error().message());
    return false;
  }
  first_start.wrote(path);
  return true;
}

/// Generates the device's certificate and key and stores them where the configuration says.
bool create_keys(const config::main_t& cfg, first_start_t& first_start) {
  spdlog::info("Generating cryptographic keys...");
  auto pair = utils::generate_pair(certificate_name);
  if (!pair) {
    spdlog::error("cannot generate cryptographic keys :: {}", pair.error().message());
    return false;
  }
  auto& gd = cfg.global_discovery_config;
  // A failed save may have written either file already.
  first_start.wrote(gd.cert_file);
  first_start.wrote(gd.key_file);
  if (auto saved = pair.value().save(gd.cert_file.c_str(), gd.key_file.c_str()); !saved) {
    spdlog::error("cannot store cryptographic keys ({} & {}) :: {}", gd.cert_file, gd.key_file,
                  saved.error().message());
    return false;
  }
  return true;
}

// -- threads -----------------------------------------------------------------------

/// One worker thread with its context and root supervisor.
struct worker_t {
  thread_context_ptr_t context;
  trellis::supervisor_ptr_t supervisor;
  std::thread thread;
};

/// A root supervisor ended because of an error (not a shutdown that was asked for).
bool ended_with_error(const trellis::actor_base_t& actor) {
  auto& reason = actor.get_shutdown_reason();
  if (!reason)
    return false;
  auto root = reason->root();
  if (root->ec.category() != trellis::shutdown_category())
    return true;
  using code_t = trellis::shutdown_code_t;
  auto code = static_cast<code_t>(root->ec.value());
  return code == code_t::init_failure || code == code_t::child_init_failure;
}

/// The worker threads in the order they are ended: fs first, then the hashing threads.
class workers_t {
public:
  workers_t() = default;
  workers_t(const workers_t&) = delete;
  workers_t& operator=(const workers_t&) = delete;
  /// Also when an exception left the network loop: no thread is left running.
  ~workers_t() { stop(); }

  void add(thread_context_ptr_t context, trellis::supervisor_ptr_t supervisor) {
    workers_.push_back(worker_t{std::move(context), std::move(supervisor), {}});
  }
  void start() {
    running_ = true;
    for (auto& worker : workers_)
      worker.thread = std::thread([context = worker.context, fs = &worker == &workers_.front()] {
        context->run();
        shutdown_flag.exchange(true);
        if (fs)
          spdlog::trace("fs thread has been terminated");
      });
  }

  /// Ends and joins every thread, fs first. Each root supervisor is asked to shut down before its
  /// join: one that is not linked to the network coordinator (still discovering it, or its link
  /// already gone) would otherwise wait for its time-out, or for ever, on the loop that returned.
  void stop() noexcept {
    if (!std::exchange(running_, false))
      return;
    shutdown_flag.exchange(true);
    spdlog::trace("waiting fs thread termination");
    join(0);
    spdlog::trace("waiting hasher threads termination");
    for (std::size_t i = 1; i < workers_.size(); ++i)
      join(i);
  }

  /// The supervisors that ended because of an error, logged; 0 when none did.
  [[nodiscard]] std::size_t failures() const {
    std::size_t count = 0;
    for (auto& worker : workers_)
      if (ended_with_error(*worker.supervisor)) {
        spdlog::error("{} ended with an error: {}", worker.supervisor->get_identity(),
                      worker.supervisor->get_shutdown_reason()->message());
        ++count;
      }
    return count;
  }

private:
  void join(std::size_t index) noexcept {
    if (index >= workers_.size() || !workers_[index].thread.joinable())
      return;
    workers_[index].supervisor->shutdown();
    workers_[index].thread.join();
  }

  std::vector<worker_t> workers_;
  bool running_ = false;
};

// -- the program -------------------------------------------------------------------

int run(int argc, char** argv) {
  utils::platform_startup();

  auto options = make_options();
  po::variables_map vm;
  po::store(po::parse_command_line(argc, argv, options), vm);
  po::notify(vm);
  if (vm.count("help")) {
    std::cout << options << "\n";
    return 1;
  }
  utils::init_default_logger(vm["log_level"].as<std::string>());

  bfs::path config_dir;
  if (vm.count("config_dir")) {
    config_dir = vm["config_dir"].as<std::string>();
  } else {
    auto dir = utils::get_default_config_dir();
    if (!dir) {
      spdlog::error("cannot determine default config dir: {}", dir.error().message());
      return 1;
    }
    config_dir = dir.value();
  }
  auto config_file = config_dir / config_file_name;

  first_start_t first_start;
  if (!bfs::exists(config_file) && !create_default_config(config_file, first_start))
    return 1;

  config::main_t cfg;
  {
    bfs::ifstream in(config_file, std::ios::binary);
    if (!in) {
      spdlog::error("Cannot open config file {}", config_file.string());
      return 1;
    }
    auto loaded = config::get_config(in, config_file.parent_path());
    if (!loaded) {
      spdlog::error("Config file {} is incorrect :: {}", config_file.string(), loaded.error());
      return 1;
    }
    cfg = std::move(loaded.value());
    spdlog::trace("configuration seems OK");
  }

  // The option has a default, so it always counts as given: the command line's level wins.
  if (auto r = utils::init_loggers(cfg.log_configs, vm.count("log_level") > 0); !r) {
    spdlog::error("Loggers initialization failed :: {}", r.error().message());
    return 1;
  }

  daemon::commands_t commands;
  if (vm.count("command")) {
    for (auto& text : vm["command"].as<std::vector<std::string>>()) {
      auto command = daemon::command_t::parse(text);
      if (!command) {
        spdlog::error("error parsing {} : {}", text, command.error().message());
        return 1;
      }
      commands.push_back(std::move(command.value()));
    }
  }

  if (first_start.created()) {
    if (!create_keys(cfg, first_start))
      return 1;
  }
  first_start.finish();

  spdlog::info("starting {} {}, libraries: protobuf v{}, lz4: v{}, OpenSSL {}", program_name, program_version,
               google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION), LZ4_versionString(),
               OpenSSL_version(OPENSSL_VERSION));

  auto timeout = std::chrono::duration_cast<trellis::duration_t>(std::chrono::milliseconds(cfg.timeout));
  auto io_context = std::make_unique<boost::asio::io_context>();
  auto asio_context = boost::intrusive_ptr<asio_sys_context_t>(new asio_sys_context_t(*io_context));
  auto strand = std::make_shared<trellis::asio::strand_t>(io_context->get_executor());

  // Throws when the device's identity cannot be loaded; no thread exists yet.
  auto coordinator = asio_context->create_supervisor<net::net_supervisor_t>()
                         .app_config(cfg)
                         .strand(strand)
                         .timeout(timeout)
                         .create_registry()
                         .guard_context()
                         .shutdown_flag(shutdown_flag, std::chrono::milliseconds(50))
                         .cluster_copies(1)
                         .poll_duration(reply_poll)
                         .finish();
  if (!coordinator)
    return 1;
  coordinator->start();
  coordinator->do_process();
  auto& registry = coordinator->get_registry_address();

  workers_t workers;
  {
    auto context = thread_context_ptr_t(new thread_sys_context_t());
    auto fs = context->create_supervisor<fs::fs_supervisor_t>()
                  .timeout(timeout)
                  .registry_address(registry)
                  .fs_config(cfg.fs_config)
                  .hasher_threads(cfg.hasher_threads)
                  .poll_duration(reply_poll)
                  .finish();
    if (!fs)
      return 1;
    auto* fs_sup = fs.get();
    // Runs on the fs thread once the fs side holds its model; main no longer touches the
    // commands then, and joins that thread before they go.
    fs->add_launcher([fs_sup, &commands, timeout](model::cluster_ptr_t& cluster) {
      fs_sup->create_actor<daemon::governor_actor_t>()
          .commands(std::move(commands))
          .cluster(cluster)
          .timeout(timeout)
          .autoshutdown_supervisor()
          .escalate_failure(false)
          .finish();
    });
    workers.add(std::move(context), std::move(fs));
  }
  for (std::uint32_t index = 1; index <= cfg.hasher_threads; ++index) {
    auto context = thread_context_ptr_t(new thread_sys_context_t());
    auto hasher = context->create_supervisor<hasher::hasher_supervisor_t>()
                      .timeout(timeout / 2)
                      .registry_address(registry)
                      .index(index)
                      .poll_duration(reply_poll)
                      .finish();
    if (!hasher)
      return 1;
    workers.add(std::move(context), std::move(hasher));
  }

  workers.start();
  io_context->run();

  shutdown_flag.exchange(true);
  spdlog::trace("net thread has been terminated");
  workers.stop();
  spdlog::trace("everything has been terminated");

  auto failures = workers.failures();
  if (ended_with_error(*coordinator)) {
    spdlog::error("{} ended with an error: {}", coordinator->get_identity(),
                  coordinator->get_shutdown_reason()->message());
    ++failures;
  }
  return failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  if (!utils::install_shutdown_handler(shutdown_flag)) {
    spdlog::critical("ERROR: Could not set control handler");
    return -1;
  }
  int status = 1;
  try {
    status = run(argc, argv);
    utils::platform_shutdown();
  } catch (const std::exception& e) {
    spdlog::error("{}", e.what());
    spdlog::critical("unknown exception");
  } catch (...) {
    spdlog::critical("unknown exception");
  }
  google::protobuf::ShutdownProtobufLibrary();
  if (status == 0)
    spdlog::info("normal exit");
  spdlog::shutdown();
  return status;
}
