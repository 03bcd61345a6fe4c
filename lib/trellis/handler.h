#pragma once
// Handlers: what an actor subscribes at an address. A handler tests one thing before it calls its
// target: that the message's type identity is the one it was made for.

#include "trellis/message.h"

#include <cstddef>
#include <type_traits>

namespace trellis {

struct handler_base_t : boost::intrusive_ref_counter<handler_base_t, counter_policy_t> {
  /// Holds one reference on the actor for the handler's whole life.
  handler_base_t(actor_base_t& actor, const void* handler_type) noexcept;
  virtual ~handler_base_t();

  /// Delivers the message when it is of the type the handler accepts.
  virtual void call(message_ptr_t& message) noexcept = 0;
  /// Wraps this handler into an intercepted one with the given tag.
  virtual handler_ptr_t upgrade(const void* tag) noexcept;
  virtual bool select(message_ptr_t& message) noexcept = 0;
  virtual void call_no_check(message_ptr_t& message) noexcept = 0;
  virtual const void* message_type() const noexcept = 0;

  const void* handler_type;
  actor_base_t* actor;
  std::size_t precomputed_hash;

protected:
  struct copy_tag {};
  handler_base_t(const handler_base_t& other, copy_tag) noexcept;
};

struct continuation_t {
  virtual void operator()() const noexcept = 0;
  virtual ~continuation_t() = default;
};

struct handler_intercepted_t final : handler_base_t {
  handler_intercepted_t(handler_ptr_t backend, const void* tag) noexcept;

  void call(message_ptr_t& message) noexcept override;
  handler_ptr_t upgrade(const void* tag) noexcept override;
  bool select(message_ptr_t& message) noexcept override;
  void call_no_check(message_ptr_t& message) noexcept override;
  const void* message_type() const noexcept override;

  handler_ptr_t backend;
  const void* tag;
};

struct continuation_impl_t final : continuation_t {
  continuation_impl_t(handler_intercepted_t& handler_, message_ptr_t& message_) noexcept
      : handler{handler_}, message{message_} {}
  void operator()() const noexcept override;

  handler_intercepted_t& handler;
  message_ptr_t& message;
};

template <typename Fn> struct handler_t;

/// Over a member function of an actor class, or of a plugin class (then the handler keeps the
/// plugin object; its actor is the plugin's actor).
template <typename A, typename P> struct handler_t<void (A::*)(message_t<P>&) noexcept> final : handler_base_t {
  using fn_t = void (A::*)(message_t<P>&) noexcept;
  using message_type_t = message_t<P>;

  handler_t(actor_base_t& actor_, A& object_, fn_t member_) noexcept
      : handler_base_t(actor_, handler_type_id), object{&object_}, member{member_} {}

  void call(message_ptr_t& message) noexcept override {
    if (message->type == message_type_t::message_type)
      (object->*member)(static_cast<message_type_t&>(*message));
  }
  bool select(message_ptr_t& message) noexcept override { return message->type == message_type_t::message_type; }
  void call_no_check(message_ptr_t& message) noexcept override {
    (object->*member)(static_cast<message_type_t&>(*message));
  }
  const void* message_type() const noexcept override { return message_type_t::message_type; }

  A* object;
  fn_t member;

  static const void* const handler_type_id;
};

template <typename A, typename P>
const void* const handler_t<void (A::*)(message_t<P>&) noexcept>::handler_type_id =
    message_type_index(typeid(void (A::*)(message_t<P>&) noexcept));

/// Over a callable taking the message; the identity is that of the message type it takes.
template <typename P, typename F> struct lambda_handler_t final : handler_base_t {
  using message_type_t = message_t<P>;

  lambda_handler_t(actor_base_t& actor_, F&& fn_) noexcept : handler_base_t(actor_, handler_type_id), fn{std::move(fn_)} {}

  void call(message_ptr_t& message) noexcept override {
    if (message->type == message_type_t::message_type)
      fn(static_cast<message_type_t&>(*message));
  }
  bool select(message_ptr_t& message) noexcept override { return message->type == message_type_t::message_type; }
  void call_no_check(message_ptr_t& message) noexcept override { fn(static_cast<message_type_t&>(*message)); }
  const void* message_type() const noexcept override { return message_type_t::message_type; }

  F fn;

  static const void* const handler_type_id;
};

template <typename P, typename F>
const void* const lambda_handler_t<P, F>::handler_type_id = message_type_index(typeid(lambda_handler_t<P, F>));

} // namespace trellis
