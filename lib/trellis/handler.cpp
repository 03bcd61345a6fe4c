/*
 * Covers handler lifetime and interception. An intercepted handler lets its backend test the
 * message type, then gives the supervisor the message and a continuation; the target runs only if
 * that continuation is invoked.
 */
#include "trellis/handler.h"

#include "trellis/actor_base.h"
#include "trellis/supervisor.h"

#include <cstdint>

namespace trellis {

handler_base_t::handler_base_t(actor_base_t& actor_, const void* handler_type_) noexcept
    : handler_type{handler_type_}, actor{&actor_},
      precomputed_hash{reinterpret_cast<std::size_t>(handler_type_) ^ (reinterpret_cast<std::size_t>(&actor_) << 1)} {
  // The actor is a raw pointer, so this reference is taken by hand and returned in the destructor.
  intrusive_ptr_add_ref(actor);
}

// Copies the identity and hash, but starts a fresh reference count for the new object.
handler_base_t::handler_base_t(const handler_base_t& other, copy_tag) noexcept
    : boost::intrusive_ref_counter<handler_base_t, counter_policy_t>(), handler_type{other.handler_type},
      actor{other.actor}, precomputed_hash{other.precomputed_hash} {
  intrusive_ptr_add_ref(actor);
}

handler_base_t::~handler_base_t() { intrusive_ptr_release(actor); }

handler_ptr_t handler_base_t::upgrade(const void* tag) noexcept {
  return handler_ptr_t(new handler_intercepted_t(handler_ptr_t(this), tag));
}

// The base is built first, so backend_ is still intact when it is dereferenced and is moved from
// only afterwards.
handler_intercepted_t::handler_intercepted_t(handler_ptr_t backend_, const void* tag_) noexcept
    : handler_base_t(*backend_, copy_tag{}), backend{std::move(backend_)}, tag{tag_} {}

void handler_intercepted_t::call(message_ptr_t& message) noexcept {
  if (!backend->select(message))
    return;
  // Lives on the stack and refers to the message, so it must not be kept after intercept returns.
  continuation_impl_t continuation(*this, message);
  actor->get_supervisor().intercept(message, tag, continuation);
}

handler_ptr_t handler_intercepted_t::upgrade(const void* tag_) noexcept {
  // Repeating the outermost tag adds no second layer; a different tag wraps again.
  if (tag_ == tag)
    return handler_ptr_t(this);
  return handler_base_t::upgrade(tag_);
}

bool handler_intercepted_t::select(message_ptr_t& message) noexcept { return backend->select(message); }
void handler_intercepted_t::call_no_check(message_ptr_t& message) noexcept { backend->call_no_check(message); }
const void* handler_intercepted_t::message_type() const noexcept { return backend->message_type(); }

void continuation_impl_t::operator()() const noexcept { handler.call_no_check(message); }

} // namespace trellis
