#pragma once

/// The hasher of one hashing thread: answers digest and validation requests, one at a time, on
/// that thread. Only the hasher proxy sends to it. Its identity, "hasher-{index}", is also its
/// service name. A digest request that names its block in a file is read here first; a failed
/// read is answered with the read's error in the response, and the hasher goes on. A run of
/// blocks is read and digested block by block and answered once, with the digests made before
/// a failed read.

#include "hasher/messages.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <cstdint>

namespace tallowmere::hasher {

struct hasher_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  std::uint32_t index = 0;
};

template <typename Actor> class hasher_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& index(std::uint32_t value) && noexcept {
    this->config.index = value;
    return std::move(this->self());
  }
};

class hasher_actor_t : public trellis::actor_base_t {
public:
  using config_t = hasher_actor_config_t;
  template <typename Actor> using config_builder_t = hasher_actor_config_builder_t<Actor>;

  explicit hasher_actor_t(config_t& config);

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_finish() noexcept override;

private:
  // -- handlers ----------------------------------------------------------
  void on_digest(message::digest_request_t& request) noexcept;
  void on_validation(message::validation_request_t& request) noexcept;

  void digest_run(message::digest_request_t& request) noexcept;

  utils::logger_t log_;
  std::uint32_t index_;
};

} // namespace tallowmere::hasher
