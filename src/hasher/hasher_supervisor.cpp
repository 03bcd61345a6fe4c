/*
 * Sets up a hashing thread as its plugins come up: configure() receives one plugin per call and
 * uses the activated ones to claim an address identity, look up the network coordinator and create
 * the hasher actor. The index read from the config at construction ends up in that actor.
 */
#include "hasher/hasher_supervisor.h"

#include "hasher/hasher_actor.h"

namespace tallowmere::hasher {

hasher_supervisor_t::hasher_supervisor_t(config_t& config)
    : trellis::thread::supervisor_thread_t(config), log_{utils::get_logger("hasher.supervisor")},
      index_{config.index} {}

void hasher_supervisor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::thread::supervisor_thread_t::configure(plugin);
  // The base class has already handled the plugin here; the casts below rely on the identity
  // comparison before each of them.
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("hasher::supervisor", true);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    // Linked as a client: when the network side ends, the coordinator unlinks us and we follow.
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).discover_name("net::coordinator", coordinator_, true).link();
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    // The actor takes over this supervisor's own shutdown time-out.
    create_actor<hasher_actor_t>().index(index_).timeout(get_shutdown_timeout()).finish();
  }
}

void hasher_supervisor_t::on_start() noexcept {
  trellis::thread::supervisor_thread_t::on_start();
  log_->trace("{}, on_start", identity);
}

} // namespace tallowmere::hasher
