/*
 * Turns what a scan of the local disk found into changes of the local device's records, and marks
 * blocks as present on disk. A scan result is first weighed against the scanner's cluster at
 * construction, which lists the hashes to write and those that may go. Applying happens later, on
 * a replica that may have moved on, so folder, file and blocks are looked up again and block usage
 * is rechecked before anything is erased. The two availability diffs add no records: they act only
 * while the version they carry is still the current one, and otherwise succeed without a change.
 */
#include "local_update.h"

#include "model/cluster.h"
#include "model/diff/block_visitor.h"
#include "model/diff/cluster_visitor.h"
#include "model/diff/internal/lookup.h"
#include "model/version.h"

#include <spdlog/logger.h>

namespace tallowmere::model::diff::modify {

namespace {
// The local device's own record of the file, empty when there is none.
file_info_ptr_t previous_version(const cluster_t& cluster, std::string_view folder_id, std::string_view name) {
  return internal::find_file(cluster, folder_id, cluster.get_device()->get_sha256(), name);
}

// Compares size, block count and then every hash by position. The counts must match before the
// loop, which indexes the peer's blocks by the scanned file's positions. A file without blocks
// never matches, as there is nothing to compare.
bool same_data(const file_info_t& peer, const proto::FileInfo& file) {
  if (peer.is_deleted() || peer.is_invalid() || !peer.is_file() || file.type() != proto::FILE || file.deleted() ||
      peer.get_size() != file.size() || peer.get_blocks_count() != static_cast<std::size_t>(file.blocks_size()) ||
      file.blocks_size() == 0)
    return false;
  for (int i = 0; i < file.blocks_size(); ++i) {
    auto& block = peer.get_block(static_cast<std::size_t>(i));
    // A position the peer's record has no block for says nothing about its data, so it counts as a
    // mismatch.
    if (!block || block->get_hash() != file.blocks(i).hash())
      return false;
  }
  return true;
}

/// A peer's version of the file whose data these scanned bytes are exactly, and that is not older
/// than our record: the bytes are that version (a download put in place whose acknowledgement
/// was lost with the last run), not a local change in conflict with it. Chosen alike on every
/// replica: the newest such version, ties broken by the lowest device digest.
file_info_ptr_t version_of_same_data(const folder_info_t& local, const proto::FileInfo& file,
                                     const file_info_t* previous) {
  file_info_ptr_t best;
  for (auto& info : local.get_folder()->get_folder_infos()) {
    if (info.get() == &local)
      continue;
    auto peer = info->get_file_infos().by_name(file.name());
    if (!peer || !same_data(*peer, file))
      continue;
    // Only a strictly newer record of ours rules the peer's out. One in conflict still qualifies,
    // because equal bytes leave nothing to dispute.
    if (previous && compare(previous->get_version(), peer->get_version()) == version_relation_t::newer)
      continue;
    if (!best) {
      best = std::move(peer);
      continue;
    }
    // Among identical versions the first found stays; the caller takes only the version from the
    // result, so it makes no difference which.
    auto relation = compare(peer->get_version(), best->get_version());
    if (relation == version_relation_t::newer ||
        (relation == version_relation_t::conflict &&
         peer->get_folder_info()->get_device()->get_sha256() < best->get_folder_info()->get_device()->get_sha256()))
      best = std::move(peer);
  }
  return best;
}
} // namespace

local_update_t::local_update_t(const cluster_t& cluster, std::string folder_id_, proto::FileInfo file_,
                               std::optional<basis_t> basis_)
    : folder_id{std::move(folder_id_)}, file{std::move(file_)}, basis{std::move(basis_)} {
  auto& blocks = cluster.get_blocks();
  hashes_t kept;
  for (auto& b : file.blocks()) {
    auto block = blocks.by_hash(b.hash());
    if (block)
      kept.insert(b.hash());
    // The data's size wins over a peer's word: a block held with another size is recorded anew.
    if (!block || block->get_size() != b.size())
      new_blocks.insert(b.hash());
  }
  auto previous = previous_version(cluster, folder_id, file.name());
  if (!previous)
    return;
  // With old blocks A, B, C and new blocks A, D, block A is in `kept`, while B and C are listed if
  // their single usage is this file's. A block another file uses as well has a higher count and
  // stays.
  for (std::size_t i = 0; i < previous->get_blocks_count(); ++i) {
    auto& block = previous->get_block(i);
    if (!block || kept.count(std::string(block->get_hash())))
      continue;
    if (block->usages() == 1)
      removed_blocks.insert(std::string(block->get_hash()));
  }
}

outcome::result<void> local_update_t::apply_impl(cluster_t& cluster) const {
  log->trace("local_update_t, folder: {}, file: {}", folder_id, file.name());
  auto info = internal::find_info(cluster, folder_id, cluster.get_device()->get_sha256());
  if (!info)
    return outcome::success(); // no such folder on this replica
  auto previous = info->get_file_infos().by_name(file.name());
  // Only an existing record can stop the update: one the scan did not know of, or one with another
  // version. If the record is gone, the file is added as new.
  if (previous && basis &&
      (!basis->known || compare(basis->version, previous->get_version()) != version_relation_t::identical)) {
    log->debug("local_update_t, folder: {}, file: {}: the record changed since the scan, left as it is", folder_id,
               file.name());
    return outcome::success();
  }

  // The diff stays unchanged while applied, so sequence and version go into a copy. The sequence
  // is one above the folder's maximum, which rises with it: 41 gives 42.
  auto copy = file;
  auto sequence = info->get_max_sequence() + 1;
  info->set_max_sequence(sequence);
  copy.set_sequence(sequence);
  auto uuid = previous ? make_uuid(previous->get_uuid()) : cluster.next_uuid();
  // When a peer has the same data, its version is taken as it is, with no change of ours recorded.
  // Otherwise this device's change is recorded on top of our previous version, or, without a
  // previous record, on top of the version the file came with.
  if (auto same = version_of_same_data(*info, copy, previous.get())) {
    copy.clear_version();
    same->get_version().fill(*copy.mutable_version());
  } else {
    if (previous) {
      copy.clear_version();
      previous->get_version().fill(*copy.mutable_version());
    }
    record_update(*copy.mutable_version(), *cluster.get_device());
  }
  BOOST_OUTCOME_TRY(auto made, file_info_t::create(uuid, copy, info.get()));

  auto& blocks = cluster.get_blocks();
  auto count = std::min<std::size_t>(static_cast<std::size_t>(copy.blocks_size()), made->get_blocks_count());
  for (std::size_t i = 0; i < count; ++i) {
    auto& b = copy.blocks(static_cast<int>(i));
    // One object per hash: a hash repeated in the file, or added by another diff since the
    // scan, is shared rather than replaced under the files that hold it.
    auto block = blocks.by_hash(b.hash());
    if (!block) {
      BOOST_OUTCOME_TRY(auto created, block_info_t::create_from_proto(b));
      blocks.put(created);
      block = std::move(created);
    } else if (block->get_size() != b.size()) {
      block->set_size(b.size()); // read from the data here; a peer may have said otherwise
    }
    // The scan has just read this data from disk, so the block counts as present at once.
    made->assign_block(block, i);
    made->mark_local_available(i);
  }
  // Nothing below can fail, so the old record loses its blocks only once the new one is complete.
  // They must be released before the usage test: a block only the old file used drops from 1 to 0
  // and is erased, while one a peer's file picked up meanwhile stays above 0.
  if (previous) {
    previous->remove_blocks();
    for (auto& hash : removed_blocks)
      if (auto block = blocks.by_hash(hash); block && block->usages() == 0)
        blocks.erase<0>(hash);
  }
  info->add(made, true);
  return outcome::success();
}

outcome::result<void> local_update_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting local_update_t, folder = {}, file = {}", folder_id, file.name());
  return visitor(*this, custom);
}

