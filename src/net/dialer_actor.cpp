/*
 * Turns peer state changes and announce notifications into discovery requests to the coordinator,
 * spaced by the redial timeout. Both events lead to `schedule_redial`, which either calls
 * `discover` at once or arms a timer whose `on_timer` calls it later; `discover` then schedules
 * the next round, so the cycle feeds itself until a cancellation breaks it. `table_` holds the
 * schedule of each device, and `timers_` maps a pending request id back to its device. The two
 * must change together, along with the resource unit held for each armed timer.
 */
#include "net/dialer_actor.h"

#include "model/diff/peer/peer_state.h"
#include "model/formatters.h"

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

namespace tallowmere::net {

namespace {
constexpr const char* coordinator_name = "net::coordinator";
} // namespace

// Hashes the contents of the digest rather than the pointer; whether two keys match is still
// decided by the pointer type's own `==`.
std::size_t dialer_actor_t::device_hash_t::operator()(const model::device_ptr_t& device) const noexcept {
  return std::hash<std::string_view>()(device->get_sha256());
}

dialer_actor_t::dialer_actor_t(config_t& config)
    // The dialer writes to the acceptor's logger.
    : trellis::actor_base_t(config), log_{utils::get_logger("net.acceptor")}, cluster_{std::move(config.cluster)},
      redial_timeout_{config.dialer_config.redial_timeout} {}

dialer_actor_t::~dialer_actor_t() = default;

void dialer_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("dialer", false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    // Fills `coordinator_`, which the subscriptions in the next branch and every later send depend
    // on.
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).discover_name(coordinator_name, coordinator_, true).link();
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&dialer_actor_t::on_announce, coordinator_);
    starter.subscribe_actor(&dialer_actor_t::on_model_update, coordinator_);
  }
}

void dialer_actor_t::on_start() noexcept {
  trellis::actor_base_t::on_start();
  log_->trace("{}, on_start", identity);
}

void dialer_actor_t::shutdown_start() noexcept {
  log_->trace("{}, shutdown_start", identity);
  // Each cancellation reports at once and erases its timer: cancel from a copy. Before the
  // framework's part, so that releasing the last unit does not finish the shutdown from here.
  std::vector<trellis::request_id_t> pending;
  pending.reserve(timers_.size());
  for (auto& [id, device] : timers_)
    pending.push_back(id);
  for (auto id : pending)
    cancel_timer(id);
  table_.clear();
  trellis::actor_base_t::shutdown_start();
}

void dialer_actor_t::shutdown_finish() noexcept {
  log_->trace("{}, shutdown_finish", identity);
  trellis::actor_base_t::shutdown_finish();
}

void dialer_actor_t::on_model_update(model_update_t& message) noexcept {
  log_->trace("{}, on_model_update", identity);
  auto& payload = message.payload;
  if (!payload.diff)
    return;
  auto visited = payload.diff->visit(*this, payload.custom);
  if (!visited)
    do_shutdown(make_error(std::error_code(visited.error())));
}

void dialer_actor_t::on_announce(message::announce_notification_t&) noexcept {
  log_->trace("{}, on_announce", identity);
  auto now = supervisor->wall_clock();
  // A device whose timer is already pending keeps it, so repeated announcements do not add
  // look-ups.
  for (const auto& device : cluster_->get_devices())
    schedule_redial(device, now);
}

utils::outcome::result<void> dialer_actor_t::operator()(const model::diff::peer::peer_state_t& diff, void*) {
  if (!diff.known)
    return utils::outcome::success();
  auto device = cluster_->get_devices().by_sha256(diff.peer_id);
  if (!device)
    return utils::outcome::success();
  // Every state other than offline stops the cycle. `last_discovery` survives that: with a 60 s
  // timeout, a device looked up at 0 s, online at 10 s and offline at 20 s gets a 40 s timer, not
  // a new look-up.
  if (diff.state == model::device_state_t::offline) {
    schedule_redial(device, supervisor->wall_clock());
  } else if (auto it = table_.find(device); it != table_.end() && it->second.timer) {
    cancel_timer(*it->second.timer); // reports at once: the entry is idle afterwards
  }
  return utils::outcome::success();
}

void dialer_actor_t::schedule_redial(const model::device_ptr_t& device, time_point_t now) noexcept {
  if (shutting_down() || device->get_sha256() == cluster_->get_device()->get_sha256())
    return;
  auto& entry = table_[device];
  if (entry.timer)
    return; // its deadline is already the one this would compute
  // The comparison is strict. With a 60 s timeout and a look-up at 100 s, 161 s discovers at once,
  // 160 s arms a timer of zero and 130 s one of 30 s.
  if (!entry.last_discovery || *entry.last_discovery + redial_timeout_ < now) {
    log_->trace("{}, will discover '{}' immediately", identity, device->device_id());
    return discover(device, entry, now);
  }
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*entry.last_discovery + redial_timeout_ - now);
  log_->trace("{}, scheduling (re)dial to {} in {} ms", identity, device->device_id(), delay.count());
  auto id = supervisor->next_request_id();
  entry.timer = id;
  timers_.emplace(id, device);
  // One unit per armed timer, given back in `on_timer` whether it fires or is cancelled.
  get_resources()->acquire();
  start_timer(id, delay, *this, &dialer_actor_t::on_timer);
}

void dialer_actor_t::discover(const model::device_ptr_t& device, entry_t& entry, time_point_t now) noexcept {
  // A device with static addresses leaves the cycle here with no timer; a later offline state or
  // announcement checks it again.
  if (shutting_down() || !device->get_static_uris().empty())
    return;
  send<payload::discovery_notification_t>(coordinator_, device->device_id());
  // Must be set before rescheduling: without it `schedule_redial` would find no look-up and call
  // back here endlessly.
  entry.last_discovery = now;
  schedule_redial(device, now);
}

void dialer_actor_t::on_timer(trellis::request_id_t id, bool cancelled) noexcept {
  log_->trace("{}, on_timer, cancelled = {}", identity, cancelled);
  auto it = timers_.find(id);
  model::device_ptr_t device;
  if (it != timers_.end()) {
    device = std::move(it->second);
    timers_.erase(it);
  }
  entry_t* entry = nullptr;
  if (device)
    if (auto found = table_.find(device); found != table_.end()) {
      // Cleared before `discover`, since `schedule_redial` arms nothing while an entry still has a
      // timer.
      found->second.timer.reset();
      entry = &found->second;
    }
  // Last: releasing the last unit during a shutdown may finish it.
  get_resources()->release();
  if (!cancelled && entry)
    discover(device, *entry, supervisor->wall_clock());
}

} // namespace tallowmere::net
