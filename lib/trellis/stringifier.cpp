#include "trellis/stringifier.h"

#include "trellis/address.h"
#include "trellis/message.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <sstream>

namespace trellis {

std::string message_stringifier_t::stringify(const message_base_t& message) const {
  std::stringstream out;
  stringify_to(out, message);
  return out.str();
}

namespace misc {

void default_stringifier_t::stringify_to(std::ostream& stream, const message_base_t& message) const {
  const char* raw = typeid(message).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  stream << "[?] " << (status == 0 && demangled ? demangled.get() : raw) << " => "
         << static_cast<const void*>(message.address.get());
}

} // namespace misc
} // namespace trellis
