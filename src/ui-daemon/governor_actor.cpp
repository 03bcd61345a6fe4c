/*
 * Runs the queued commands one at a time and, beside them, keeps folder scans and an optional
 * inactivity exit going. on_start requests the scans and calls process, which executes commands
 * until one has to wait for its update. on_model_update visits each incoming diff and then runs
 * the callback stored under the message's key, which may call process again. Requested scans are
 * counted per folder until on_scan_completed has seen them all. Transfer diffs move the inactivity
 * deadline, which the timer checks before it shuts the actor down.
 */
#include "ui-daemon/governor_actor.h"

#include "model/diff/modify/create_folder.h"

#include <spdlog/logger.h>

#include <system_error>

namespace tallowmere::daemon {

namespace {
// Both names have to equal the ones under which the actors are registered, or discovery cannot
// resolve them.
constexpr const char* coordinator_name = "net::coordinator";
constexpr const char* scanner_name = "fs::scanner";
} // namespace

governor_actor_t::governor_actor_t(config_t& config)
    : trellis::actor_base_t(config), log_{utils::get_logger("daemon.governor_actor")},
      cluster_{std::move(config.cluster)}, commands_{std::move(config.commands)} {
  // Updates of ours that come back applied: the standing callback, never removed.
  callbacks_.emplace(this, [this]() { return on_own_update(); });
}

governor_actor_t::~governor_actor_t() = default;

void governor_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("governor", false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.discover_name(coordinator_name, coordinator_, true)
        .link()
        .callback([this](auto phase, auto& error) {
          // subscribe uses coordinator_ as its address, so it waits until discovery reaches
          // linking without an error.
          if (phase == trellis::plugin::discovery_task_t::phase_t::linking && !error)
            subscribe();
        });
    registry.discover_name(scanner_name, fs_scanner_, true).link();
  }
}

void governor_actor_t::subscribe() noexcept {
  auto* starter = static_cast<trellis::plugin::starter_plugin_t*>(
      get_plugin(trellis::plugin::starter_plugin_t::class_identity()));
  starter->subscribe_actor(&governor_actor_t::on_model_update, coordinator_);
  starter->subscribe_actor(&governor_actor_t::on_block_update, coordinator_);
  starter->subscribe_actor(&governor_actor_t::on_io_error, coordinator_);
  // Scan results are read at the coordinator's address too, although the requests go to
  // fs_scanner_.
  starter->subscribe_actor(&governor_actor_t::on_scan_completed, coordinator_);
}

void governor_actor_t::on_start() noexcept {
  log_->trace("{}, on_start", identity);
  // Covers the folders the cluster already holds; one added by a command gets its scan through
  // force_rescan once its update is back.
  rescan_folders();
  process();
  trellis::actor_base_t::on_start();
}

void governor_actor_t::shutdown_start() noexcept {
  log_->trace("{}, shutdown_start", identity);
  trellis::actor_base_t::shutdown_start();
}

void governor_actor_t::shutdown_finish() noexcept {
  // The last reference to this actor may go on another thread (its handlers at the
  // coordinator's address hold one): the replica's objects, counted without atomics, go here.
  scanning_folders_.clear();
  cluster_.reset();
  trellis::actor_base_t::shutdown_finish();
}

// -- commands ------------------------------------------------------------------

void governor_actor_t::process() noexcept {
  log_->debug("{}, process", identity);
  waiting_ = false;
  while (!commands_.empty()) {
    // Growth past this size shows that the command sent an update under this actor's key. A
    // command with its own key, such as add_folder_t, leaves the size alone and is resumed by its
    // own callback.
    auto sent = own_updates_.size();
    auto wait = commands_.front()->execute(*this);
    // The command is destroyed before its update returns, so no callback may refer to it.
    commands_.pop_front();
    if (wait) {
      waiting_ = true;
      // Its update is the one under our key that resumes us, not the shares sent before it.
      if (own_updates_.size() > sent)
        own_updates_.back() = true;
      return;
    }
  }
  log_->debug("{}, no commands left for processing", identity);
}

bool governor_actor_t::on_own_update() noexcept {
  // Updates come back in the order they were sent.
  auto resumes = false;
  // With the entries {false, true}, the first update to return leaves the queue waiting and the
  // second one calls process.
  if (!own_updates_.empty()) {
    resumes = own_updates_.front();
    own_updates_.pop_front();
  }
  if (resumes || !waiting_)
    process();
  // False makes on_model_update put this callback back for the updates still to come.
  return false;
}

