#pragma once
// The real network coordinator in a temporary configuration directory, run on an io_context the
// test drives by hand, and a stand-in for the fs side: a root supervisor on a thread of its own
// that keeps a copy of the model as the fs supervisor does (asks the coordinator for a cluster,
// then applies every model and block update it is shown). Every wait has a deadline.

#include "config/main.h"
#include "model/cluster.h"
#include "model/diff/cluster_visitor.h"
#include "model/messages.h"
#include "net/net_supervisor.h"
#include "net/support/connection_stand_ins.h"

#include "trellis/thread/supervisor_thread.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tallowmere::test::coord {

using namespace std::chrono_literals;

/// A configuration in `dir` with this device's certificate and key written there, every
/// network service disabled, no hashing threads and a small store.
config::main_t quiet_config(const std::filesystem::path& dir);

/// The coordinator with its children's comings and goings recorded, and optionally the load
/// request held back (as when the store takes long to open) until `release_load`.
class observed_coordinator_t : public net::net_supervisor_t {
public:
  using net::net_supervisor_t::net_supervisor_t;

  struct child_t {
    std::string name; ///< the identity without an address
    trellis::duration_t init_timeout;
    trellis::duration_t shutdown_timeout;
    std::chrono::steady_clock::time_point at;
    trellis::actor_base_t* actor;
    bool failed; ///< its initialisation did
  };
  struct end_t {
    std::string name;
    trellis::extended_error_ptr_t reason;
    std::chrono::steady_clock::time_point at;
    trellis::duration_t init_timeout;
    trellis::duration_t shutdown_timeout;
  };

  void on_child_init(trellis::actor_base_t* child, const trellis::extended_error_ptr_t& error) noexcept override;
  void on_child_shutdown(trellis::actor_base_t* child) noexcept override;

  /// Sends the held load request now.
  void release_load();
  /// Instances of the child that finished initialising (or failed to), in order.
  [[nodiscard]] std::size_t count(const std::string& name) const;
  /// The live child of that name, or null.
  [[nodiscard]] trellis::actor_base_t* find(const std::string& name) const;

  bool hold_load = false;
  std::vector<child_t> started; ///< every child that finished initialising, or failed to
  std::vector<end_t> ended;

private:
  trellis::actor_base_t* held_ = nullptr;
};

/// The name part of an identity ("net::http10 0x55..." gives "net::http10").
std::string name_of(const trellis::actor_base_t& actor);

/// One coordinator's life on an io_context of the test's thread.
struct network_t {
  explicit network_t(const config::main_t& cfg, std::uint32_t copies = 0, bool hold_load = false);
  ~network_t();

  /// Runs one handler at a time until the predicate holds; false when the deadline passed.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s);
  /// The services have been launched (the cluster supervisor has come up).
  bool run_until_launched(std::chrono::milliseconds deadline = 30s);
  /// Shuts the coordinator down and runs the loop until it is; false when that did not happen.
  bool stop();
  [[nodiscard]] bool down() const noexcept;
  /// Hands the diff to the coordinator's address as a model update from another actor.
  void update(model::diff::cluster_diff_ptr_t diff, void* custom = nullptr);

  boost::asio::io_context io;
  boost::intrusive_ptr<conn::context_t> ctx;
  trellis::asio::strand_ptr_t strand;
  std::atomic_bool shutdown_flag{false};
  boost::intrusive_ptr<observed_coordinator_t> sup;
};

/// The fs side's copy of the model on a thread of its own.
class replica_t : public trellis::thread::supervisor_thread_t, private model::diff::cluster_visitor_t {
public:
  using trellis::thread::supervisor_thread_t::supervisor_thread_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;

  /// Read on the fs thread, or by the test once that thread has ended.
  model::cluster_ptr_t cluster;
  std::vector<std::string> errors;
  std::vector<void*> customs; ///< of every model update shown, in order
  std::atomic<std::size_t> loads{0}; ///< load diffs shown; the test polls it while the thread runs
  std::size_t updates = 0;    ///< model and block updates shown
  /// The reply to the model request has arrived.
  std::atomic_bool holds_cluster{false};

private:
  using model_update_t = trellis::message_t<model::payload::model_update_t>;
  using block_update_t = trellis::message_t<model::payload::block_update_t>;
  using model_response_t = trellis::response_message_t<model::payload::model_request_t>;

  void on_model_update(model_update_t& message) noexcept;
  void on_block_update(block_update_t& message) noexcept;
  void on_model_response(model_response_t& message) noexcept;
  using model::diff::cluster_visitor_t::operator();
  utils::outcome::result<void> operator()(const model::diff::load::load_cluster_t& diff, void* custom) override;

  trellis::address_ptr_t coordinator_;
};

/// The replica's thread; it ends when the coordinator does (the replica is linked to it).
struct fs_side_t {
  /// Made and started against the coordinator's registry.
  explicit fs_side_t(network_t& net);
  ~fs_side_t();
  /// Runs the network side until the fs thread has ended; false when it did not.
  bool join(network_t& net);

  boost::intrusive_ptr<trellis::thread::system_context_thread_t> ctx;
  boost::intrusive_ptr<replica_t> replica;
  std::thread thread;
  std::future<void> done;
};

} // namespace tallowmere::test::coord
