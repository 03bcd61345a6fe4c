#pragma once
// One root on the deterministic back end, and actors that keep every message of one type that
// reaches them, so a test can look at a payload after delivery and choose when it goes.

#include "trellis/test/test_backend.h"
#include "trellis/trellis.h"

#include <functional>
#include <vector>

namespace tallowmere::test {

template <typename M> class catcher_actor_t : public trellis::actor_base_t {
public:
  using actor_base_t::actor_base_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    actor_base_t::configure(plugin);
    if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
      static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&catcher_actor_t::on_message);
  }

  void on_message(M& message) noexcept {
    caught.emplace_back(&message);
    if (on_caught)
      on_caught(*this, message);
  }

  std::vector<boost::intrusive_ptr<M>> caught;
  std::function<void(catcher_actor_t&, M&)> on_caught;
};

struct test_root_t {
  test_root_t() : ctx{new trellis::test::system_context_test_t()} {
    sup = ctx->create_supervisor<trellis::test::supervisor_test_t>().timeout(trellis::duration_t{1000}).finish();
  }
  ~test_root_t() {
    if (sup->get_state() != trellis::state_t::shut_down) {
      sup->do_shutdown();
      run();
    }
  }

  bool run() { return trellis::test::run({sup.get()}); }

  /// An operational catcher of this root.
  template <typename M> boost::intrusive_ptr<catcher_actor_t<M>> catcher() {
    auto actor = sup->create_actor<catcher_actor_t<M>>().timeout(trellis::duration_t{1000}).finish();
    run();
    return actor;
  }

  boost::intrusive_ptr<trellis::test::system_context_test_t> ctx;
  boost::intrusive_ptr<trellis::test::supervisor_test_t> sup;
};

} // namespace tallowmere::test
