#pragma once
// An address names the supervisor that made it and the event loop (locality) that serves it.
// Addresses have identity semantics: equal only when they are the same object.

#include "trellis/forward.h"

namespace trellis {

struct address_t : boost::intrusive_ref_counter<address_t, counter_policy_t> {
  address_t(supervisor_t& supervisor_, const void* locality_) noexcept : supervisor{supervisor_}, locality{locality_} {}
  address_t(const address_t&) = delete;
  address_t& operator=(const address_t&) = delete;

  supervisor_t& supervisor;
  const void* locality;
};

} // namespace trellis
