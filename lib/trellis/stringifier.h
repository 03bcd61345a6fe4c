#pragma once
// Renders a message as one line of text for diagnostics.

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

namespace misc {

class default_stringifier_t : public message_stringifier_t {
public:
  void stringify_to(std::ostream& stream, const message_base_t& message) const override;
};

} // namespace misc

} // namespace trellis
