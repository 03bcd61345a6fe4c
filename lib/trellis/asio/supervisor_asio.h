/*
 * Ties the runtime to boost.asio. The builder adds the strand to the settings that must be given;
 * the supervisor keeps that strand together with its timers and an optional work guard. An actor
 * passes a forwarder as the completion handler of its own asio operation. The completion only
 * posts to the strand; there the member function runs, and the locality leader then delivers the
 * messages it sent. Counted actor pointers in the forwarder and in the posted call keep the actor
 * alive across both hops.
 */
#pragma once
// Supervisors as strand handlers on a boost.asio I/O context. Every supervisor on one strand
// shares the strand as locality and one locality leader. enqueue and shutdown may be called from
// any thread; everything else runs on the strand.

#include "trellis/builder.h"
#include "trellis/supervisor.h"
#include "trellis/system_context.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>

namespace trellis::asio {

using strand_t = boost::asio::strand<boost::asio::io_context::executor_type>;
using strand_ptr_t = std::shared_ptr<strand_t>;

class system_context_asio_t : public system_context_t {
public:
  explicit system_context_asio_t(boost::asio::io_context& io_context_) noexcept : io_context{io_context_} {}

  // Held by reference, so the I/O context must outlive this object.
  boost::asio::io_context& io_context;
};

struct supervisor_config_asio_t : supervisor_config_t {
  using supervisor_config_t::supervisor_config_t;
  strand_ptr_t strand;
  bool guard_context = false;
};

template <typename X> class supervisor_config_asio_builder_t : public supervisor_config_builder_t<X> {
  using parent_t = supervisor_config_builder_t<X>;

public:
  using typename parent_t::builder_t;

  // Adds bit 4 to the two time-out bits, so the mask starts at 3 | 4 = 7 and validation fails
  // until the strand setter has run as well.
  template <typename... Args> supervisor_config_asio_builder_t(Args&&... args) : parent_t(std::forward<Args>(args)...) {
    // The enumerator needs its qualifier because the setter named strand hides it in this class.
    this->requirement_mask |= parent_t::strand;
  }

  builder_t&& strand(const strand_ptr_t& value) && noexcept {
    this->config.strand = value;
    this->requirement_mask &= ~parent_t::strand;
    return std::move(this->self());
  }
  builder_t&& guard_context(bool value = true) && noexcept {
    this->config.guard_context = value;
    return std::move(this->self());
  }
};

class supervisor_asio_t : public supervisor_t {
public:
  using config_t = supervisor_config_asio_t;
  template <typename X> using config_builder_t = supervisor_config_asio_builder_t<X>;

  explicit supervisor_asio_t(supervisor_config_asio_t& config);
  ~supervisor_asio_t() override;

  void shutdown_finish() noexcept override;
  address_ptr_t make_address() noexcept override;
  void start() noexcept override;
  void shutdown() noexcept override;
  void enqueue(message_ptr_t message) noexcept override;
  void do_start_timer(duration_t interval, timer_handler_base_t& handler) noexcept override;
  void do_cancel_timer(request_id_t id) noexcept override;

  /// The strand-side processing of the locality.
  void do_process() noexcept;

  strand_t& get_strand() const noexcept { return *strand; }

private:
  // The record owns the asio timer but only borrows the handler. Destroying a steady_timer cancels
  // its pending wait, whose completion still arrives, with operation_aborted.
  struct timer_record_t {
    std::unique_ptr<boost::asio::steady_timer> timer;
    timer_handler_base_t* handler;
  };
  void on_timer_expired(request_id_t id) noexcept;

  // A plain map without a lock, so only code on the strand may touch it.
  std::unordered_map<request_id_t, timer_record_t> timers;
  strand_ptr_t strand;
  /// A processing call is posted and has not begun draining yet: later enqueues need no post.
  std::atomic_bool scheduled{false};
  // While engaged, it keeps io_context::run from returning for lack of work.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
};

/// Brings the completion of an actor's own asio operation back onto its supervisor's strand,
/// then delivers what the member function sent.
template <typename Actor, typename OnSuccess, typename OnError = void> struct forwarder_t {
  boost::intrusive_ptr<Actor> actor;
  OnSuccess on_success;
  OnError on_error;

  // May run on any thread that serves the I/O context, so it calls nothing on the actor except
  // get_supervisor. Exactly one of the two callbacks is posted; on an error the result is dropped.
  template <typename T> void operator()(const boost::system::error_code& ec, T&& result) {
    // The cast is unchecked: the actor must live under an asio supervisor.
    auto& sup = static_cast<supervisor_asio_t&>(actor->get_supervisor());
    // post never runs the function inside this call, so the callback cannot start in the middle of
    // other strand work. The result is moved into the closure because it must survive until then.
    if (!ec)
      boost::asio::post(sup.get_strand(), [a = actor, fn = on_success, r = std::forward<T>(result)]() mutable {
        ((*a).*fn)(std::move(r));
        finish(*a);
      });
    else
      boost::asio::post(sup.get_strand(), [a = actor, fn = on_error, ec]() mutable {
        ((*a).*fn)(ec);
        finish(*a);
      });
  }
  static void finish(Actor& a) noexcept {
    a.get_supervisor().get_locality_leader()->delivery_process();
  }
};

// For operations that complete with an error code alone, such as a timer wait. The one callback
// receives success and failure alike and has to test the code itself.
template <typename Actor, typename OnCompletion> struct forwarder_t<Actor, OnCompletion, void> {
  boost::intrusive_ptr<Actor> actor;
  OnCompletion on_completion;

  void operator()(const boost::system::error_code& ec) {
    auto& sup = static_cast<supervisor_asio_t&>(actor->get_supervisor());
    boost::asio::post(sup.get_strand(), [a = actor, fn = on_completion, ec]() mutable {
      ((*a).*fn)(ec);
      a->get_supervisor().get_locality_leader()->delivery_process();
    });
  }
};

template <typename Actor, typename OnSuccess, typename OnError>
forwarder_t<Actor, OnSuccess, OnError> make_forwarder(Actor& actor, OnSuccess on_success, OnError on_error) {
  return {boost::intrusive_ptr<Actor>(&actor), on_success, on_error};
}

// Leaves OnError at its default of void, which selects the specialization with a single callback.
template <typename Actor, typename OnCompletion>
forwarder_t<Actor, OnCompletion> make_forwarder(Actor& actor, OnCompletion on_completion) {
  return {boost::intrusive_ptr<Actor>(&actor), on_completion};
}

} // namespace trellis::asio
