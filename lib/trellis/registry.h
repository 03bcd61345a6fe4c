#pragma once
// The registry of named services.

#include "trellis/actor_base.h"

namespace trellis {

class registry_t : public actor_base_t {
public:
  using actor_base_t::actor_base_t;
  void configure(plugin::plugin_base_t& plugin) noexcept override;
};

} // namespace trellis
