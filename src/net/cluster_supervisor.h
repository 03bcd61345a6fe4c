#pragma once

/// The supervisor of the synchronisation side of the peer connections, "net::cluster", on the
/// network thread (the coordinator's strand). The coordinator creates it once the stored cluster
/// has been applied. While it initialises it creates the hasher proxy "net::hasher_proxy", which
/// spreads block hashing over the hashing threads; the proxy gets this supervisor's init
/// time-out unchanged.
///
/// It visits the model updates the coordinator publishes and gives every known peer that a
/// session reports online a controller of its own, with seven ninths of this supervisor's init
/// time-out; a controller ends with its session, and a peer going offline changes nothing here.
/// Nothing is created on a tainted cluster. It registers no name.

#include "config/main.h"
#include "model/cluster.h"
#include "model/diff/cluster_visitor.h"
#include "model/messages.h"
#include "utils/log.h"

#include "trellis/asio/supervisor_asio.h"

#include <cstdint>

namespace tallowmere::net {

struct cluster_supervisor_config_t : trellis::asio::supervisor_config_asio_t {
  using trellis::asio::supervisor_config_asio_t::supervisor_config_asio_t;
  config::bep_config_t bep_config;
  std::uint32_t hasher_threads = 0;
  model::cluster_ptr_t cluster;
};

template <typename Supervisor>
class cluster_supervisor_config_builder_t : public trellis::asio::supervisor_config_asio_builder_t<Supervisor> {
  using parent_t = trellis::asio::supervisor_config_asio_builder_t<Supervisor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& bep_config(const config::bep_config_t& value) && noexcept {
    this->config.bep_config = value;
    return std::move(this->self());
  }
  builder_t&& hasher_threads(std::uint32_t value) && noexcept {
    this->config.hasher_threads = value;
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
  bool validate() noexcept override { return parent_t::validate() && this->config.cluster; }
};

class cluster_supervisor_t : public trellis::asio::supervisor_asio_t, public model::diff::cluster_visitor_t {
public:
  using config_t = cluster_supervisor_config_t;
  template <typename Supervisor> using config_builder_t = cluster_supervisor_config_builder_t<Supervisor>;

  /// Registered name of the hasher proxy this supervisor creates.
  static constexpr const char* hasher_proxy_name = "net::hasher_proxy";

  /// Seven ninths of the duration; an unbounded one stays unbounded.
  [[nodiscard]] static trellis::duration_t controller_timeout(trellis::duration_t own) noexcept;

  explicit cluster_supervisor_t(config_t& config);
  ~cluster_supervisor_t() override;

  void on_start() noexcept override;
  void shutdown_start() noexcept override;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_child_shutdown(trellis::actor_base_t* child) noexcept override;

  using model::diff::cluster_visitor_t::operator();
  utils::outcome::result<void> operator()(const model::diff::peer::peer_state_t& diff, void* custom) override;

  [[nodiscard]] const config::bep_config_t& get_bep_config() const noexcept { return bep_config_; }
  [[nodiscard]] std::uint32_t get_hasher_threads() const noexcept { return hasher_threads_; }

private:
  using model_update_t = trellis::message_t<model::payload::model_update_t>;

  void on_model_update(model_update_t& message) noexcept;

  utils::logger_t log_;
  trellis::address_ptr_t coordinator_;
  config::bep_config_t bep_config_;
  std::uint32_t hasher_threads_;
  model::cluster_ptr_t cluster_;
};

} // namespace tallowmere::net
