#include "net/peer_supervisor.h"

namespace tallowmere::net {

peer_supervisor_t::peer_supervisor_t(config_t& config)
    : trellis::asio::supervisor_asio_t(config), log_{utils::get_logger("net.peer_supervisor")},
      device_name_{config.device_name}, ssl_pair_{config.ssl_pair}, bep_config_{config.bep_config},
      relay_config_{config.relay_config}, cluster_{std::move(config.cluster)} {}

peer_supervisor_t::~peer_supervisor_t() = default;

void peer_supervisor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::asio::supervisor_asio_t::configure(plugin);
  if (!(plugin.phase & 2))
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity())
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("peer_supervisor", false);
  else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity())
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name(service_name, address);
}

void peer_supervisor_t::on_start() noexcept {
  log_->trace("{}, on_start", identity);
  trellis::asio::supervisor_asio_t::on_start();
}

} // namespace tallowmere::net
