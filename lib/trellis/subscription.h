#pragma once
// Subscriptions: which handlers listen at which address for which message type. One map per
// locality, kept by the locality leader and touched only by the locality's thread.

#include "trellis/address.h"
#include "trellis/handler.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace trellis {

struct binding_t {
  handler_ptr_t handler;
  address_ptr_t address;
  const void* owner = nullptr;
  owner_tag_t owner_tag = owner_tag_t::plugin;

  /// Same address object, same handler type, same actor: handlers are not compared as objects.
  bool operator==(const binding_t& other) const noexcept {
    return address == other.address && handler->handler_type == other.handler->handler_type &&
           handler->actor == other.handler->actor;
  }
};

struct binding_record_t : boost::intrusive_ref_counter<binding_record_t, counter_policy_t> {
  binding_record_t(const binding_t& binding_, bool internal_address_, bool internal_handler_) noexcept
      : binding{binding_}, internal_address{internal_address_}, internal_handler{internal_handler_},
        state{internal_address_ ? 1u : 0u} {}

  /// Replaces the handler by its intercepted form with the given tag.
  void retag(const void* tag) noexcept;

  binding_t binding;
  bool internal_address;
  bool internal_handler;
  /// 0 subscribing, 1 established, 2 unsubscribing.
  std::uint32_t state;
};

using binding_records_t = std::vector<binding_record_ptr_t>;

/// The record whose binding equals the given one, searching from the back; null when none.
binding_record_ptr_t find_binding(const binding_records_t& records, const binding_t& binding) noexcept;

struct handler_lists_t {
  std::vector<handler_base_t*> internal_handlers;
  std::vector<handler_base_t*> external_handlers;
};

class subscription_map_t {
public:
  binding_record_ptr_t add(const binding_t& binding) noexcept;
  void remove(const binding_record_ptr_t& record) noexcept;
  const handler_lists_t* recipients(const message_base_t& message) const noexcept;
  void replace_handler(binding_record_t& record, handler_ptr_t new_handler) noexcept;
  bool empty() const noexcept { return records_.empty() && lists_.empty(); }

  address_t* owner_address = nullptr;

private:
  struct key_t {
    const address_t* address;
    const void* type;
    bool operator==(const key_t&) const noexcept = default;
  };
  struct key_hash_t {
    std::size_t operator()(const key_t& k) const noexcept {
      auto a = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(k.address));
      auto t = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(k.type));
      return a + 0x9E3779B9u + (t << 6) + (t >> 2);
    }
  };
  struct address_hash_t {
    std::size_t operator()(const address_t* a) const noexcept {
      auto p = reinterpret_cast<std::uintptr_t>(a);
      return p + (p >> 3);
    }
  };
  struct entry_t {
    address_ptr_t address;
    binding_records_t records;
  };

  std::unordered_map<const address_t*, entry_t, address_hash_t> records_;
  std::unordered_map<key_t, handler_lists_t, key_hash_t> lists_;
};

} // namespace trellis
