#pragma once
// Renders a message as one line of text for diagnostics: the runtime's own messages in a fixed
// form per type, any other as its type name, each followed by " => " and the destination.

#include "trellis/forward.h"

#include <ostream>
#include <string>

namespace trellis {

class message_stringifier_t {
public:
  virtual ~message_stringifier_t() = default;
  virtual std::string stringify(const message_base_t& message) const;
  virtual void stringify_to(std::ostream& stream, const message_base_t& message) const = 0;
};

/// The demangled name behind a type identity (the raw name when it cannot be demangled).
std::string demangled_name(const void* type_identity);

namespace misc {

class default_stringifier_t : public message_stringifier_t {
public:
  void stringify_to(std::ostream& stream, const message_base_t& message) const override;
  /// Writes the form of a runtime message; false for any other type.
  virtual bool try_visit(std::ostream& stream, const message_base_t& message) const;
};

} // namespace misc

} // namespace trellis
