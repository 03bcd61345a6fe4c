// Runtime benchmarks across threads: one-way throughput from several producers into one
// consumer, and request round trips with the responder busy or idle.

#include "trellis/asio/supervisor_asio.h"
#include "trellis/thread/supervisor_thread.h"
#include "trellis/trellis.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace trellis;
using clock_type = std::chrono::steady_clock;

// The handlers ignore the value; only the number of items delivered matters.
struct item_t {
  std::uint32_t value;
};
// The amount of work for one run: items to send for a producer, round trips to make for a
// requester.
struct go_t {
  std::uint64_t count;
};
// A producer's message to itself, meaning that part of its count is still unsent.
struct more_t {};

/// Binds the given members once the starter plugin is configured (phase 2).
template <typename... Fns> void bind_handlers(plugin::plugin_base_t& plugin, Fns... fns) {
  // A binding is made only for the active starter plugin; for any other plugin the cast below
  // would be invalid.
  if (!plugin.activated() || plugin.identity() != plugin::starter_plugin_t::class_identity())
    return;
  auto& starter = static_cast<plugin::starter_plugin_t&>(plugin);
  (starter.subscribe_actor(fns), ...);
}

/// Messages sent to an actor before its handlers are subscribed are dropped: the benchmarks start
/// only once every actor is operational.
class ready_actor_t : public actor_base_t {
public:
  using actor_base_t::actor_base_t;
  void on_start() noexcept override {
    actor_base_t::on_start();
    // Set after the base class has handled the start. The release store pairs with the acquire
    // load in wait_ready.
    ready.store(true, std::memory_order_release);
  }
  std::atomic_bool ready{false};
};

// Waits for the actors in turn, so it returns only when all are ready. Their loops must already be
// started, or it spins forever.
void wait_ready(std::initializer_list<const ready_actor_t*> actors) {
  for (auto* a : actors)
    while (!a->ready.load(std::memory_order_acquire))
      std::this_thread::yield();
}

