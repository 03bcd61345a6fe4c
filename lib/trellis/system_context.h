#pragma once
// The root of one event loop's supervisor tree, where fatal errors end up, and the owner of the
// message stringifier.

#include "trellis/extended_error.h"
#include "trellis/forward.h"

#include <memory>
#include <string>

namespace trellis {

template <typename X> class actor_config_builder_t;

class system_context_t : public boost::intrusive_ref_counter<system_context_t, counter_policy_t> {
public:
  system_context_t() noexcept;
  system_context_t(const system_context_t&) = delete;
  system_context_t& operator=(const system_context_t&) = delete;
  virtual ~system_context_t();

  /// A fatal error of the actor system; the base writes one line to stderr and ends the process.
  virtual void on_error(actor_base_t* actor, const extended_error_ptr_t& error) noexcept;
  virtual std::string identity() noexcept;
  virtual std::unique_ptr<message_stringifier_t> make_stringifier() const noexcept;

  message_stringifier_t& get_stringifier();
  template <typename X> auto create_supervisor();

  const supervisor_ptr_t& get_supervisor() const noexcept { return supervisor; }

  supervisor_ptr_t supervisor;
  std::unique_ptr<message_stringifier_t> stringifier;
};

/// The daemon's fatal-error line: "actor '<identity>' error: <message>", "unknown" for no actor.
std::string fatal_error_text(const actor_base_t* actor, const extended_error_ptr_t& error);

/// Ends the process with a failure status; used after a fatal error has been reported.
[[noreturn]] void end_process() noexcept;

} // namespace trellis
