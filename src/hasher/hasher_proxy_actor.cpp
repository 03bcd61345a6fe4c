/*
 * Spreads hashing work over the hashers and routes each answer back to whoever asked. A request
 * passes through find_hasher, which counts it, and is sent on with the received request in
 * `custom`; the response handler takes that request out again, replies to it and calls
 * free_hasher. The count must be given back once per forwarded request, on success and on error
 * alike, or later choices would rest on wrong loads.
 */
#include "hasher/hasher_proxy_actor.h"

#include "utils/error_code.h"

#include <fmt/format.h>

#include <system_error>

namespace tallowmere::hasher {

// Slot i of the addresses and slot i of the loads stand for the same hasher, so both are sized
// from the same thread count. The addresses are filled by the registry lookups in configure.
hasher_proxy_actor_t::hasher_proxy_actor_t(config_t& config)
    : trellis::actor_base_t(config), log_{utils::get_logger("net.hasher_proxy_actor")}, name_{config.name},
      hashers_(config.hasher_threads), loads_{config.hasher_threads} {}

void hasher_proxy_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity(name_, false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    // Names count from 1 while slots count from 0: slot 0 receives the address of "hasher-1".
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.register_name(name_, address);
    // Ready only once every hasher is registered and linked.
    for (std::size_t i = 0; i < hashers_.size(); ++i)
      registry.discover_name(fmt::format("hasher-{}", i + 1), hashers_[i], true).link();
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    // The proxy serves its requesters and is itself a requester of the hashers, so it handles both
    // requests and responses.
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&hasher_proxy_actor_t::on_digest_request);
    starter.subscribe_actor(&hasher_proxy_actor_t::on_validation_request);
    starter.subscribe_actor(&hasher_proxy_actor_t::on_digest_response);
    starter.subscribe_actor(&hasher_proxy_actor_t::on_validation_response);
  }
}

void hasher_proxy_actor_t::on_start() noexcept {
  trellis::actor_base_t::on_start();
  log_->trace("{}, on_start", identity);
  if (hashers_.empty())
    log_->warn("{}, no hashing threads configured: every hashing request is answered with an error", identity);
}

void hasher_proxy_actor_t::shutdown_finish() noexcept {
  log_->trace("{}, shutdown_finish", identity);
  trellis::actor_base_t::shutdown_finish();
}

trellis::address_ptr_t hasher_proxy_actor_t::find_hasher() noexcept {
  auto chosen = loads_.choose();
  // Nothing is acquired on this path, so a caller that gets null must not call free_hasher.
  if (!chosen)
    return {};
  get_resources()->acquire(0); // held until the forwarded request has its answer
  return hashers_[*chosen];
}

// Undoes find_hasher. The slot is searched by address because the response handlers know where the
// request was sent, not which index was chosen.
void hasher_proxy_actor_t::free_hasher(const trellis::address_ptr_t& hasher) noexcept {
  get_resources()->release(0);
  for (std::size_t i = 0; i < hashers_.size(); ++i) {
    if (hashers_[i] == hasher) {
      loads_.release(i);
      return;
    }
  }
}

trellis::extended_error_ptr_t hasher_proxy_actor_t::no_hasher_error() const noexcept {
  return make_error(std::error_code(utils::make_error_code(utils::error_code_t::service_not_available)));
}

void hasher_proxy_actor_t::on_digest_request(message::digest_request_t& request) noexcept {
  log_->trace("{}, on_digest_request", identity);
  auto hasher = find_hasher();
  if (!hasher)
    return reply_with_error(request, no_hasher_error());
  // `in` refers to the original request, whose data is given away by the move below; it has its
  // block again only when on_digest_response puts one back.
  auto& in = request.payload.request_payload;
  // The block moves on with the forwarded request and comes back with its answer.
  this->request<payload::digest_request_t>(hasher, std::move(in.data), in.block_index,
                                           trellis::message_ptr_t(&request), in.source, in.offset, in.size, in.count,
                                           in.last_size)
      .send(get_init_timeout());
}

void hasher_proxy_actor_t::on_validation_request(message::validation_request_t& request) noexcept {
  log_->trace("{}, on_validation_request", identity);
  auto hasher = find_hasher();
  if (!hasher)
    return reply_with_error(request, no_hasher_error());
  auto& in = *request.payload.request_payload;
  // The view is shared, not copied: the received request, kept in `custom`, holds the bytes.
  this->request<payload::validation_request_ptr_t>(hasher, in.data, in.hash, trellis::message_ptr_t(&request))
      .send(get_init_timeout());
}

void hasher_proxy_actor_t::on_digest_response(message::digest_response_t& response) noexcept {
  log_->trace("{}, on_digest_response", identity);
  auto& forwarded = *response.payload.request;
  // The cast relies on on_digest_request having stored a digest request in `custom`; the two must
  // change together.
  auto& original = static_cast<message::digest_request_t&>(*forwarded.payload.request_payload.custom);
  auto& block = forwarded.payload.request_payload.data;
  if (response.payload.error) {
    // A timed-out hasher may still be reading the block: it is copied back, not taken; and
    // one that reads the block from its file may still be writing it: it is left alone.
    if (!forwarded.payload.request_payload.source)
      original.payload.request_payload.data = block;
    reply_with_error(original, response.payload.error);
  } else {
    // No request error means only that the hasher answered: a failed file read arrives here as
    // read_error, beside the digests made before it. With a source, the block handed back is the
    // buffer the hasher read into, so a completed run leaves its last block there.
    auto& result = response.payload.result;
    original.payload.request_payload.data = std::move(block);
    reply_to(original, std::move(result.digest), result.weak, result.read_error, std::move(result.run));
  }
  free_hasher(forwarded.address);
}

void hasher_proxy_actor_t::on_validation_response(message::validation_response_t& response) noexcept {
  log_->trace("{}, on_validation_response", identity);
  auto& forwarded = *response.payload.request;
  auto& original = static_cast<message::validation_request_t&>(*forwarded.payload.request_payload->custom);
  // A hash that does not match is an ordinary answer with `valid` false; the error branch is for a
  // forwarded request that itself failed.
  if (response.payload.error)
    reply_with_error(original, response.payload.error);
  else
    reply_to(original, response.payload.result.valid);
  // The address comes from the forwarded request, so the load returns to the hasher that was
  // chosen even when the response carries an error.
  free_hasher(forwarded.address);
}

} // namespace tallowmere::hasher