class consumer_t : public ready_actor_t {
public:
  using ready_actor_t::ready_actor_t;
  void configure(plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    bind_handlers(plugin, &consumer_t::on_item);
  }
  void on_item(message_t<item_t>&) noexcept {
    // A plain load and store suffice in place of an atomic increment because only the consumer's
    // own loop writes the counter. The release store pairs with the acquire load of the benchmark
    // thread that polls it.
    received.store(received.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  std::atomic<std::uint64_t> received{0};
};

class producer_t : public ready_actor_t {
public:
  using ready_actor_t::ready_actor_t;
  void configure(plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    bind_handlers(plugin, &producer_t::on_go, &producer_t::on_more);
  }
  void on_go(message_t<go_t>& m) noexcept {
    // Overwrites what is left of an earlier run, so the next go_t must wait until the previous
    // count has been sent. The benchmark ensures this by waiting for every item to arrive.
    left = m.payload.count;
    send_some();
  }
  void on_more(message_t<more_t>&) noexcept { send_some(); }
  // Sends at most 512 items, then queues more_t to itself instead of looping on, so the loop can
  // handle other messages between batches. A count of 200,000 takes 390 full batches and a last
  // one of 320, with 390 more_t messages in between.
  void send_some() noexcept {
    for (int i = 0; i < 512 && left; ++i, --left)
      send<item_t>(target, 1u);
    if (left)
      send<more_t>(address);
  }
  address_ptr_t target;
  std::uint64_t left = 0;
};

// -- loops -------------------------------------------------------------------

struct loop_t {
  virtual ~loop_t() = default;
  virtual supervisor_t& sup() = 0;
  virtual void start() = 0;
  // Can be called twice, as happens when a benchmark stops a loop that its destructor then stops
  // again: after the first join the thread is no longer joinable. Must not be called from the
  // loop's own thread, which cannot join itself.
  void stop() {
    sup().shutdown();
    if (thread.joinable())
      thread.join();
  }
  std::thread thread;
};

struct thread_loop_t final : loop_t {
  boost::intrusive_ptr<thread::system_context_thread_t> ctx{new thread::system_context_thread_t()};
  boost::intrusive_ptr<thread::supervisor_thread_t> root =
      ctx->create_supervisor<thread::supervisor_thread_t>().timeout(std::chrono::seconds(5)).finish();
  supervisor_t& sup() override { return *root; }
  void start() override {
    // The thread holds its own reference to the context, so the context outlives run().
    thread = std::thread([c = ctx] { c->run(); });
  }
  // Stopping belongs in the derived destructor: in the base destructor root would be gone and
  // sup() would be pure virtual again. Without the join, destroying a running std::thread would
  // terminate the program.
  ~thread_loop_t() override { stop(); }
};

struct asio_loop_t final : loop_t {
  // Comes first because the strand and the context are built from it, and so it is also destroyed
  // after them.
  boost::asio::io_context io;
  asio::strand_ptr_t strand = std::make_shared<asio::strand_t>(io.get_executor());
  boost::intrusive_ptr<asio::system_context_asio_t> ctx{new asio::system_context_asio_t(io)};
  boost::intrusive_ptr<asio::supervisor_asio_t> root = ctx->create_supervisor<asio::supervisor_asio_t>()
                                                           .timeout(std::chrono::seconds(5))
                                                           .strand(strand)
                                                           .guard_context()
                                                           .finish();
  supervisor_t& sup() override { return *root; }
  void start() override {
    root->start();
    // Captures a bare pointer, which holds because the destructor joins this thread before any
    // member is destroyed.
    thread = std::thread([this] { io.run(); });
  }
  ~asio_loop_t() override { stop(); }
};

template <typename Loop> std::unique_ptr<loop_t> make_loop() { return std::make_unique<Loop>(); }

// Both benchmarks call this before the loop is started, so the actor is created while no other
// thread is running its supervisor.
template <typename Actor> boost::intrusive_ptr<Actor> add(loop_t& loop) {
  return loop.sup().create_actor<Actor>().timeout(std::chrono::seconds(5)).finish();
}

// Only the consumer's kind of loop varies between the rows; the producers each get a thread loop
// of their own.
template <typename ConsumerLoop> void BM_CrossThreadOneWay(benchmark::State& state) {
  const auto producers = static_cast<int>(state.range(0));
  const std::uint64_t per_producer = 200'000;
  auto consumer_loop = make_loop<ConsumerLoop>();
  auto consumer = add<consumer_t>(*consumer_loop);
  std::vector<std::unique_ptr<loop_t>> loops;
  std::vector<boost::intrusive_ptr<producer_t>> senders;
  for (int i = 0; i < producers; ++i) {
    loops.push_back(make_loop<thread_loop_t>());
    senders.push_back(add<producer_t>(*loops.back()));
    // A plain member, so it is set before the producer's thread starts; starting the thread makes
    // the write visible there.
    senders.back()->target = consumer->get_address();
  }
  consumer_loop->start();
  for (auto& l : loops)
    l->start();
  wait_ready({consumer.get()});
  for (auto& p : senders)
    wait_ready({p.get()});
  std::uint64_t expected = 0;
  for (auto _ : state) {
    // Cumulative, because the consumer's counter is never reset: with three producers the targets
    // are 600,000, then 1,200,000, and so on.
    expected += per_producer * static_cast<std::uint64_t>(producers);
    auto begin = clock_type::now();
    // Handed in from this thread, as any foreign thread may: the producers then send on their own.
    for (int i = 0; i < producers; ++i)
      loops[static_cast<std::size_t>(i)]->sup().enqueue(
          make_message<go_t>(senders[static_cast<std::size_t>(i)]->get_address(), per_producer));
    while (consumer->received.load(std::memory_order_acquire) < expected)
      std::this_thread::yield();
    // Covers the time from before the first go_t is handed in until this thread sees the last item
    // counted; starting and stopping the loops is left out.
    state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - begin).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(expected));
  for (auto& l : loops)
    l->stop();
  consumer_loop->stop();
}
BENCHMARK_TEMPLATE(BM_CrossThreadOneWay, thread_loop_t)->Arg(1)->Arg(3)->Arg(8)->UseManualTime()->Iterations(5);
BENCHMARK_TEMPLATE(BM_CrossThreadOneWay, asio_loop_t)->Arg(1)->Arg(3)->Arg(8)->UseManualTime()->Iterations(5);

// -- request round trip ------------------------------------------------------

struct probe_request_t {
  using response_t = empty_response_t;
};

class responder_t : public ready_actor_t {
public:
  using ready_actor_t::ready_actor_t;
  void configure(plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    bind_handlers(plugin, &responder_t::on_request, &responder_t::on_item);
  }
  void on_request(request_message_t<probe_request_t>& m) noexcept { reply_to(m); }
  // Does nothing on purpose: it gives the flood's messages a handler to run, so they keep the
  // responder's loop occupied.
  void on_item(message_t<item_t>&) noexcept {}
};

// Keeps one request in flight at a time, each response triggering the next, so a single sent_at is
// enough to time them all.
class requester_t : public ready_actor_t {
public:
  using ready_actor_t::ready_actor_t;
  void configure(plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    bind_handlers(plugin, &requester_t::on_go, &requester_t::on_response);
  }
  void on_go(message_t<go_t>& m) noexcept {
    left = m.payload.count;
    ask();
  }
  void ask() noexcept {
    sent_at = clock_type::now();
    request<probe_request_t>(responder).send(std::chrono::seconds(5));
  }
  void on_response(response_message_t<probe_request_t>&) noexcept {
    // Taken before ask() overwrites sent_at, and in microseconds, as the counter names say.
    samples.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - sent_at).count());
    // Decrements before testing, so a count of 20,000 gives 20,000 samples. The count must be at
    // least 1: zero would wrap round to a huge number.
    if (--left)
      ask();
    else
      done.store(true, std::memory_order_release);
  }
  address_ptr_t responder;
  std::uint64_t left = 0;
  clock_type::time_point sent_at;
  std::vector<double> samples;
  std::atomic_bool done{false};
};