// emplace keeps an existing entry and drops the new callback, so a key must be unique for as long
// as it is registered.
void governor_actor_t::add_callback(void* key, callback_t callback) noexcept {
  callbacks_.emplace(key, std::move(callback));
}

// The key travels with the message and is looked up again in on_model_update. Only updates under
// this actor's own key get an entry in own_updates_, so that on_own_update can take off one entry
// for each return.
void governor_actor_t::send_update(model::diff::cluster_diff_ptr_t diff, void* key) noexcept {
  if (key == this)
    own_updates_.push_back(false);
  send<model::payload::model_update_t>(coordinator_, std::move(diff), key);
}

// Remembers the share until its diff comes back, so that is_share_pending can answer for a share
// the cluster does not show yet. The ids are copied first, because sending moves the diff away.
void governor_actor_t::send_share(boost::intrusive_ptr<model::diff::modify::share_folder_t> diff) noexcept {
  pending_shares_.emplace(diff->folder_id, diff->peer_id);
  send_update(std::move(diff), this);
}

bool governor_actor_t::is_share_pending(std::string_view folder_id, const model::device_t& device) const noexcept {
  return pending_shares_.count({std::string(folder_id), std::string(device.get_sha256())}) != 0;
}

// -- updates -------------------------------------------------------------------

void governor_actor_t::on_model_update(model_update_t& message) noexcept {
  // The diff is visited before the callback runs, so a returned share has left pending_shares_ and
  // the deadline has moved by the time the next command executes.
  auto& payload = message.payload;
  log_->trace("{}, on_model_update, this = {}, payload = {}", identity, static_cast<const void*>(this),
              static_cast<const void*>(payload.custom));
  if (payload.diff)
    if (auto visited = payload.diff->visit(*this, nullptr); !visited)
      do_shutdown(make_error(std::error_code(visited.error())));
  // An update whose key is not registered here ends at this lookup, with its diff already visited.
  auto it = callbacks_.find(payload.custom);
  if (it == callbacks_.end())
    return;
  // Out of the map while it runs: it may enter new callbacks.
  auto key = it->first;
  auto callback = std::move(it->second);
  // Erasing destroys the map node, hence the key and the callback were taken out of it first.
  callbacks_.erase(it);
  if (!callback())
    callbacks_.emplace(key, std::move(callback));
}

void governor_actor_t::on_block_update(block_update_t& message) noexcept {
  log_->trace("{}, on_block_update", identity);
  if (auto& diff = message.payload.diff)
    if (auto visited = diff->visit(*this, nullptr); !visited)
      do_shutdown(make_error(std::error_code(visited.error())));
}

void governor_actor_t::on_io_error(io_error_t& message) noexcept {
  auto& errors = message.payload.errors;
  log_->trace("{}, on_io_error, count = {}", identity, errors.size());
  for (auto& error : errors)
    log_->warn("{}, on_io_error (ignored) path: {}, problem: {}", identity, error.path.string(), error.ec.message());
}

// This visitor and the four after it count as activity. They move only the deadline; the running
// timer is left alone and compares against the new deadline when it fires.
auto governor_actor_t::operator()(const model::diff::peer::cluster_update_t&, void*) -> result_t {
  touch();
  return utils::outcome::success();
}

auto governor_actor_t::operator()(const model::diff::peer::update_folder_t&, void*) -> result_t {
  touch();
  return utils::outcome::success();
}

auto governor_actor_t::operator()(const model::diff::modify::clone_file_t&, void*) -> result_t {
  touch();
  return utils::outcome::success();
}

auto governor_actor_t::operator()(const model::diff::modify::append_block_t&, void*) -> result_t {
  touch();
  return utils::outcome::success();
}

auto governor_actor_t::operator()(const model::diff::modify::clone_block_t&, void*) -> result_t {
  touch();
  return utils::outcome::success();
}

auto governor_actor_t::operator()(const model::diff::modify::share_folder_t& diff, void*) -> result_t {
  // Applied by now to our cluster too: the folder info answers from here on.
  pending_shares_.erase({diff.folder_id, diff.peer_id});
  return utils::outcome::success();
}

// -- inactivity ----------------------------------------------------------------

void governor_actor_t::touch() noexcept {
  // Also runs when no inactivity limit was set; the deadline then has no timer that reads it.
  inactivity_deadline_ = supervisor->wall_clock() + std::chrono::seconds(inactivity_timeout_);
}

void governor_actor_t::track_inactivity(std::uint32_t seconds) noexcept {
  inactivity_timeout_ = seconds;
  track_inactivity();
}

