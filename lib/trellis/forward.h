#pragma once
// Forward declarations, counted pointer types and the basic value types of the runtime.

#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <chrono>
#include <cstdint>

namespace trellis {

/// Id of a request or of a timer; both come from one counter per locality.
using request_id_t = std::uint32_t;

/// Every duration handed to the runtime is a signed 64-bit count of microseconds.
using duration_t = std::chrono::microseconds;

/// Actor states; they only grow.
enum class state_t : std::uint32_t {
  new_ = 1,
  initializing = 2,
  initialized = 3,
  operational = 4,
  shutting_down = 5,
  shut_down = 6,
};

/// Who made a subscription.
enum class owner_tag_t : std::uint32_t {
  plugin = 1,
  supervisor = 2,
  foreign = 3,
};

/// A supervisor's reaction to a child failure during its own initialization.
enum class supervisor_policy_t : std::uint32_t {
  fail_supervisor_init = 1,
  shutdown_failed_child = 2,
};

/// When a spawner restarts its child.
enum class restart_policy_t : std::uint32_t {
  always = 0,
  never = 1,
  ask_child = 2,
  after_normal_shutdown = 3,
  after_failure = 4,
};

using counter_policy_t = boost::thread_safe_counter;

struct message_base_t;
template <typename P> struct message_t;
struct address_t;
struct handler_base_t;
struct extended_error_t;
struct binding_record_t;
class actor_base_t;
class supervisor_t;
class system_context_t;
class message_stringifier_t;
struct timer_handler_base_t;

using message_ptr_t = boost::intrusive_ptr<message_base_t>;
using address_ptr_t = boost::intrusive_ptr<address_t>;
using handler_ptr_t = boost::intrusive_ptr<handler_base_t>;
using extended_error_ptr_t = boost::intrusive_ptr<extended_error_t>;
using binding_record_ptr_t = boost::intrusive_ptr<binding_record_t>;
using actor_ptr_t = boost::intrusive_ptr<actor_base_t>;
using supervisor_ptr_t = boost::intrusive_ptr<supervisor_t>;
using system_context_ptr_t = boost::intrusive_ptr<system_context_t>;

namespace plugin {
class plugin_base_t;
}

} // namespace trellis
