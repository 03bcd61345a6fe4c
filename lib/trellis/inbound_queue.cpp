/*
 * Producers append at the head and the single consumer takes from the tail. A stub node keeps the
 * list from ever being without a node.
 */
#include "trellis/inbound_queue.h"

#include "trellis/message.h"

namespace trellis {

void inbound_queue_t::push_node(inbound_node_t* node) noexcept {
  node->inbound_next.store(nullptr, std::memory_order_relaxed);
  // The exchange fixes the order among producers. Until the next store links the node, the
  // consumer cannot reach it.
  auto* prev = head_.exchange(node, std::memory_order_acq_rel);
  prev->inbound_next.store(node, std::memory_order_release);
}

void inbound_queue_t::push(message_base_t* message) noexcept { push_node(message); }

bool inbound_queue_t::pop(message_base_t*& message) noexcept {
  auto* tail = tail_;
  auto* next = tail->inbound_next.load(std::memory_order_acquire);
  if (tail == &stub_) {
    if (!next)
      return false;
    tail_ = tail = next;
    next = next->inbound_next.load(std::memory_order_acquire);
  }
  if (next) {
    tail_ = next;
    message = static_cast<message_base_t*>(tail);
    return true;
  }
  // tail is the last linked node; a producer may be between its exchange and its link.
  if (tail != head_.load(std::memory_order_acquire))
    return false;
  // The last message needs a successor before it can leave, so the stub goes in behind it.
  push_node(&stub_);
  next = tail->inbound_next.load(std::memory_order_acquire);
  if (next) {
    tail_ = next;
    message = static_cast<message_base_t*>(tail);
    return true;
  }
  // Another producer got in before the stub and has not linked yet; the message stays for a later
  // pop.
  return false;
}

bool inbound_queue_t::empty() const noexcept {
  auto* tail = tail_;
  if (tail != &stub_)
    return false;
  return tail->inbound_next.load(std::memory_order_acquire) == nullptr;
}

} // namespace trellis
