#pragma once

/// The one entry point for hashing work, on the network thread: forwards each digest and
/// validation request to an idle hasher, else to the least loaded one, and answers the
/// requester's own request with the hasher's answer or error.
///
/// With no hashing threads configured there is nobody to forward to: every request is answered
/// with "service not available", so the daemon still starts.

#include "hasher/internal/loads.h"
#include "hasher/messages.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tallowmere::hasher {

struct hasher_proxy_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  std::uint32_t hasher_threads = 0;
  std::string name; ///< the identity and service name, "net::hasher_proxy"
};

template <typename Actor> class hasher_proxy_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& hasher_threads(std::uint32_t value) && noexcept {
    this->config.hasher_threads = value;
    return std::move(this->self());
  }
  builder_t&& name(std::string value) && noexcept {
    this->config.name = std::move(value);
    return std::move(this->self());
  }
};

class hasher_proxy_actor_t : public trellis::actor_base_t {
public:
  using config_t = hasher_proxy_actor_config_t;
  template <typename Actor> using config_builder_t = hasher_proxy_actor_config_builder_t<Actor>;

  explicit hasher_proxy_actor_t(config_t& config);

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_finish() noexcept override;

private:
  // -- handlers ----------------------------------------------------------
  void on_digest_request(message::digest_request_t& request) noexcept;
  void on_validation_request(message::validation_request_t& request) noexcept;
  void on_digest_response(message::digest_response_t& response) noexcept;
  void on_validation_response(message::validation_response_t& response) noexcept;

  /// The hasher for the next request, its load and the resource counted; null when none.
  trellis::address_ptr_t find_hasher() noexcept;
  void free_hasher(const trellis::address_ptr_t& hasher) noexcept;
  [[nodiscard]] trellis::extended_error_ptr_t no_hasher_error() const noexcept;

  utils::logger_t log_;
  std::string name_;
  std::vector<trellis::address_ptr_t> hashers_;
  internal::loads_t loads_;
};

} // namespace tallowmere::hasher
