/*
 * Keeps the subscriptions of one locality in two views: records_ groups the binding records by
 * address, while lists_ holds raw handler pointers by address and message type for finding a
 * message's recipients. Adding, removing and replacing a handler must update both views together,
 * because the records own the handlers that the lists merely point to.
 */
#include "trellis/subscription.h"

#include "trellis/actor_base.h"
#include "trellis/supervisor.h"

#include <algorithm>
#include <cassert>

namespace trellis {

// Searches from the newest record, so among equal bindings the latest is returned; no match gives
// an empty pointer.
binding_record_ptr_t find_binding(const binding_records_t& records, const binding_t& binding) noexcept {
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    if ((*it)->binding == binding)
      return *it;
  return {};
}

// The upgraded handler is another object, so it is swapped in through the locality leader's map,
// where the raw pointers also change.
void binding_record_t::retag(const void* tag) noexcept {
  auto upgraded = binding.handler->upgrade(tag);
  auto& map = binding.handler->actor->supervisor->locality_leader_->subscription_map_;
  map.replace_handler(*this, std::move(upgraded));
}

binding_record_ptr_t subscription_map_t::add(const binding_t& binding) noexcept {
  const void* locality = owner_address->locality;
  bool internal_address = binding.address->locality == locality;
  bool internal_handler = binding.handler->actor->get_address()->locality == locality;
  binding_record_ptr_t record(new binding_record_t(binding, internal_address, internal_handler));
  // An address of another locality still gets a record, but this map stores nothing for it;
  // remove() returns early on the same flag.
  if (!internal_address)
    return record;
  auto* addr = binding.address.get();
  auto& entry = records_[addr];
  if (!entry.address)
    entry.address = binding.address;
  entry.records.emplace_back(record);
  auto& lists = lists_[key_t{addr, binding.handler->message_type()}];
  (internal_handler ? lists.internal_handlers : lists.external_handlers).push_back(binding.handler.get());
  return record;
}

void subscription_map_t::remove(const binding_record_ptr_t& record) noexcept {
  if (!record->internal_address)
    return;
  auto* addr = record->binding.address.get();
  auto* handler = record->binding.handler.get();
  auto it = records_.find(addr);
  assert(it != records_.end());
  if (it == records_.end())
    return;
  auto& records = it->second.records;
  // Matches by handler identity and removes a single record. A handler added twice stays
  // subscribed once after one removal.
  auto rec_it = std::find_if(records.begin(), records.end(),
                             [&](const binding_record_ptr_t& r) { return r->binding.handler.get() == handler; });
  if (rec_it != records.end())
    records.erase(rec_it);
  auto list_it = lists_.find(key_t{addr, handler->message_type()});
  assert(list_it != lists_.end());
  if (list_it != lists_.end()) {
    auto& lists = list_it->second;
    auto& list = record->internal_handler ? lists.internal_handlers : lists.external_handlers;
    auto h = std::find(list.begin(), list.end(), handler);
    if (h != list.end())
      list.erase(h);
    // Dropping the empty pair lets recipients() answer null when nobody is subscribed.
    if (lists.internal_handlers.empty() && lists.external_handlers.empty())
      lists_.erase(list_it);
  }
  // The entry holds the address; release it last, after the lookups above used it.
  if (records.empty())
    records_.erase(it);
}

const handler_lists_t* subscription_map_t::recipients(const message_base_t& message) const noexcept {
  auto it = lists_.find(key_t{message.address.get(), message.type});
  return it == lists_.end() ? nullptr : &it->second;
}

void subscription_map_t::replace_handler(binding_record_t& record, handler_ptr_t new_handler) noexcept {
  auto* old_handler = record.binding.handler.get();
  if (record.internal_address) {
    auto it = lists_.find(key_t{record.binding.address.get(), old_handler->message_type()});
    if (it != lists_.end()) {
      auto& list = record.internal_handler ? it->second.internal_handlers : it->second.external_handlers;
      std::replace(list.begin(), list.end(), old_handler, new_handler.get());
    }
  }
  // Assigned last: this may release the old handler, whose message type and pointer were needed to
  // find and replace the list entry.
  record.binding.handler = std::move(new_handler);
}

} // namespace trellis
