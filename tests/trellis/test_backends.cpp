// The thread and asio back ends on real threads.

#include "trellis/support/threads.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <mutex>
#include <optional>
#include <vector>

namespace trellis_test {
namespace {

struct wake_t {
  int value = 0;
};

/// Reports through atomics what happened on its loop thread.
class signal_actor_t : public actor_base_t {
public:
  using actor_base_t::actor_base_t;

  // Runs for every plugin and phase; the handler is subscribed only when the starter plugin is
  // reported as activated.
  void configure(plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == plugin::starter_plugin_t::class_identity())
      static_cast<plugin::starter_plugin_t&>(plugin).subscribe_actor(&signal_actor_t::on_wake);
  }
  void on_start() noexcept override {
    actor_base_t::on_start();
    if (with_timers) {
      fire_id = supervisor->next_request_id();
      cancel_id = supervisor->next_request_id();
      // The two timers cover both outcomes: the short one expires by itself, while the 30 second
      // one is cancelled below and must not wait for its time.
      start_timer(fire_id, std::chrono::milliseconds(5), *this, &signal_actor_t::on_timer);
      start_timer(cancel_id, std::chrono::seconds(30), *this, &signal_actor_t::on_timer);
      cancel_timer(cancel_id);
    }
    // Set last, so a test thread that sees true knows that the timer ids and timers above are in
    // place.
    started = true;
  }
  void on_wake(message_t<wake_t>& message) noexcept { woken = message.payload.value; }
  void on_timer(request_id_t id, bool cancelled) noexcept {
    // Runs on the loop thread while the test thread polls the same vector, hence the lock on both
    // sides.
    std::lock_guard lock(mutex);
    triggers.emplace_back(id, cancelled);
  }

