#pragma once

/// Whether a service actor takes on new work: while operational, and while shutting down as
/// long as a client keeps its link for a last exchange (the UPnP actor deletes its port
/// mapping through the HTTP actor and the resolver while everything shuts down).

#include "trellis/actor_base.h"
#include "trellis/plugin/link.h"

namespace tallowmere::net::internal {

inline bool serves_clients(const trellis::actor_base_t& actor) noexcept {
  auto state = actor.get_state();
  if (state == trellis::state_t::operational)
    return true;
  return state == trellis::state_t::shutting_down && actor.get_link_server() && actor.get_link_server()->has_clients();
}

} // namespace tallowmere::net::internal
