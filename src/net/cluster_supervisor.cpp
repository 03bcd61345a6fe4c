#include "net/cluster_supervisor.h"

#include "hasher/hasher_proxy_actor.h"

namespace tallowmere::net {

cluster_supervisor_t::cluster_supervisor_t(config_t& config)
    : trellis::asio::supervisor_asio_t(config), log_{utils::get_logger("net.cluster")},
      bep_config_{config.bep_config}, hasher_threads_{config.hasher_threads}, cluster_{std::move(config.cluster)} {}

cluster_supervisor_t::~cluster_supervisor_t() = default;

void cluster_supervisor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::asio::supervisor_asio_t::configure(plugin);
  if (!(plugin.phase & 2))
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("net::cluster", false);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    // Made while we initialise, so that it is there before any controller.
    create_actor<hasher::hasher_proxy_actor_t>()
        .timeout(init_timeout)
        .hasher_threads(hasher_threads_)
        .name(hasher_proxy_name)
        .finish();
  }
}

void cluster_supervisor_t::on_start() noexcept {
  log_->trace("{}, on_start", identity);
  trellis::asio::supervisor_asio_t::on_start();
}

void cluster_supervisor_t::shutdown_start() noexcept {
  log_->trace("{}, shutdown_start", identity);
  trellis::asio::supervisor_asio_t::shutdown_start();
}

} // namespace tallowmere::net