  bool with_timers = false;
  request_id_t fire_id = 0;
  request_id_t cancel_id = 0;
  std::atomic_bool started{false};
  std::atomic_int woken{0};
  std::mutex mutex;
  std::vector<std::pair<request_id_t, bool>> triggers;
};

template <typename Loop> boost::intrusive_ptr<signal_actor_t> make_signal(Loop& loop, bool with_timers) {
  auto a = loop.sup->template create_actor<signal_actor_t>().timeout(std::chrono::seconds(5)).finish();
  // A plain bool is enough: it is written before start() creates the loop thread, and on_start()
  // reads it on that thread.
  a->with_timers = with_timers;
  return a;
}

// Runs the same check on either back end. Loop needs a sup member, start() and join(), which both
// loop fixtures have.
template <typename Loop> void check_timers() {
  Loop loop;
  auto actor = make_signal(loop, true);
  loop.start();
  // Two entries are expected, one for the cancellation and one for the expiry.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(actor->mutex);
    return actor->triggers.size() == 2;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // nothing more may come
  {
    std::lock_guard lock(actor->mutex);
    // The order matters: the cancellation is reported at once with true, the 5 ms expiry follows
    // with false. A cancelled timer still calls its handler, exactly once.
    EXPECT_EQ(actor->triggers,
              (std::vector<std::pair<request_id_t, bool>>{{actor->cancel_id, true}, {actor->fire_id, false}}));
  }
  loop.sup->shutdown();
  EXPECT_TRUE(loop.join());
  // Read only after join(), when the loop thread has ended and can no longer change the states.
  EXPECT_EQ(loop.sup->get_state(), state_t::shut_down);
  EXPECT_EQ(actor->get_state(), state_t::shut_down);
}

TEST(ThreadBackend, TimerFiresOnceAndCancelsOnce) { check_timers<thread_loop_t>(); }
TEST(AsioBackend, TimerFiresOnceAndCancelsOnce) { check_timers<asio_loop_t>(); }

TEST(ThreadBackend, ShutdownFromForeignThreadEndsRun) {
  thread_loop_t loop;
  auto actor = make_signal(loop, false);
  loop.start();
  ASSERT_TRUE(wait_for([&] { return actor->started.load(); }));
  // The caller is neither the loop thread nor the thread that built the supervisor, so the request
  // has to cross into the loop and wake it.
  std::thread other([&] { loop.sup->shutdown(); });
  other.join();
  EXPECT_TRUE(loop.join());
  EXPECT_EQ(loop.sup->get_state(), state_t::shut_down);
  EXPECT_EQ(actor->get_state(), state_t::shut_down);
}

TEST(AsioBackend, ShutdownFromForeignThreadEndsTheRunLoop) {
  asio_loop_t loop;
  auto actor = make_signal(loop, false);
  loop.start();
  ASSERT_TRUE(wait_for([&] { return actor->started.load(); }));
  std::thread other([&] { loop.sup->shutdown(); });
  other.join();
  EXPECT_TRUE(loop.join());
  EXPECT_EQ(loop.sup->get_state(), state_t::shut_down);
}

// Adds user and system time of all threads in the process; 1 s and 500000 microseconds of user
// time count as 1.5. Time spent asleep adds nothing, which is what the idle test relies on.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

TEST(ThreadBackend, IdleLoopSleepsAndEnqueueWakesIt) {
  thread_loop_t loop;
  auto actor = make_signal(loop, false);
  loop.start();
  ASSERT_TRUE(wait_for([&] { return actor->started.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50)); // past the spin phase
  auto before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto spent = process_cpu_seconds() - before;
  // The limit is a tenth of the 2 s measured; a loop that kept spinning would use close to 2 s of
  // processor time.
  EXPECT_LT(spent, 0.2) << "an idle loop should sleep";
  // Sent from the test thread while the loop sleeps. The value 7 differs from the initial 0, so
  // seeing it proves delivery.
  loop.sup->enqueue(make_message<wake_t>(actor->get_address(), 7));
  EXPECT_TRUE(wait_for([&] { return actor->woken.load() == 7; }));
  loop.sup->shutdown();
  EXPECT_TRUE(loop.join());
}

TEST(AsioBackend, BuilderWithoutStrandIsMisconfigured) {
  boost::asio::io_context io;
  boost::intrusive_ptr<asio_context_t> ctx(new asio_context_t(io));
  // No strand is given, so finish() returns null and reports through on_error(), which this
  // context records instead of ending the process.
  auto sup = ctx->create_supervisor<asio::supervisor_asio_t>().timeout(std::chrono::seconds(1)).finish();
  EXPECT_FALSE(sup);
  auto errors = ctx->log.texts();
  ASSERT_EQ(errors.size(), 1u);
  // No actor was built, so the text names 'unknown' and the error carries the identity of the
  // context.
  EXPECT_EQ(errors[0], "actor 'unknown' error: " + ctx->identity() + " actor is misconfigured");
}

// Creating a registry and being given the address of another one exclude each other; the builder
// has to refuse the pair.
TEST(ThreadBackend, RegistryGivenAndCreatedIsMisconfigured) {
  thread_loop_t owner;
  boost::intrusive_ptr<thread_context_t> ctx(new thread_context_t());
  auto sup = ctx->create_supervisor<thread::supervisor_thread_t>()
                 .timeout(std::chrono::seconds(1))
                 .create_registry()
                 .registry_address(owner.sup->get_address())
                 .finish();
  EXPECT_FALSE(sup);
  ASSERT_EQ(ctx->log.texts().size(), 1u);
  // The owner was needed only for its address, but it is still taken through a full start and
  // shutdown.
  owner.start();
  owner.sup->shutdown();
  EXPECT_TRUE(owner.join());
}

/// Waits on an asio timer of its own through a forwarder.
class waiter_t : public actor_base_t {
public:
  using actor_base_t::actor_base_t;
  void on_start() noexcept override {
    actor_base_t::on_start();
    // The cast is valid only under an asio supervisor; the test creates this actor on an
    // asio_loop_t.
    auto& sup = static_cast<asio::supervisor_asio_t&>(*supervisor);
    // The timer has to belong to the io_context under the strand, which can be reached only
    // through the supervisor. That is why it is an optional filled here and not in the
    // constructor.
    timer.emplace(sup.get_strand().get_inner_executor().context());
    timer->expires_after(std::chrono::milliseconds(1));
    timer->async_wait(asio::make_forwarder(*this, &waiter_t::on_wait));
  }
  void on_wait(const boost::system::error_code& ec) noexcept {
    // Stored before the message is sent, so once woken is seen as true, ok has its final value.
    ok = !ec;
    // Sent from the completion: delivered by the pass the forwarder runs afterwards.
    send<wake_t>(address, 1);
    timer.reset();
  }
  void configure(plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == plugin::starter_plugin_t::class_identity())
      static_cast<plugin::starter_plugin_t&>(plugin).subscribe_actor(&waiter_t::on_wake);
  }
  void on_wake(message_t<wake_t>&) noexcept { woken = true; }

  std::optional<boost::asio::steady_timer> timer;
  std::atomic_bool ok{false};
  std::atomic_bool woken{false};
};

TEST(AsioBackend, ForwarderBringsCompletionBackToTheStrand) {
  asio_loop_t loop;
  auto waiter = loop.sup->create_actor<waiter_t>().timeout(std::chrono::seconds(5)).finish();
  loop.start();
  // woken is set by a message sent from the timer's completion, so this fails if the completion
  // runs but its messages are never delivered.
  EXPECT_TRUE(wait_for([&] { return waiter->woken.load(); }));
  EXPECT_TRUE(waiter->ok.load());
  loop.sup->shutdown();
  EXPECT_TRUE(loop.join());
}

} // namespace
} // namespace trellis_test
