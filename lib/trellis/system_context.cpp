/*
 * Tears down the supervisor in a fixed order, builds the stringifier on demand and turns a fatal
 * error into one line of text and a process exit.
 */
#include "trellis/system_context.h"

#include "trellis/actor_base.h"
#include "trellis/stringifier.h"
#include "trellis/supervisor.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace trellis {

system_context_t::system_context_t() noexcept = default;

system_context_t::~system_context_t() {
  if (supervisor)
    supervisor->drain_and_drop();
  stringifier.reset();
  supervisor.reset();
}

void system_context_t::on_error(actor_base_t* actor, const extended_error_ptr_t& error) noexcept {
  std::string line = "fatal error ";
  if (actor)
    line += actor->get_identity();
  line += ": ";
  line += error->message();
  std::cerr << line << std::endl;
  end_process();
}

std::string system_context_t::identity() noexcept {
  std::ostringstream out;
  out << static_cast<const void*>(this);
  return out.str();
}

std::unique_ptr<message_stringifier_t> system_context_t::make_stringifier() const noexcept {
  return std::make_unique<misc::default_stringifier_t>();
}

message_stringifier_t& system_context_t::get_stringifier() {
  // Built on first use rather than in the constructor, where an override of make_stringifier would
  // not be called yet.
  if (!stringifier)
    stringifier = make_stringifier();
  return *stringifier;
}

std::string fatal_error_text(const actor_base_t* actor, const extended_error_ptr_t& error) {
  std::string r = "actor '";
  r += actor ? actor->get_identity() : std::string("unknown");
  r += "' error: ";
  r += error ? error->message() : std::string();
  return r;
}

void end_process() noexcept {
  // _Exit runs no destructors or atexit handlers and need not flush C streams, so buffered output
  // could be lost without this.
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

} // namespace trellis