file_availability_t::file_availability_t(const file_info_t& file)
    : folder_id{internal::folder_id_of(file)}, file_name{file.get_name()}, version{file.get_version()} {}

outcome::result<void> file_availability_t::apply_impl(cluster_t& cluster) const {
  auto file = previous_version(cluster, folder_id, file_name);
  // A record replaced since the diff was made may describe other data than what was found on disk,
  // so it is not marked.
  if (!file || compare(version, file->get_version()) != version_relation_t::identical)
    return outcome::success();
  for (std::size_t i = 0; i < file->get_blocks_count(); ++i)
    if (!file->is_locally_available(i))
      file->mark_local_available(i);
  return outcome::success();
}

outcome::result<void> file_availability_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting file_availability_t, folder = {}, file = {}", folder_id, file_name);
  return visitor(*this, custom);
}

blocks_availability_t::blocks_availability_t(const file_info_t& file, std::uint32_t last_block)
    : block_diff_t(file, last_block) {}

outcome::result<void> blocks_availability_t::apply_impl(cluster_t& cluster) const {
  // This looks up the file of the device named in the diff, not the local record as
  // file_availability_t does.
  auto file = internal::find_file(cluster, folder_id, device_id, file_name);
  if (!file || compare(version, file->get_version()) != version_relation_t::identical)
    return outcome::success();
  // `block_index` is inclusive: 4 in a file of 10 blocks marks positions 0 to 4, and in a file of
  // 3 blocks the end is capped at 3. Widening before adding 1 keeps the largest index from
  // wrapping to 0 where size_t is 64 bits.
  auto end = std::min<std::size_t>(std::size_t{block_index} + 1, file->get_blocks_count());
  for (std::size_t i = 0; i < end; ++i)
    if (file->get_block(i) && !file->is_locally_available(i))
      file->mark_local_available(i);
  return outcome::success();
}

outcome::result<void> blocks_availability_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting blocks_availability_t");
  return visitor(*this, custom);
}

} // namespace tallowmere::model::diff::modify
