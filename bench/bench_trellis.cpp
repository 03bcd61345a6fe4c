// Runtime benchmarks within one locality: one-way and ping-pong delivery, timers, actor churn.

#include "trellis/test/test_backend.h"
#include "trellis/thread/supervisor_thread.h"
#include "trellis/trellis.h"

#include <benchmark/benchmark.h>

namespace {

using namespace trellis;

// The value counts the messages still to follow in an exchange. Each handler answers with the
// other type and a value one lower, and zero ends the exchange.
struct ping_t {
  std::uint64_t value;
};
struct pong_t {
  std::uint64_t value;
};

// One actor serves every row. Without a partner it only counts what arrives; with one it bounces
// each non-zero ping or pong back, so two sinks pointed at each other keep going until the value
// runs out.
class sink_t : public actor_base_t {
public:
  using actor_base_t::actor_base_t;
  void configure(plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    // The cast below is valid only once the identity has matched the starter plugin, and the
    // activated() test keeps the subscriptions out of calls where the plugin is not active.
    if (plugin.activated() && plugin.identity() == plugin::starter_plugin_t::class_identity()) {
      auto& s = static_cast<plugin::starter_plugin_t&>(plugin);
      s.subscribe_actor(&sink_t::on_ping);
      s.subscribe_actor(&sink_t::on_pong);
    }
  }
  void on_ping(message_t<ping_t>& m) noexcept {
    ++received;
    if (partner && m.payload.value)
      send<pong_t>(partner, m.payload.value - 1);
  }
  void on_pong(message_t<pong_t>& m) noexcept {
    ++received;
    if (partner && m.payload.value)
      send<ping_t>(partner, m.payload.value - 1);
  }
  void on_tick(request_id_t, bool) noexcept { ++received; }

  address_ptr_t partner;
  std::uint64_t received = 0;
};

struct locality_t {
  // Declared before sup, whose initialiser uses it; members are destroyed in reverse, so the
  // supervisor reference is released first.
  boost::intrusive_ptr<test::system_context_test_t> ctx{new test::system_context_test_t()};
  boost::intrusive_ptr<test::supervisor_test_t> sup =
      ctx->create_supervisor<test::supervisor_test_t>().timeout(std::chrono::seconds(1)).finish();
  locality_t() { test::run({sup.get()}); }
  // Asking for shutdown is only the first half: the supervisor has to be run again, on this
  // thread, to work through it before the members go.
  ~locality_t() {
    sup->do_shutdown();
    test::run({sup.get()});
  }
  // Runs the supervisor before returning, so that the sink's start-up is handled here and not
  // inside a caller's timed loop.
  boost::intrusive_ptr<sink_t> make_sink() {
    auto s = sup->create_actor<sink_t>().timeout(std::chrono::seconds(1)).finish();
    test::run({sup.get()});
    return s;
  }
};

void BM_OneWayLocal(benchmark::State& state) {
  locality_t l;
  auto sink = l.make_sink();
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < batch; ++i)
      sink->send<ping_t>(sink->get_address(), std::uint64_t{0});
    // The whole batch is queued first and then drained in one call, so an iteration covers both
    // sending and delivery. The sink has no partner, so no replies are added to the 1024 pings.
    l.sup->process();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_OneWayLocal)->Arg(1024);

void BM_PingPongLocal(benchmark::State& state) {
  locality_t l;
  auto a = l.make_sink();
  auto b = l.make_sink();
  a->partner = b->get_address();
  b->partner = a->get_address();
  const auto rounds = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    // Starting at rounds - 1 gives exactly `rounds` deliveries: with 1024 the first ping carries
    // 1023, and the message carrying 0 is the 1024th and gets no answer.
    a->send<ping_t>(b->get_address(), rounds - 1);
    l.sup->process();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rounds));
}
BENCHMARK(BM_PingPongLocal)->Arg(1024);

// Start and cancel one timer while 10^4 others stay armed, on the thread back end's timer list.
void BM_TimerStartCancelWithManyArmed(benchmark::State& state) {
  boost::intrusive_ptr<thread::system_context_thread_t> ctx(new thread::system_context_thread_t());
  auto sup = ctx->create_supervisor<thread::supervisor_thread_t>().timeout(std::chrono::seconds(1)).finish();
  auto sink = sup->create_actor<sink_t>().timeout(std::chrono::seconds(1)).finish();
  std::vector<request_id_t> armed;
  for (int i = 0; i < 10'000; ++i) {
    auto id = sup->next_request_id();
    // Deadlines run from 3600 to 3699 seconds, a hundred timers on each, far enough away not to
    // fire during the benchmark.
    sink->start_timer(id, std::chrono::seconds(3600 + i % 100), *sink, &sink_t::on_tick);
    armed.push_back(id);
  }
  for (auto _ : state) {
    auto id = sup->next_request_id();
    // Due before all the armed timers, so in deadline order its place is ahead of the other
    // 10,000.
    sink->start_timer(id, std::chrono::seconds(1800), *sink, &sink_t::on_tick);
    sink->cancel_timer(id);
  }
  for (auto id : armed)
    sink->cancel_timer(id);
  state.SetItemsProcessed(state.iterations());
  // The loop has not run yet: let it run the tree's shutdown on this thread.
  sup->do_shutdown();
  ctx->run();
}
BENCHMARK(BM_TimerStartCancelWithManyArmed);

void BM_ActorChurn(benchmark::State& state) {
  locality_t l;
  // One item is a whole life: creation, start-up on the first run, and shutdown on the second. The
  // supervisor is shared by all iterations and stays up.
  for (auto _ : state) {
    auto a = l.sup->create_actor<sink_t>().timeout(std::chrono::seconds(1)).finish();
    test::run({l.sup.get()});
    a->do_shutdown();
    test::run({l.sup.get()});
    benchmark::DoNotOptimize(a->get_state());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActorChurn);

} // namespace
