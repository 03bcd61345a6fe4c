#pragma once
// The two plugin sets: one for plain actors, one for supervisors.

#include "trellis/plugin/child_manager.h"
#include "trellis/plugin/delivery.h"
#include "trellis/plugin/lifecycle.h"
#include "trellis/plugin/lifetime.h"
#include "trellis/plugin/link.h"
#include "trellis/plugin/registry.h"
#include "trellis/plugin/storage.h"

namespace trellis {

using actor_plugins_t =
    plugin_storage_t<plugin::address_maker_plugin_t, plugin::lifetime_plugin_t, plugin::init_shutdown_plugin_t,
                     plugin::link_server_plugin_t, plugin::link_client_plugin_t, plugin::registry_plugin_t,
                     plugin::resources_plugin_t, plugin::starter_plugin_t>;

using supervisor_plugins_t =
    plugin_storage_t<plugin::address_maker_plugin_t, plugin::locality_plugin_t,
                     plugin::delivery_plugin_t<plugin::local_delivery_t>, plugin::lifetime_plugin_t,
                     plugin::init_shutdown_plugin_t, plugin::foreigners_support_plugin_t,
                     plugin::child_manager_plugin_t, plugin::link_server_plugin_t, plugin::link_client_plugin_t,
                     plugin::registry_plugin_t, plugin::resources_plugin_t, plugin::starter_plugin_t>;

} // namespace trellis
