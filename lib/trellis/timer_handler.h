#pragma once
// One-shot timers: each ends in exactly one call of the bound member function, with cancelled
// false on expiry and true on cancellation.

#include "trellis/forward.h"

namespace trellis {

struct timer_handler_base_t {
  timer_handler_base_t(actor_base_t& owner_, request_id_t timer_id_) noexcept : owner{&owner_}, timer_id{timer_id_} {}
  virtual void trigger(bool cancelled) noexcept = 0;
  virtual ~timer_handler_base_t() = default;

  actor_base_t* owner;
  request_id_t timer_id;
};

template <typename X> struct timer_handler_t final : timer_handler_base_t {
  using fn_t = void (X::*)(request_id_t, bool) noexcept;

  timer_handler_t(actor_base_t& owner_, request_id_t id_, X& object_, fn_t fn_) noexcept
      : timer_handler_base_t(owner_, id_), object{&object_}, fn{fn_} {}

  void trigger(bool cancelled) noexcept override { (object->*fn)(timer_id, cancelled); }

  X* object;
  fn_t fn;
};

} // namespace trellis