void BM_RequestRoundTrip(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  thread_loop_t requester_loop;
  thread_loop_t responder_loop;
  auto responder = add<responder_t>(responder_loop);
  auto requester = add<requester_t>(requester_loop);
  requester->responder = responder->get_address();
  responder_loop.start();
  requester_loop.start();
  wait_ready({responder.get(), requester.get()});
  // Busy: another thread hands the responder a message about every microsecond, so its loop
  // never gets to sleep.
  std::atomic_bool flooding{busy};
  // Started in the idle row too, where flooding is already false and the thread ends at once, so
  // the join below works for both.
  std::thread flood([&] {
    while (flooding.load(std::memory_order_relaxed)) {
      responder_loop.sup().enqueue(make_message<item_t>(responder->get_address(), 1u));
      auto until = clock_type::now() + std::chrono::microseconds(1);
      // Spins because a sleep is too coarse for a gap of one microsecond.
      while (clock_type::now() < until) {
      }
    }
  });
  const std::uint64_t rounds = 20'000;
  for (auto _ : state) {
    requester_loop.sup().enqueue(make_message<go_t>(requester->get_address(), rounds));
    while (!requester->done.load(std::memory_order_acquire))
      std::this_thread::yield();
  }
  flooding = false;
  // The flood uses the responder's supervisor, so it has to end before that loop is stopped. The
  // requester's loop is joined before its samples are read here without a lock.
  flood.join();
  requester_loop.stop();
  responder_loop.stop();
  auto& s = requester->samples;
  std::sort(s.begin(), s.end());
  state.counters["p50_us"] = s[s.size() / 2];
  // Indexes into the sorted samples: with 20,000 of them the median is at 10,000 and the 99th
  // percentile at 19,800.
  state.counters["p99_us"] = s[s.size() * 99 / 100];
  state.SetItemsProcessed(static_cast<std::int64_t>(s.size()));
}
// One iteration only, because the requester's done flag is never cleared and a second pass would
// not wait for its round trips.
BENCHMARK(BM_RequestRoundTrip)->ArgName("busy")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
