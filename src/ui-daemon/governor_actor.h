#pragma once

/// The governor runs the daemon commands of the command line, one after another, and keeps the
/// local folders scanned: it asks the scanner ("fs::scanner") for a scan of every folder when it
/// starts, scans a new folder at once, rescans every folder periodically when asked, and ends
/// the daemon after a period without activity when asked.
///
/// Thread: the fs thread, as a child of the fs supervisor, which creates it once it holds the fs
/// thread's cluster. The governor never applies a diff: it reads that cluster (kept up to date
/// by the fs supervisor, whose handlers at the coordinator's address run before ours), sends
/// its commands' diffs to the coordinator and visits the diffs others have applied.
///
/// Commands run strictly in order: one that waits for its update (add_peer, add_folder) holds
/// back every later one until that very update comes back applied, whatever other update of
/// ours arrives meanwhile. A share still on its way counts as made.
///
/// Activity: only peers' cluster configs and indexes, local copies of their files and block
/// writes; local scans and our own commands do not count. With an inactivity limit of N seconds
/// the governor ends between N and 2N seconds after the last activity, and with it (created
/// with `autoshutdown_supervisor`) the fs supervisor. A periodic rescan never starts while a
/// requested scan is unfinished. A failed visit of a diff ends the governor with that error.

#include "model/cluster.h"
#include "model/diff/block_visitor.h"
#include "model/diff/cluster_visitor.h"
#include "model/messages.h"
#include "fs/messages.h"
#include "ui-daemon/command.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tallowmere::model::diff::modify {
struct share_folder_t;
}

namespace tallowmere::daemon {

struct governor_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  commands_t commands;          ///< in command-line order
  model::cluster_ptr_t cluster; ///< the fs thread's
};

template <typename Actor> class governor_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& commands(commands_t&& value) && noexcept {
    this->config.commands = std::move(value);
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }

  bool validate() noexcept override { return parent_t::validate() && this->config.cluster; }
};

class governor_actor_t final : public trellis::actor_base_t,
                               private model::diff::cluster_visitor_t,
                               private model::diff::block_visitor_t {
public:
  using config_t = governor_actor_config_t;
  template <typename Actor> using config_builder_t = governor_actor_config_builder_t<Actor>;
  /// Runs when an applied update with its key as `custom` arrives; true: remove it.
  using callback_t = std::function<bool()>;

  explicit governor_actor_t(config_t& config);
  ~governor_actor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_start() noexcept override;
  void shutdown_finish() noexcept override;

  // -- what the commands use ---------------------------------------------
  [[nodiscard]] const model::cluster_ptr_t& get_cluster() const noexcept { return cluster_; }
  [[nodiscard]] const utils::logger_t& get_log() const noexcept { return log_; }

  /// Runs the queued commands until one waits or none is left.
  void process() noexcept;
  /// Enters the callback under the key; a key already present keeps its callback.
  void add_callback(void* key, callback_t callback) noexcept;
  /// Sends the diff to the coordinator with `key` as `custom`.
  void send_update(model::diff::cluster_diff_ptr_t diff, void* key) noexcept;
  /// Sends the share under our own key; it counts as pending until we see it applied.
  void send_share(boost::intrusive_ptr<model::diff::modify::share_folder_t> diff) noexcept;
  [[nodiscard]] bool is_share_pending(std::string_view folder_id, const model::device_t& device) const noexcept;
  /// Asks for a scan of the folder now, whatever else is being scanned.
  void force_rescan(std::string_view folder_id) noexcept;
  /// Ends the daemon after `seconds` (not 0) without activity; replaces an earlier limit.
  void track_inactivity(std::uint32_t seconds) noexcept;
  /// Rescans every folder each `interval`; a zero interval schedules nothing.
  void schedule_rescan_dirs(trellis::duration_t interval) noexcept;

  // -- state the tests look at -------------------------------------------
  [[nodiscard]] std::size_t commands_left() const noexcept { return commands_.size(); }
  [[nodiscard]] std::size_t scans_outstanding() const noexcept { return scanning_folders_.size(); }
  [[nodiscard]] bool is_waiting() const noexcept { return waiting_; }

private:
  using time_point_t = std::chrono::system_clock::time_point;
  using model_update_t = trellis::message_t<model::payload::model_update_t>;
  using block_update_t = trellis::message_t<model::payload::block_update_t>;
  using io_error_t = trellis::message_t<model::payload::io_error_t>;
  using result_t = utils::outcome::result<void>;

  // -- handlers ----------------------------------------------------------
  void on_model_update(model_update_t& message) noexcept;
  void on_block_update(block_update_t& message) noexcept;
  void on_io_error(io_error_t& message) noexcept;
  void on_scan_completed(fs::message::scan_completed_t& message) noexcept;
  void on_inactivity_timer(trellis::request_id_t id, bool cancelled) noexcept;
  void on_rescan_timer(trellis::request_id_t id, bool cancelled) noexcept;

  // -- visits: the five kinds that count as activity, and our shares -----
  using model::diff::cluster_visitor_t::operator();
  using model::diff::block_visitor_t::operator();
  result_t operator()(const model::diff::peer::cluster_update_t&, void*) override;
  result_t operator()(const model::diff::peer::update_folder_t&, void*) override;
  result_t operator()(const model::diff::modify::clone_file_t&, void*) override;
  result_t operator()(const model::diff::modify::append_block_t&, void*) override;
  result_t operator()(const model::diff::modify::clone_block_t&, void*) override;
  result_t operator()(const model::diff::modify::share_folder_t& diff, void*) override;

  void subscribe() noexcept;
  /// Our own updates came back: the one a waiting command sent resumes the queue.
  bool on_own_update() noexcept;
  void touch() noexcept;
  void track_inactivity() noexcept;
  void rescan_folders() noexcept;
  void request_scan(const model::folder_ptr_t& folder) noexcept;
  void start_rescan_timer() noexcept;

  utils::logger_t log_;
  model::cluster_ptr_t cluster_;
  commands_t commands_;
  trellis::address_ptr_t coordinator_;
  trellis::address_ptr_t fs_scanner_;
  std::unordered_map<void*, callback_t> callbacks_;
  /// Updates sent under our own key, oldest first: true for the one a waiting command sent.
  std::deque<bool> own_updates_;
  bool waiting_ = false; ///< a command waits for its update
  /// Shares sent and not yet seen applied: (folder id, device digest).
  std::set<std::pair<std::string, std::string>> pending_shares_;
  struct scan_entry_t {
    model::folder_ptr_t folder;
    std::uint32_t requests = 0; ///< scan requests whose completion has not come back
  };
  /// Folders asked for and not yet scanned, by id.
  std::unordered_map<std::string, scan_entry_t> scanning_folders_;

  std::uint32_t inactivity_timeout_ = 0; ///< seconds
  std::optional<time_point_t> inactivity_deadline_;
  std::optional<trellis::request_id_t> inactivity_timer_; ///< the one timer that counts
  trellis::duration_t rescan_interval_{0};
};

} // namespace tallowmere::daemon
