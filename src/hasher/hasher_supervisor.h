/*
 * Carries a thread's index from the builder into the config and from there into the supervisor,
 * which keeps a copy for the actor it creates in configure().
 */
#pragma once

/// Root supervisor of one hashing thread. It owns exactly one hasher actor, with its own index,
/// and shuts down with it.

#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/thread/supervisor_thread.h"

#include <cstdint>

namespace tallowmere::hasher {

struct hasher_supervisor_config_t : trellis::supervisor_config_t {
  using trellis::supervisor_config_t::supervisor_config_t;
  // The default lies outside the valid range, so index() has to be called on the builder.
  std::uint32_t index = 0; ///< 1 .. hasher_threads
};

template <typename Supervisor>
class hasher_supervisor_config_builder_t : public trellis::supervisor_config_builder_t<Supervisor> {
  using parent_t = trellis::supervisor_config_builder_t<Supervisor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  // Works only on an rvalue builder and returns it as one, so calls chain. The base depends on
  // Supervisor, hence the this-> before its members.
  builder_t&& index(std::uint32_t value) && noexcept {
    this->config.index = value;
    return std::move(this->self());
  }
};

class hasher_supervisor_t : public trellis::thread::supervisor_thread_t {
public:
  using config_t = hasher_supervisor_config_t;
  template <typename Supervisor> using config_builder_t = hasher_supervisor_config_builder_t<Supervisor>;

  explicit hasher_supervisor_t(config_t& config);

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;

private:
  utils::logger_t log_;
  std::uint32_t index_;
  // Handed to the registry plugin in configure() to receive the discovered address.
  trellis::address_ptr_t coordinator_;
};

} // namespace tallowmere::hasher
