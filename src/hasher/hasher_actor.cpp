/*
 * Answers the hashing requests that the proxy forwards. A digest request takes one of three paths:
 * its bytes come with it, one block is read from its source, or a run of blocks is read and
 * digested in turn. A failed read travels inside an ordinary reply, so the requester receives it
 * as a result and not as a failed request.
 */
#include "hasher/hasher_actor.h"

#include "hasher/digest.h"

#include <fmt/format.h>

namespace tallowmere::hasher {

hasher_actor_t::hasher_actor_t(config_t& config)
    : trellis::actor_base_t(config), log_{utils::get_logger("hasher.actor")}, index_{config.index} {}

void hasher_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    // The proxy looks up "hasher-1" to "hasher-N" for its N threads, so the indexes must start at
    // 1 and have no gaps: 1, 2 and 3 for three threads.
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity(fmt::format("hasher-{}", index_),
                                                                                false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name(fmt::format("hasher-{}", index_), address);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&hasher_actor_t::on_digest);
    starter.subscribe_actor(&hasher_actor_t::on_validation);
  }
}

void hasher_actor_t::on_start() noexcept {
  trellis::actor_base_t::on_start();
  log_->trace("{}, on_start", identity);
}

void hasher_actor_t::shutdown_finish() noexcept {
  log_->trace("{}, shutdown_finish", identity);
  // The supervisor exists for this one child: it never outlives it, whatever ended the child.
  supervisor->do_shutdown();
  trellis::actor_base_t::shutdown_finish();
}

void hasher_actor_t::on_digest(message::digest_request_t& request) noexcept {
  log_->trace("{}, on_digest", identity);
  auto& payload = request.payload.request_payload;
  // A count of 0 or 1 is handled as a single block below, and without a source the count is
  // ignored.
  if (payload.source && payload.count > 1)
    return digest_run(request);
  if (payload.source) {
    // The requester's file changed under it: its answer, not ours to fail on.
    if (auto read = payload.source->read(payload.offset, payload.size, payload.data); !read) {
      log_->debug("{}, on_digest, block = {}, read error: {}", identity, payload.block_index, read.error().message());
      return reply_to(request, std::string{}, std::uint32_t{0}, read.error());
    }
  }
  auto result = digest_block(payload.data);
  reply_to(request, std::move(result.digest), result.weak);
}

// Replies once with the digests in block order, so entry i belongs to block_index + i. A read that
// fails on the third of five blocks returns two entries and the error. The request's own data is
// the buffer for each read, so earlier blocks of the run are not kept.
void hasher_actor_t::digest_run(message::digest_request_t& request) noexcept {
  auto& payload = request.payload.request_payload;
  std::vector<block_digest_t> run;
  run.reserve(payload.count);
  for (std::uint32_t i = 0; i < payload.count; ++i) {
    // What was digested before a failed read still counts: it goes back with the error.
    if (auto read = payload.source->read(payload.offset_of(i), payload.size_of(i), payload.data); !read) {
      log_->debug("{}, on_digest, block = {}, read error: {}", identity, payload.block_index + i,
                  read.error().message());
      return reply_to(request, std::string{}, std::uint32_t{0}, read.error(), std::move(run));
    }
    run.push_back(digest_block(payload.data));
  }
  // The single digest and weak hash stay empty and zero for a run; its results are in the list
  // alone.
  reply_to(request, std::string{}, std::uint32_t{0}, boost::system::error_code{}, std::move(run));
}

void hasher_actor_t::on_validation(message::validation_request_t& request) noexcept {
  log_->trace("{}, on_validation", identity);
  // The data is a view into the requester's message, which the proxy keeps alive through `custom`.
  auto& payload = *request.payload.request_payload;
  reply_to(request, is_valid_block(payload.data, payload.hash));
}

} // namespace tallowmere::hasher
