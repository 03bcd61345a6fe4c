// Many messages between real threads: none lost, none duplicated, each producer's order kept.

#include "trellis/support/threads.h"

#include <gtest/gtest.h>

#include <vector>

namespace trellis_test {
namespace {

// The sequence number counts per producer from 0, so the consumer can check each producer's order
// without assuming one between producers.
struct item_t {
  std::uint32_t producer;
  std::uint32_t seq;
};
struct next_batch_t {};
struct go_t {};
struct ack_t {
  std::uint32_t received;
};

class consumer_t : public actor_base_t {
public:
  using actor_base_t::actor_base_t;

  void configure(plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == plugin::starter_plugin_t::class_identity())
      static_cast<plugin::starter_plugin_t&>(plugin).subscribe_actor(&consumer_t::on_item);
  }
  void on_start() noexcept override {
    actor_base_t::on_start();
    started.store(true, std::memory_order_release);
  }
  void on_item(message_t<item_t>& message) noexcept {
    auto& p = message.payload;
    // The index is checked first, because the lookup would otherwise read past the vector. On a
    // mismatch the expected number stays: if 5 is due and 6 arrives, that item and all later ones
    // count as errors, while a repeated 4 counts once.
    if (p.producer >= expected.size() || p.seq != expected[p.producer])
      errors.fetch_add(1, std::memory_order_relaxed);
    else
      ++expected[p.producer];
    // The release pairs with the acquire load in the test's wait. n includes this message, so the
    // first message gives 1.
    auto n = received.fetch_add(1, std::memory_order_release) + 1;
    // Every so often tell the producers how far we are, so traffic goes both ways.
    if (n % 4096 == 0)
      for (auto& addr : producers)
        send<ack_t>(addr, n);
  }

  std::vector<std::uint32_t> expected;
  std::vector<address_ptr_t> producers;
  std::atomic<std::uint32_t> received{0};
  std::atomic<std::uint32_t> errors{0};
  std::atomic_bool started{false};
};

class producer_t : public actor_base_t {
public:
  using actor_base_t::actor_base_t;

  void configure(plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == plugin::starter_plugin_t::class_identity()) {
      auto& starter = static_cast<plugin::starter_plugin_t&>(plugin);
      starter.subscribe_actor(&producer_t::on_next);
      starter.subscribe_actor(&producer_t::on_ack);
      starter.subscribe_actor(&producer_t::on_go);
    }
  }
  void on_start() noexcept override {
    actor_base_t::on_start();
    started.store(true, std::memory_order_release);
  }
  // A message to an actor whose handlers are not subscribed yet is dropped: the producers begin
  // only when told that the consumer is up.
  void on_go(message_t<go_t>&) noexcept { send<next_batch_t>(address); }
  void on_next(message_t<next_batch_t>&) noexcept {
    // Sends at most one batch per call. For 333,333 items that makes 1302 batches of 256 and a
    // last one of 21; a total of 0 sends nothing.
    for (std::uint32_t i = 0; i < batch && sent < total; ++i)
      send<item_t>(consumer, id, sent++);
    // Continuing through a message to itself, not a longer loop, returns control between batches
    // so that acks and other messages get their turn.
    if (sent < total)
      send<next_batch_t>(address);
  }
  void on_ack(message_t<ack_t>& message) noexcept { acked.store(message.payload.received, std::memory_order_relaxed); }

  address_ptr_t consumer;
  std::uint32_t id = 0;
  std::uint32_t total = 0;
  std::uint32_t sent = 0;
  std::uint32_t batch = 256;
  std::atomic<std::uint32_t> acked{0};
  std::atomic_bool started{false};
};

template <typename Loop>
boost::intrusive_ptr<producer_t> add_producer(Loop& loop, consumer_t& consumer, std::uint32_t id,
                                              std::uint32_t total) {
  // The sup member has a type that depends on Loop, so the template keyword is needed to parse the
  // call.
  auto p = loop.sup->template create_actor<producer_t>().timeout(std::chrono::seconds(5)).finish();
  p->consumer = consumer.get_address();
  p->id = id;
  p->total = total;
  // The consumer walks this list on its own thread without a lock, so all producers must be added
  // before its loop starts.
  consumer.producers.push_back(p->get_address());
  return p;
}

TEST(CrossThread, MillionMessagesFromThreadAndAsioProducersArriveExactlyOnce) {
  constexpr std::uint32_t total = 1'000'000;
  constexpr std::uint32_t producers = 3;
  // Integer division drops the remainder: three producers send 333,333 items each, 999,999 in all.
  // The checks below therefore use each * producers and not total.
  constexpr std::uint32_t each = total / producers;

  thread_loop_t consumer_loop;
  thread_loop_t first;
  thread_loop_t second;
  asio_loop_t network;

  auto consumer = consumer_loop.sup->create_actor<consumer_t>().timeout(std::chrono::seconds(5)).finish();
  // Has one slot per producer, indexed by the ids 0 to 2 given below; an id outside that range
  // would be counted as an error.
  consumer->expected.assign(producers, 0);
  std::vector<boost::intrusive_ptr<producer_t>> all_producers{add_producer(first, *consumer, 0, each),
                                                     add_producer(second, *consumer, 1, each),
                                                     add_producer(network, *consumer, 2, each)};

  consumer_loop.start();
  first.start();
  second.start();
  network.start();
  // Nobody may send before all four actors have started, the producers included, since they must
  // be able to receive the go message and the acks.
  ASSERT_TRUE(wait_for([&] {
    bool all = consumer->started.load();
    for (auto& p : all_producers)
      all = all && p->started.load();
    return all;
  }));
  // Each go message enters through the supervisor that owns the producer, and is handled on that
  // loop's thread.
  first.sup->enqueue(make_message<go_t>(all_producers[0]->get_address()));
  second.sup->enqueue(make_message<go_t>(all_producers[1]->get_address()));
  network.sup->enqueue(make_message<go_t>(all_producers[2]->get_address()));

  // Compares with >= so that a duplicate pushing the count past the goal still ends the wait; the
  // exact comparison after the join then reports it.
  ASSERT_TRUE(wait_for([&] { return consumer->received.load(std::memory_order_acquire) >= each * producers; },
                       std::chrono::seconds(120)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a duplicate would show up now

  // All four are asked to stop before any is joined, producers first, so the loops can wind down
  // at the same time while the others still run.
  network.sup->shutdown();
  first.sup->shutdown();
  second.sup->shutdown();
  consumer_loop.sup->shutdown();
  EXPECT_TRUE(network.join());
  EXPECT_TRUE(first.join());
  EXPECT_TRUE(second.join());
  EXPECT_TRUE(consumer_loop.join());

  // The count alone would miss a loss made up by a duplicate; the error counter and the
  // per-producer numbers catch that. The plain vector can be read here because the consumer's
  // thread has been joined.
  EXPECT_EQ(consumer->received.load(), each * producers);
  EXPECT_EQ(consumer->errors.load(), 0u);
  for (std::uint32_t i = 0; i < producers; ++i)
    EXPECT_EQ(consumer->expected[i], each);
  for (auto loop_state : {consumer_loop.sup->get_state(), first.sup->get_state(), second.sup->get_state(),
                          network.sup->get_state()})
    EXPECT_EQ(loop_state, state_t::shut_down);
}

} // namespace
} // namespace trellis_test
