#pragma once
// The inbound queue of a locality leader: many producer threads, one consumer (the locality's
// loop). Messages are linked through a field of their own header, so a hand-over between threads
// costs one atomic exchange and one store, and needs no node allocation. Every access is atomic,
// so nothing here is a data race for the memory model or for ThreadSanitizer.

#include "trellis/forward.h"

#include <atomic>
#include <cstdint>

namespace trellis {

struct inbound_node_t {
  std::atomic<inbound_node_t*> inbound_next{nullptr};
};

class inbound_queue_t {
public:
  explicit inbound_queue_t(std::uint32_t = 0) noexcept : head_{&stub_}, tail_{&stub_} {}
  inbound_queue_t(const inbound_queue_t&) = delete;
  inbound_queue_t& operator=(const inbound_queue_t&) = delete;

  /// Takes over one reference of the message. Any thread.
  void push(message_base_t* message) noexcept;
  /// Gives one reference to the caller; false when nothing (complete) is waiting. Consumer only.
  bool pop(message_base_t*& message) noexcept;
  /// Consumer only.
  bool empty() const noexcept;
  /// Nodes are the messages themselves: nothing to reserve.
  void reserve(std::uint32_t) noexcept {}

private:
  void push_node(inbound_node_t* node) noexcept;

  alignas(64) std::atomic<inbound_node_t*> head_;
  alignas(64) inbound_node_t* tail_;
  inbound_node_t stub_;
};

} // namespace trellis
