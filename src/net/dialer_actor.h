#pragma once

/// The dialer keeps asking global discovery for the addresses of every peer device that is not
/// connected and has no static addresses, on a fixed schedule per device: at once when a device
/// was never looked up or its last look-up is older than `redial_timeout`, otherwise when that
/// interval has passed since the last one. It listens at "net::coordinator" for model updates
/// (peer states) and for the announce notification, and sends `payload::discovery_notification_t`
/// there; it never connects itself.
///
/// Network thread only. A device has at most one pending redial timer; scheduling it again
/// while one is pending keeps that one. The local device is never scheduled. A shutdown cancels
/// every pending timer and sends nothing more.

#include "config/main.h"
#include "model/cluster.h"
#include "model/diff/cluster_visitor.h"
#include "model/messages.h"
#include "net/messages.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_map>

namespace tallowmere::net {

struct dialer_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  config::dialer_config_t dialer_config;
  model::cluster_ptr_t cluster;
};

template <typename Actor> class dialer_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& dialer_config(const config::dialer_config_t& value) && noexcept {
    this->config.dialer_config = value;
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
};

class dialer_actor_t : public trellis::actor_base_t, private model::diff::cluster_visitor_t {
public:
  using config_t = dialer_actor_config_t;
  template <typename Actor> using config_builder_t = dialer_actor_config_builder_t<Actor>;

  explicit dialer_actor_t(config_t& config);
  ~dialer_actor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_start() noexcept override;
  void shutdown_finish() noexcept override;

  /// Redial timers pending now.
  [[nodiscard]] std::size_t pending_timers() const noexcept { return timers_.size(); }

private:
  using time_point_t = std::chrono::system_clock::time_point;
  using model_update_t = trellis::message_t<model::payload::model_update_t>;

  struct entry_t {
    std::optional<time_point_t> last_discovery; ///< none: never looked up
    std::optional<trellis::request_id_t> timer;
  };
  struct device_hash_t {
    std::size_t operator()(const model::device_ptr_t& device) const noexcept;
  };

  // -- handlers ----------------------------------------------------------
  void on_model_update(model_update_t& message) noexcept;
  void on_announce(message::announce_notification_t& message) noexcept;
  void on_timer(trellis::request_id_t id, bool cancelled) noexcept;
  using model::diff::cluster_visitor_t::operator();
  utils::outcome::result<void> operator()(const model::diff::peer::peer_state_t& diff, void* custom) override;

  // -- schedule ----------------------------------------------------------
  void schedule_redial(const model::device_ptr_t& device, time_point_t now) noexcept;
  void discover(const model::device_ptr_t& device, entry_t& entry, time_point_t now) noexcept;

  [[nodiscard]] bool shutting_down() const noexcept { return get_state() > trellis::state_t::operational; }

  utils::logger_t log_;
  model::cluster_ptr_t cluster_;
  std::chrono::milliseconds redial_timeout_;
  trellis::address_ptr_t coordinator_;
  std::unordered_map<model::device_ptr_t, entry_t, device_hash_t> table_;
  std::unordered_map<trellis::request_id_t, model::device_ptr_t> timers_;
};

} // namespace tallowmere::net
