#include "trellis/registry.h"

#include "trellis/plugin/lifecycle.h"

namespace trellis {

void registry_t::configure(plugin::plugin_base_t& plugin) noexcept {
  actor_base_t::configure(plugin);
  if ((plugin.phase & 2) && plugin.identity() == plugin::address_maker_plugin_t::class_identity())
    static_cast<plugin::address_maker_plugin_t&>(plugin).set_identity("registry", true);
}

} // namespace trellis
