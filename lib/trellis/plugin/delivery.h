/*
 * Takes messages from the queue shared by a locality and either hands them to local handlers or
 * passes them to the supervisor of their destination. The delivery strategy is a template
 * parameter, so its call is bound at compile time. Foreign handlers are reached through a second
 * plugin, which receives their wrapped calls.
 */
#pragma once
// Routing of messages: the locality leader, the delivery pass over the leader's queue, and the far
// end of the cross-locality protocol (handler calls, external subscriptions and their removal).

#include "trellis/plugin/plugin_base.h"

#include <cstdint>
#include <deque>

namespace trellis::plugin {

class locality_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(locality_plugin_t)
  void activate(actor_base_t* actor) noexcept override;
};

class delivery_plugin_base_t : public plugin_base_t {
public:
  /// Empties the leader's queue; returns how many messages went to other localities.
  virtual std::uint32_t process() noexcept = 0;

  // Not owned: it belongs to the locality leader, so supervisors of one locality point to the same
  // queue.
  std::deque<message_ptr_t>* queue = nullptr;
  address_t* address = nullptr;
  subscription_map_t* subscriptions = nullptr;
  // Stays null when the supervisor has no context at activation.
  message_stringifier_t* stringifier = nullptr;
};

struct local_delivery_t {
  static void delivery(message_ptr_t& message, const handler_lists_t& lists) noexcept;
};

template <typename Strategy> class delivery_plugin_t : public delivery_plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(delivery_plugin_t)

  void activate(actor_base_t* actor) noexcept override;

  // Works from the front until the queue is empty, so messages that handlers add to it meanwhile
  // belong to the same pass. Of three messages with one for another locality, two are handled here
  // and 1 is returned.
  std::uint32_t process() noexcept override {
    std::uint32_t forwarded = 0;
    auto& q = *queue;
    const void* locality = address->locality;
    while (!q.empty()) {
      // Taken out before delivery, so the message stays alive and the queue may change while
      // handlers run.
      message_ptr_t message = std::move(q.front());
      q.pop_front();
      auto& dest = *message->address;
      if (dest.locality == locality) {
        // A null result means there are no recipients, and the message is dropped.
        if (auto* lists = subscriptions->recipients(*message))
          Strategy::delivery(message, *lists);
      } else {
        dest.supervisor.enqueue(std::move(message));
        ++forwarded;
      }
    }
    return forwarded;
  }
};

class foreigners_support_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(foreigners_support_plugin_t)

  void activate(actor_base_t* actor) noexcept override;
  void deactivate() noexcept override;

  virtual void on_call(message_t<payload::handler_call_t>& message) noexcept;
  virtual void on_commit_unsubscription(message_t<payload::commit_unsubscription_t>& message) noexcept;
  virtual void on_subscription_external(message_t<payload::external_subscription_t>& message) noexcept;

  // Must be empty before the plugin can finish deactivating.
  binding_records_t foreign_subscriptions;
};

void activate_delivery(delivery_plugin_base_t& plugin, actor_base_t* actor) noexcept;

template <typename Strategy> void delivery_plugin_t<Strategy>::activate(actor_base_t* actor_) noexcept {
  activate_delivery(*this, actor_);
}

} // namespace trellis::plugin
