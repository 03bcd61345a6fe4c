/*
 * Carries writes of single blocks out to a visitor and brings their results back into the cluster.
 * An append or a clone changes nothing in the model when applied: visiting hands it on, and
 * dropping it runs the callback, which can read the failure count. An ack later marks the block as
 * present locally, provided the file still matches, while a rejection is only logged.
 */
#include "block_diffs.h"

#include "model/cluster.h"
#include "model/diff/block_visitor.h"
#include "model/diff/internal/lookup.h"

#include <spdlog/logger.h>

namespace tallowmere::model::diff::modify {

block_transaction_t::block_transaction_t(const file_info_t& file, std::uint32_t block_index_,
                                         dispose_callback_t callback_)
    : block_diff_t(file, block_index_), callback{std::move(callback_)} {}

// Runs after the derived part is gone, so the callback may read the block's ids, `errors` and
// `cloned`, but not `data` or the clone's source fields. An exception leaving the callback would
// end the program, as destructors are noexcept by default.
block_transaction_t::~block_transaction_t() {
  if (callback)
    callback(*this);
}

outcome::result<void> block_transaction_t::apply_impl(cluster_t&) const { return outcome::success(); }

append_block_t::append_block_t(const file_info_t& file, std::uint32_t block_index_, std::string data_,
                               dispose_callback_t callback_)
    : block_transaction_t(file, block_index_, std::move(callback_)), data{std::move(data_)} {}

outcome::result<void> append_block_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting append_block_t");
  return visitor(*this, custom);
}

clone_block_t::clone_block_t(const file_block_t& target, dispose_callback_t callback_)
    : block_transaction_t(*target.file, target.block_index, std::move(callback_)) {
  // Set before the early return below, so the callback sees a clone even when no local source was
  // found; the source names are then empty and the index is 0.
  cloned = true;
  auto source = target.block->local_file();
  if (!source)
    return;
  auto& file = *source.file;
  source_device_id = internal::device_of(file);
  source_folder_id = internal::folder_id_of(file);
  source_file_name = file.get_name();
  source_block_index = source.block_index;
}

outcome::result<void> clone_block_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting clone_block_t");
  return visitor(*this, custom);
}

outcome::result<void> block_ack_t::apply_impl(cluster_t& cluster) const {
  // The file may be gone (the peer reset its index or replaced the file meanwhile): a block
  // written for an older version is not the newer one's.
  auto file = internal::find_file(cluster, folder_id, device_id, file_name);
  // The null test has to come first. The range test covers a file that is shorter now: an ack for
  // block 5 of a file with 3 blocks is dropped as a success.
  if (!file || block_index >= file->get_blocks_count() ||
      compare(version, file->get_version()) != version_relation_t::identical)
    return outcome::success();
  log->trace("block_ack_t, '{}' block # {}", file->get_full_name(), block_index);
  file->mark_local_available(block_index);
  return outcome::success();
}

outcome::result<void> block_ack_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting block_ack_t");
  return visitor(*this, custom);
}

outcome::result<void> block_rej_t::apply_impl(cluster_t& cluster) const {
  if (auto file = internal::find_file(cluster, folder_id, device_id, file_name))
    log->trace("block_rej_t, '{}' block # {}", file->get_full_name(), block_index);
  return outcome::success();
}

outcome::result<void> block_rej_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting block_rej_t");
  return visitor(*this, custom);
}

} // namespace tallowmere::model::diff::modify
