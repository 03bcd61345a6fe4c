#pragma once
// Messages: a counted header (type identity, destination) followed by the payload, in one
// allocation. Only the count is synchronised; a message may be read by handlers of several
// threads at once.

#include "trellis/address.h"
#include "trellis/forward.h"
#include "trellis/inbound_queue.h"

#include <type_traits>
#include <typeinfo>
#include <utility>

namespace trellis {

/// Identity of a type, the same in every object file: the address of the first type-name text
/// registered for it. Used by static initialisers only (one thread, before main).
const void* message_type_index(const std::type_info& info) noexcept;

struct message_base_t : boost::intrusive_ref_counter<message_base_t, counter_policy_t>, inbound_node_t {
  message_base_t(const void* type_, const address_ptr_t& address_) noexcept : type{type_}, address{address_} {}
  virtual ~message_base_t();

  const void* type;
  address_ptr_t address;
};

namespace details {
template <typename P, typename... Args> P make_payload(Args&&... args) {
  if constexpr (std::is_constructible_v<P, Args&&...>)
    return P(std::forward<Args>(args)...);
  else
    return P{std::forward<Args>(args)...};
}
} // namespace details

template <typename P> struct message_t final : message_base_t {
  using payload_t = P;

  template <typename... Args>
  explicit message_t(const address_ptr_t& addr, Args&&... args)
      : message_base_t(message_type, addr), payload(details::make_payload<P>(std::forward<Args>(args)...)) {}

  P payload;

  static const void* const message_type;
};

template <typename P> const void* const message_t<P>::message_type = message_type_index(typeid(message_t<P>));

template <typename P> using message_ptr_of_t = boost::intrusive_ptr<message_t<P>>;

/// Builds a message (count 1) without delivering it.
template <typename P, typename... Args> message_ptr_t make_message(const address_ptr_t& addr, Args&&... args) {
  return message_ptr_t(new message_t<P>(addr, std::forward<Args>(args)...));
}

} // namespace trellis
