#pragma once

// Cancellation lookups in the request queues of the network services.

#include "trellis/request.h"

#include <iterator>

namespace tallowmere::net::internal {

/// A cancellation names a request by its id and its requester's address.
template <typename Request, typename Cancellation>
bool is_named(const Request& request, const Cancellation& cancellation) noexcept {
  return request->payload.id == cancellation.id && request->payload.origin == cancellation.source;
}

/// Takes the named request out of the queue, searching from the second place on (the head is
/// being served); empty when none matches.
template <typename Queue, typename Cancellation>
typename Queue::value_type take_queued(Queue& queue, const Cancellation& cancellation) noexcept {
  if (queue.empty())
    return {};
  for (auto it = std::next(queue.begin()); it != queue.end(); ++it) {
    if (is_named(*it, cancellation)) {
      auto request = std::move(*it);
      queue.erase(it);
      return request;
    }
  }
  return {};
}

} // namespace tallowmere::net::internal
