/*
 * Declares an actor whose state is one queue, one cache and the key being resolved, all shared by
 * the message handlers, the back end's completion and the timer report. No lock guards them, so
 * these must all run on the actor's thread. The builder fills the configuration, and the
 * constructor takes the time-out and the back end factory from it.
 */
#pragma once

/// The name resolver of the network thread, registered as "net::resolver". It resolves one
/// (host, port) at a time, queues the other requests, guards each resolution with a time-out
/// and caches every successful answer for the rest of its life; failures are never cached.
/// Requests may be cancelled with `trellis::cancellation_t<payload::address_request_t>`.

#include "net/messages.h"
#include "net/resolver_backend.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace tallowmere::net {

struct resolver_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  // Limits a single resolution, counted from its start; the time a request spends queued behind
  // others is not included.
  trellis::duration_t resolve_timeout{0};
  /// Empty: the event loop's resolver.
  resolver_backend_factory_t backend;
};

template <typename Actor> class resolver_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  // The setters work on an rvalue builder and hand it on by move, so calls are chained on the
  // temporary.
  builder_t&& resolve_timeout(trellis::duration_t value) && noexcept {
    this->config.resolve_timeout = value;
    return std::move(this->self());
  }
  builder_t&& backend(resolver_backend_factory_t value) && noexcept {
    this->config.backend = std::move(value);
    return std::move(this->self());
  }
};

class resolver_actor_t : public trellis::actor_base_t {
public:
  using config_t = resolver_actor_config_t;
  template <typename Actor> using config_builder_t = resolver_actor_config_builder_t<Actor>;

  explicit resolver_actor_t(config_t& config);
  ~resolver_actor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;

  [[nodiscard]] trellis::duration_t get_resolve_timeout() const noexcept { return resolve_timeout_; }

private:
  using request_ptr_t = trellis::request_ptr_t<payload::address_request_ptr_t>;
  using queue_t = std::list<request_ptr_t>;
  using key_t = std::pair<std::string, std::string>;
  // The standard library has no hash for std::pair, so the cache brings its own; equal hashes are
  // told apart by comparing both strings.
  struct key_hash_t {
    std::size_t operator()(const key_t& key) const noexcept;
  };
  using cache_t = std::unordered_map<key_t, payload::address_response_ptr_t, key_hash_t>;

  // -- handlers ----------------------------------------------------------
  void on_request(message::resolve_request_t& request) noexcept;
  void on_cancel(message::resolve_cancel_t& message) noexcept;
  void on_resolve(resolve_results_t results) noexcept;
  void on_resolve_error(const boost::system::error_code& ec) noexcept;
  void on_timer(trellis::request_id_t id, bool cancelled) noexcept;

  // -- queue -------------------------------------------------------------
  void process_queue() noexcept;
  // Needs a non-empty queue and both resource units free; process_queue checks this before the
  // call.
  void resolve_next() noexcept;
  void answer(const key_t& key, const payload::address_response_ptr_t& result) noexcept;
  void answer(const key_t& key, const trellis::extended_error_ptr_t& error) noexcept;
  static bool matches(const request_ptr_t& request, const key_t& key) noexcept;

  utils::logger_t log_;
  trellis::duration_t resolve_timeout_;
  resolver_backend_factory_t backend_factory_;
  // May be null, so test it before use.
  resolver_backend_ptr_t backend_;
  // In order of arrival; a request stays here while its name is being resolved and leaves when it
  // is answered.
  queue_t queue_;
  cache_t cache_;
  // Kept apart from the queue because a late result still needs its key after the time-out has
  // removed the requests.
  key_t resolving_;
  trellis::request_id_t timer_id_ = 0;
  // True from the timer's start until on_timer has run, thus also between a cancellation and its
  // report; timer_id_ means something only while it is set.
  bool timer_active_ = false;
};

} // namespace tallowmere::net
