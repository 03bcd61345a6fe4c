#pragma once
// Whole daemons without their program entry: the real network coordinator (db actor, acceptor,
// peer and cluster supervisors, every other service off) on an io_context that several daemons
// share and the test runs by hand, and the real fs side on a thread of its own. Each daemon has
// its own configuration directory, store, certificate and registry. Peers find each other only
// through a contact diff the test injects with the other's loopback address.

#include "config/main.h"
#include "model/cluster.h"
#include "model/device_id.h"
#include "model/diff/base_diff.h"
#include "model/diff/contact_diff.h"
#include "net/cluster_supervisor.h"
#include "net/net_supervisor.h"
#include "net/peer_supervisor.h"
#include "net/support/connection_stand_ins.h"
#include "net/support/net_coordinator.h"

#include "trellis/thread/system_context_thread.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tallowmere::fs {
class fs_supervisor_t;
}
namespace tallowmere::hasher {
class hasher_supervisor_t;
}

namespace tallowmere::test::pair {

using namespace std::chrono_literals;

/// A directory of its own under the system's temporary directory, removed at the end.
class scratch_t {
public:
  explicit scratch_t(const std::string& name);
  ~scratch_t();
  scratch_t(const scratch_t&) = delete;
  scratch_t& operator=(const scratch_t&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
  std::filesystem::path path_;
};

using conn::run_until;
/// Bytes of a seeded generator: the same seed gives the same bytes.
std::string random_bytes(std::size_t size, unsigned seed);

/// Runs `io` for a while, whatever happens.
void run_for(boost::asio::io_context& io, std::chrono::milliseconds duration);

/// One daemon: its coordinator on the shared loop, its fs side on a thread.
class daemon_t {
public:
  /// Starts both sides from the configuration (its directory holds the store and the keys).
  daemon_t(boost::asio::io_context& io, const config::main_t& cfg);
  ~daemon_t();
  daemon_t(const daemon_t&) = delete;
  daemon_t& operator=(const daemon_t&) = delete;

  /// Runs the loop until the services have been launched and the fs side is up.
  bool launch();
  /// Shuts the coordinator down, runs the loop until it and the fs thread have ended.
  bool stop();
  [[nodiscard]] bool down() const noexcept;

  /// A model update from outside (as a daemon command or a scan sends it).
  void update(model::diff::cluster_diff_ptr_t diff);
  void contact(model::diff::contact_diff_ptr_t diff);
  /// Adds the peer, creates the folder when missing and shares it with the peer.
  void befriend(const model::device_id_t& peer, const std::string& name, const std::string& folder);
  /// A local file as a scan reports it, with blocks of the given hash numbers.
  void scanned(const std::string& folder, const std::string& name, std::vector<int> hashes);
  /// Has the scanner scan the folder from disk; true once the scan has completed.
  bool scan(const std::string& folder);
  /// Where the folder made by `befriend` lives on disk.
  [[nodiscard]] std::filesystem::path folder_path(const std::string& folder) const {
    return std::filesystem::path((cfg.config_path / folder).string());
  }
  /// Tells this daemon where the other one listens (loopback).
  void introduce(const daemon_t& other);
  /// Shuts this daemon's sessions of the peer down, as a closed connection would.
  void end_sessions(const model::device_id_t& peer);
  /// Has the coordinator's loop deliver what the test sent from outside a handler.
  void poke();

  [[nodiscard]] const model::device_id_t& id() const noexcept;
  [[nodiscard]] model::cluster_t& cluster() const noexcept;
  [[nodiscard]] std::uint16_t port() const noexcept;
  [[nodiscard]] coord::observed_coordinator_t& coordinator() const noexcept { return *sup_; }
  [[nodiscard]] net::peer_supervisor_t* peers() const noexcept;
  [[nodiscard]] net::cluster_supervisor_t* controllers() const noexcept;
  /// Live children of a supervisor whose identity starts with the text.
  [[nodiscard]] static std::vector<trellis::actor_base_t*> children(const trellis::supervisor_t* sup,
                                                                    const std::string& prefix);
  /// The device's state here (offline when unknown).
  [[nodiscard]] model::device_state_t state_of(const model::device_id_t& peer) const noexcept;
  /// File names of the peer's folder info of the folder here, sorted.
  [[nodiscard]] std::vector<std::string> files_of(const model::device_id_t& peer, const std::string& folder) const;
  [[nodiscard]] const std::vector<std::string>& errors() const noexcept;

  const config::main_t cfg;

private:
  boost::asio::io_context& io_;
  boost::intrusive_ptr<conn::context_t> ctx_;
  trellis::asio::strand_ptr_t strand_;
  std::atomic_bool shutdown_flag_{false};
  boost::intrusive_ptr<coord::observed_coordinator_t> sup_;
  boost::intrusive_ptr<trellis::thread::system_context_thread_t> fs_ctx_;
  boost::intrusive_ptr<fs::fs_supervisor_t> fs_;
  std::thread fs_thread_;
  std::future<void> fs_done_;
  // One per hashing thread of the configuration (none in the quiet one).
  std::vector<boost::intrusive_ptr<trellis::thread::system_context_thread_t>> hasher_ctxs_;
  std::vector<boost::intrusive_ptr<hasher::hasher_supervisor_t>> hashers_;
  std::vector<std::thread> hasher_threads_;
};

/// Two daemons on one loop, each in a directory of its own.
struct pair_t {
  /// With hashing threads, the daemons can scan real files and pull them.
  explicit pair_t(std::uint32_t hasher_threads = 0);
  /// Both know each other and share folder "f" ("docs").
  void befriend();
  /// Launches both, befriends them and has A dial B; true once they are connected.
  bool connect();
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s) {
    return pair::run_until(io, done, deadline);
  }
  /// Both see the other online and each has one session and one controller for it.
  [[nodiscard]] bool connected() const;
  /// Both see the other offline and have no session for it.
  [[nodiscard]] bool apart() const;

  scratch_t dir_a{"a"};
  scratch_t dir_b{"b"};
  boost::asio::io_context io;
  std::unique_ptr<daemon_t> a;
  std::unique_ptr<daemon_t> b;
};

/// Live sessions of the peer supervisor, and operational controllers of the cluster supervisor,
/// for the peer.
std::size_t sessions_for(const daemon_t& d, const model::device_id_t& peer);
std::size_t controllers_for(const daemon_t& d, const model::device_id_t& peer);

} // namespace tallowmere::test::pair
