#pragma once

// The governor on the deterministic back end, between stand-ins of its neighbours: a network
// locality with the registry and a coordinator that applies every update to its cluster, and an
// fs locality with a replica keeper (the fs supervisor's part: it applies every update to the fs
// cluster before the governor sees it) and a scanner that keeps the scan requests until the
// test completes them. The governor is a child of the fs root, created as the program entry
// creates it (autoshutdown of its supervisor). Clocks move and messages flow only when the
// test says.

#include "ui-daemon/governor_actor.h"
#include "net/support/connection_stand_ins.h"

#include "trellis/test/test_backend.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::test::daemon {

using namespace std::chrono_literals;

/// Index of the first line of the log holding the text at or after `from`; npos when none.
std::size_t find_line(const conn::log_capture_t& log, std::string_view text, std::size_t from = 0);

/// The id of a digest of 32 equal bytes.
model::device_id_t device_id(char fill);
/// A cluster holding its local device (digest of 'L') in its devices map, as after a load.
model::cluster_ptr_t make_cluster(std::uint32_t seed);

/// Updates sent with this as `custom` are shown to every subscriber without being applied.
inline int unapplied = 0;

struct cluster_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  model::cluster_ptr_t cluster;
};

template <typename Actor> class cluster_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;
  builder_t&& cluster(model::cluster_ptr_t value) && {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
};

/// Registered as "net::coordinator"; applies each update and keeps it.
class coordinator_t : public trellis::actor_base_t {
public:
  using config_t = cluster_config_t;
  template <typename Actor> using config_builder_t = cluster_config_builder_t<Actor>;
  struct record_t {
    model::diff::cluster_diff_ptr_t diff; ///< or
    model::diff::block_diff_ptr_t block;
    void* custom;
  };

  explicit coordinator_t(config_t& config);
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  /// The updates of this kind received so far.
  template <typename Diff> std::vector<const Diff*> received() const {
    std::vector<const Diff*> found;
    for (auto& r : records)
      if (auto* d = dynamic_cast<const Diff*>(r.diff.get()))
        found.push_back(d);
    return found;
  }

  model::cluster_ptr_t cluster;
  std::vector<record_t> records;
  std::vector<boost::system::error_code> apply_errors;

private:
  void on_model_update(trellis::message_t<model::payload::model_update_t>& message) noexcept;
  void on_block_update(trellis::message_t<model::payload::block_update_t>& message) noexcept;
};

/// The fs supervisor's part: subscribed at the coordinator's address before the governor,
/// applies every update to the fs cluster.
class replica_t : public trellis::actor_base_t {
public:
  using config_t = cluster_config_t;
  template <typename Actor> using config_builder_t = cluster_config_builder_t<Actor>;

  explicit replica_t(config_t& config);
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  model::cluster_ptr_t cluster;
  std::vector<boost::system::error_code> apply_errors;

private:
  void on_model_update(trellis::message_t<model::payload::model_update_t>& message) noexcept;
  void on_block_update(trellis::message_t<model::payload::block_update_t>& message) noexcept;
  trellis::address_ptr_t coordinator_;
};

/// Registered as "fs::scanner"; keeps the requests until `complete`.
class scanner_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  /// Answers the oldest request, at the coordinator's address as the scan actor does.
  void complete();
  /// Answers every request.
  void complete_all();

  std::deque<std::string> pending;
  std::vector<std::string> requested; ///< every request, in order

private:
  void on_scan(fs::message::scan_folder_t& message) noexcept;
  trellis::address_ptr_t coordinator_;
};

struct rig_t {
  explicit rig_t(std::uint32_t seed = 5);
  ~rig_t();
  rig_t(const rig_t&) = delete;
  rig_t& operator=(const rig_t&) = delete;

  /// Adds a folder to both clusters, shared with the local device only.
  void add_folder(std::string_view id, std::string_view label, std::string_view path);
  /// Adds a peer to both clusters.
  void add_peer(char fill, std::string_view name);
  /// Parses every text (each must parse) and creates the governor with the commands.
  void start(const std::vector<std::string>& texts);
  /// Delivers until nothing is left in either locality; false when the pass limit was hit.
  bool run();
  /// Delivers pass by pass, fs first, until the predicate holds; false when it never does.
  bool run_until(const std::function<bool()>& done);
  /// Delivers until the governor waits for the update of a command.
  bool run_until_waiting() {
    return run_until([this] { return governor->is_waiting(); });
  }
  /// Moves the fs clock (the governor's timers) in steps of 100 ms, delivering after each.
  void advance(trellis::duration_t interval);
  /// Sends an update to the coordinator's address as another actor would, and delivers.
  void post(model::diff::cluster_diff_ptr_t diff, void* custom = &unapplied);
  void post(model::diff::block_diff_ptr_t diff, void* custom = &unapplied);
  [[nodiscard]] bool governor_down() const;

  conn::log_capture_t journal;
  boost::intrusive_ptr<trellis::test::system_context_test_t> net_ctx{new trellis::test::system_context_test_t()};
  boost::intrusive_ptr<trellis::test::system_context_test_t> fs_ctx{new trellis::test::system_context_test_t()};
  boost::intrusive_ptr<trellis::test::supervisor_test_t> net;
  boost::intrusive_ptr<trellis::test::supervisor_test_t> fs;
  model::cluster_ptr_t net_cluster;
  model::cluster_ptr_t fs_cluster;
  boost::intrusive_ptr<coordinator_t> coordinator;
  boost::intrusive_ptr<replica_t> replica;
  boost::intrusive_ptr<scanner_t> scanner;
  boost::intrusive_ptr<tallowmere::daemon::governor_actor_t> governor;
};

} // namespace tallowmere::test::daemon
