#pragma once

/// The supervisor that turns reachable peers into authenticated BEP sessions, registered as
/// "net::peer_supervisor", on the network thread (the coordinator's strand). The coordinator
/// creates it once the stored cluster has been applied, with failure escalation.
///
/// For now it registers its name and holds the settings its initiators and sessions will be
/// made from; reacting to contact diffs, connections and peer states comes with the sessions.
/// The device name is a view of the coordinator's copy and the key pair the coordinator's: both
/// outlive this supervisor.

#include "config/main.h"
#include "model/cluster.h"
#include "utils/log.h"

#include "trellis/asio/supervisor_asio.h"

#include <string_view>

namespace tallowmere::utils {
struct key_pair_t;
}

namespace tallowmere::net {

struct peer_supervisor_config_t : trellis::asio::supervisor_config_asio_t {
  using trellis::asio::supervisor_config_asio_t::supervisor_config_asio_t;
  std::string_view device_name;
  const utils::key_pair_t* ssl_pair = nullptr;
  config::bep_config_t bep_config;
  config::relay_config_t relay_config;
  model::cluster_ptr_t cluster;
};

template <typename Supervisor>
class peer_supervisor_config_builder_t : public trellis::asio::supervisor_config_asio_builder_t<Supervisor> {
  using parent_t = trellis::asio::supervisor_config_asio_builder_t<Supervisor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& device_name(std::string_view value) && noexcept {
    this->config.device_name = value;
    return std::move(this->self());
  }
  builder_t&& ssl_pair(const utils::key_pair_t* value) && noexcept {
    this->config.ssl_pair = value;
    return std::move(this->self());
  }
  builder_t&& bep_config(const config::bep_config_t& value) && noexcept {
    this->config.bep_config = value;
    return std::move(this->self());
  }
  builder_t&& relay_config(const config::relay_config_t& value) && noexcept {
    this->config.relay_config = value;
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
  bool validate() noexcept override {
    return parent_t::validate() && this->config.ssl_pair && this->config.cluster;
  }
};

class peer_supervisor_t : public trellis::asio::supervisor_asio_t {
public:
  using config_t = peer_supervisor_config_t;
  template <typename Supervisor> using config_builder_t = peer_supervisor_config_builder_t<Supervisor>;

  static constexpr const char* service_name = "net::peer_supervisor";

  explicit peer_supervisor_t(config_t& config);
  ~peer_supervisor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;

  [[nodiscard]] std::string_view get_device_name() const noexcept { return device_name_; }
  [[nodiscard]] const utils::key_pair_t* get_ssl_pair() const noexcept { return ssl_pair_; }
  [[nodiscard]] const config::bep_config_t& get_bep_config() const noexcept { return bep_config_; }
  [[nodiscard]] const config::relay_config_t& get_relay_config() const noexcept { return relay_config_; }

private:
  utils::logger_t log_;
  std::string_view device_name_;
  const utils::key_pair_t* ssl_pair_;
  config::bep_config_t bep_config_;
  config::relay_config_t relay_config_;
  model::cluster_ptr_t cluster_;
};

} // namespace tallowmere::net