void governor_actor_t::track_inactivity() noexcept {
  log_->debug("{}, will track inactivity for the next {} seconds", identity, inactivity_timeout_);
  std::chrono::seconds period(inactivity_timeout_);
  inactivity_deadline_ = supervisor->wall_clock() + period;
  // Only this timer counts: one still armed for an earlier limit would otherwise re-arm too,
  // and two chains push each other's deadline on for ever.
  auto id = supervisor->next_request_id();
  inactivity_timer_ = id;
  start_timer(id, period, *this, &governor_actor_t::on_inactivity_timer);
}

void governor_actor_t::on_inactivity_timer(trellis::request_id_t id, bool cancelled) noexcept {
  log_->debug("{}, on_inactivity_timer", identity);
  // A timer replaced by a later track_inactivity call still ends up here, and its old id tells it
  // apart.
  if (id != inactivity_timer_)
    return;
  inactivity_timer_.reset();
  if (cancelled) {
    // Outside the operational state, as during shutdown, a cancelled timer must not arm a new one.
    if (get_state() == trellis::state_t::operational)
      track_inactivity();
    return;
  }
  // There was activity meanwhile, so a whole new period begins. With a limit of 60 seconds started
  // at 0 and a touch at 50, the deadline is 110; the timer fires at 60 and sets both the deadline
  // and the next check to 120.
  if (inactivity_deadline_ && supervisor->wall_clock() < *inactivity_deadline_)
    return track_inactivity();
  log_->info("inactivity timeout, exiting...");
  do_shutdown();
}

// -- scans ---------------------------------------------------------------------

void governor_actor_t::schedule_rescan_dirs(trellis::duration_t interval) noexcept {
  // A zero period would re-arm at once for ever and keep the fs thread spinning.
  if (interval <= trellis::duration_t::zero()) {
    log_->debug("{}, no periodic rescan for a period of 0", identity);
    return;
  }
  rescan_interval_ = interval;
  start_rescan_timer();
}

void governor_actor_t::start_rescan_timer() noexcept {
  log_->info("{}, scheduling dirs rescan", identity);
  start_timer(supervisor->next_request_id(), rescan_interval_, *this, &governor_actor_t::on_rescan_timer);
}

void governor_actor_t::on_rescan_timer(trellis::request_id_t, bool cancelled) noexcept {
  // Only this handler continues the chain, so returning here ends the periodic rescans.
  if (cancelled)
    return;
  rescan_folders();
  // The next period starts even if rescan_folders skipped this round because scans were still
  // running.
  start_rescan_timer();
}

void governor_actor_t::rescan_folders() noexcept {
  // One unfinished scan holds back the whole round, so slow scans do not pile up requests.
  if (!scanning_folders_.empty())
    return;
  auto& folders = cluster_->get_folders();
  log_->info("{}, issuing folders ({}) rescan", identity, folders.size());
  for (auto& folder : folders)
    request_scan(folder);
}

// Unlike rescan_folders, this does not wait for running scans, so a folder can have two requests
// open at once.
void governor_actor_t::force_rescan(std::string_view folder_id) noexcept {
  auto folder = cluster_->get_folders().by_id(folder_id);
  if (!folder) {
    log_->warn("{}, folder {} is not in the cluster, no rescan", identity, folder_id);
    return;
  }
  log_->info("{}, forcing folder '{}' rescan", identity, folder->get_label());
  request_scan(folder);
}

// Counts each request: a second one before the first completes makes requests 2, and the entry
// then stays until both are reported. The stored pointer lets on_scan_completed log the label
// without looking the folder up in the cluster.
void governor_actor_t::request_scan(const model::folder_ptr_t& folder) noexcept {
  send<fs::payload::scan_folder_t>(fs_scanner_, folder->get_id());
  auto& entry = scanning_folders_[folder->get_id()];
  entry.folder = folder;
  ++entry.requests;
}

void governor_actor_t::on_scan_completed(fs::message::scan_completed_t& message) noexcept {
  auto& folder_id = message.payload.folder_id;
  auto it = scanning_folders_.find(folder_id);
  if (it == scanning_folders_.end()) {
    log_->trace("{}, on_scan_completed, folder {} was not asked for", identity, folder_id);
    return;
  }
  auto& entry = it->second;
  log_->trace("{}, on_scan_completed, folder = {}({})", identity, entry.folder->get_label(), folder_id);
  // A folder asked for twice (a new folder's scan and a rescan) is done after both.
  if (--entry.requests == 0)
    scanning_folders_.erase(it);
}

} // namespace tallowmere::daemon
