#include "trellis/message.h"

#include "trellis/address.h"

#include <string>
#include <unordered_map>

namespace trellis {

message_base_t::~message_base_t() = default;

const void* message_type_index(const std::type_info& info) noexcept {
  // Leaked on purpose: identities are read until the very end of the process.
  static auto* registry = new std::unordered_map<std::string, const void*>();
  const char* name = info.name();
  if (*name == '*')
    ++name;
  auto [it, inserted] = registry->try_emplace(name, name);
  return it->second;
}

} // namespace trellis
