#pragma once
// Links between actors and the registry of named services. Until an actor links or registers
// anything these plugins have nothing to wait for and never hold its lifecycle back.

#include "trellis/plugin/plugin_base.h"

namespace trellis::plugin {

class link_server_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(link_server_plugin_t)
};

class link_client_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(link_client_plugin_t)
};

class registry_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(registry_plugin_t)
};

} // namespace trellis::plugin
