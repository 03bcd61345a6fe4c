// The shape of the daemon: a network root on asio with the registry, an fs-thread root and two
// hasher roots, whose actors register, discover and link to each other across threads, and then
// shut down in order.

#include "trellis/support/threads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trellis_test {
namespace {

// An actor driven by two lists: it registers each of its names and discovers and links to each
// wanted one as soon as the registry plugin is activated. Both lists must be filled before its
// loop starts, because configure() reads them on the loop's thread.
class service_t : public actor_base_t {
public:
  using actor_base_t::actor_base_t;

  void configure(plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    if (!plugin.activated() || plugin.identity() != plugin::registry_plugin_t::class_identity())
      return;
    auto& registry = static_cast<plugin::registry_plugin_t&>(plugin);
    for (auto& name : names)
      registry.register_name(name, address);
    // found[i] receives the address once the discovery is answered, which can be long after this
    // call. The vector must not be resized from here on, or its elements could move.
    for (std::size_t i = 0; i < wanted.size(); ++i)
      registry.discover_name(wanted[i].first, found[i], wanted[i].second).link(false);
  }
  void on_start() noexcept override {
    actor_base_t::on_start();
    // Set last, after the base class has started. It is atomic because the main thread polls it
    // while the loop's thread writes it.
    started = true;
  }

  // Keeps found as long as wanted, so the two share their indexes.
  void want(const std::string& name, bool delayed) {
    wanted.emplace_back(name, delayed);
    found.resize(wanted.size());
  }

  std::vector<std::string> names;
  std::vector<std::pair<std::string, bool>> wanted;
  std::vector<address_ptr_t> found;
  std::atomic_bool started{false};
};

template <typename Loop> boost::intrusive_ptr<service_t> add_service(Loop& loop) {
  // The type of sup depends on Loop, so the template keyword is needed for the compiler to read
  // the "<" as the start of an argument list.
  return loop.sup->template create_actor<service_t>().timeout(std::chrono::seconds(5)).finish();
}

TEST(SystemShutdown, ThreadsDiscoverEachOtherAndShutDownInOrder) {
  asio_loop_t network(true);
  auto registry = network.sup->get_registry_address();
  ASSERT_TRUE(registry);
  // Only the network loop has a registry. The others are given its address, so their actors
  // register and look up names across threads.
  thread_loop_t fs(registry);
  thread_loop_t hasher1(registry);
  thread_loop_t hasher2(registry);

  auto coordinator = add_service(network);
  coordinator->names = {"net::coordinator"};
  // The hasher names are registered on other threads, in no fixed order. The delayed flag is set
  // for each lookup, so that a name may turn up after it has been asked for.
  coordinator->want("hasher-1", true);
  coordinator->want("hasher-2", true);
  auto fs_actor = add_service(fs);
  fs_actor->names = {"fs::actor"};
  fs_actor->want("net::coordinator", true);
  auto h1 = add_service(hasher1);
  h1->names = {"hasher-1"};
  auto h2 = add_service(hasher2);
  h2->names = {"hasher-2"};

  network.start();
  fs.start();
  hasher1.start();
  hasher2.start();
  // Shutdown may begin only when all four have started. By then the links run from fs_actor to the
  // coordinator and from there to both hashers.
  ASSERT_TRUE(wait_for([&] { return coordinator->started && fs_actor->started && h1->started && h2->started; }));

  // The main thread shuts everything down at once, as the daemon's entry point does.
  network.sup->shutdown();
  fs.sup->shutdown();
  hasher1.sup->shutdown();
  hasher2.sup->shutdown();
  // No loop is joined until all have been told to stop: actors linked across threads depend on
  // each other to finish, so waiting for one alone could stall.
  EXPECT_TRUE(network.join());
  EXPECT_TRUE(fs.join());
  EXPECT_TRUE(hasher1.join());
  EXPECT_TRUE(hasher2.join());

  // The threads have ended, so the main thread can read the actors' plain fields without a lock.
  EXPECT_EQ(coordinator->found[0], h1->get_address());
  EXPECT_EQ(coordinator->found[1], h2->get_address());
  EXPECT_EQ(fs_actor->found[0], coordinator->get_address());
  // gtest evaluates the streamed text only on failure, so front() is not called on an empty list.
  for (auto* log : {&network.ctx->log, &fs.ctx->log, &hasher1.ctx->log, &hasher2.ctx->log})
    EXPECT_TRUE(log->texts().empty()) << log->texts().front();
  // The supervisors have different types, and a braced list in a range-for needs a single one,
  // hence the casts to the common base.
  for (auto* s : {static_cast<supervisor_t*>(network.sup.get()), static_cast<supervisor_t*>(fs.sup.get()), static_cast<supervisor_t*>(hasher1.sup.get()),
                  static_cast<supervisor_t*>(hasher2.sup.get())}) {
    EXPECT_EQ(s->get_state(), state_t::shut_down);
    EXPECT_TRUE(s->get_subscription_map().empty());
  }
  // Nobody timed out: every shutdown ended with the normal reason.
  for (auto* a : {static_cast<actor_base_t*>(coordinator.get()), static_cast<actor_base_t*>(fs_actor.get()),
                  static_cast<actor_base_t*>(h1.get()), static_cast<actor_base_t*>(h2.get())}) {
    ASSERT_TRUE(a->get_shutdown_reason());
    EXPECT_EQ(a->get_shutdown_reason()->ec, make_error_code(shutdown_code_t::requested_by_supervisor))
        << a->get_shutdown_reason()->message();
  }
}

} // namespace
} // namespace trellis_test
