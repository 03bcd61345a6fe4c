/*
 * Takes a peer's version of a file into the local folder, from the first clone to finish or
 * refusal. A clone compares both records once, in its constructor, and its apply follows that
 * decision on each replica. A file with data to fetch gets the peer's file as its source; the
 * finish goes to the visitor without touching the model, and its ack replaces the local record by
 * the one captured from the source. A refusal can take back a record that a clone made. Files are
 * looked up by name on apply, and one that has gone is skipped as a success.
 */
#include "file_lifecycle.h"

#include "model/cluster.h"
#include "model/diff/cluster_visitor.h"
#include "model/diff/internal/lookup.h"
#include "model/formatters.h"
#include "model/version.h"

#include <spdlog/logger.h>

#include <utility>

namespace tallowmere::model::diff::modify {

using internal::device_of;
using internal::folder_id_of;

namespace {
/// Gives the new local file the blocks of the peer's file, present locally when `present`.
void take_blocks(file_info_t& made, const file_info_t& from, bool present) {
  // The two counts may differ, so only positions that both files have are filled. An empty
  // position of the peer's file is skipped and stays unassigned here.
  auto count = std::min(made.get_blocks_count(), from.get_blocks_count());
  for (std::size_t i = 0; i < count; ++i) {
    auto& block = from.get_block(i);
    if (!block)
      continue;
    made.assign_block(block, i);
    if (present)
      made.mark_local_available(i);
  }
}
} // namespace

file_record_t file_record_t::of(const file_info_t& file) {
  file_record_t record;
  record.blocks.reserve(file.get_blocks_count());
  for (std::size_t i = 0; i < file.get_blocks_count(); ++i) {
    auto block = file.get_block(i);
    // One missing block makes the whole record empty, so that a file with holes is never rebuilt
    // as if it were complete.
    if (!block)
      return {};
    record.blocks.push_back(block->as_bep(file.get_block_offset(i)));
  }
  record.meta = file.as_proto(false);
  return record;
}

// Builds a complete file from the record but does not add it to `info`; the caller does that and
// chooses the sequence. Each block is marked as present locally, so this is only for content that
// is already on disk.
outcome::result<file_info_ptr_t> file_record_t::make(cluster_t& cluster, folder_info_t& info, std::string_view uuid,
                                                     std::int64_t sequence) const {
  auto copy = meta;
  copy.set_sequence(sequence);
  BOOST_OUTCOME_TRY(auto made, file_info_t::create(make_uuid(uuid), copy, &info, blocks.size()));
  auto& known = cluster.get_blocks();
  auto count = std::min(made->get_blocks_count(), blocks.size());
  for (std::size_t i = 0; i < count; ++i) {
    // A block whose other users went meanwhile is made again.
    auto block = known.by_hash(blocks[i].hash());
    if (!block) {
      BOOST_OUTCOME_TRY(auto created, block_info_t::create_from_proto(blocks[i]));
      known.put(created);
      block = std::move(created);
    }
    made->assign_block(block, i);
    made->mark_local_available(i);
  }
  return made;
}

// `has_blocks` is computed from `blocks_count`, so that member must be declared before it. The
// flags start as for a file unknown locally, and each early return below leaves the more cautious
// answer in place.
clone_file_t::clone_file_t(const file_info_t& peer_file)
    : folder_id{folder_id_of(peer_file)},
      device_id{peer_file.get_folder_info()->get_folder()->get_cluster()->get_device()->get_sha256()},
      peer_id{device_of(peer_file)}, file{peer_file.as_proto(false)}, blocks_count{peer_file.get_blocks_count()},
      has_blocks{blocks_count != 0},
      create_new_file{true}, identical_data{false}, same_version{false} {
  auto* folder = peer_file.get_folder_info()->get_folder();
  auto local_info = folder->get_folder_infos().by_device_id(device_id);
  auto local = local_info ? local_info->get_file_infos().by_name(peer_file.get_name()) : file_info_ptr_t{};
  if (!local)
    return;
  create_new_file = false;
  // A peer's version without blocks replaces the local record at once, with no download in
  // between. The complete old record is kept so that a refusal can put it back.
  if (!has_blocks && local->is_locally_complete() && local->get_source_device().empty())
    replaced = file_record_t::of(*local);
  // Different block counts settle it without comparing hashes: 4 local blocks against 5 of the
  // peer's cannot be the same data.
  if (!has_blocks || local->get_blocks_count() != peer_file.get_blocks_count())
    return;
  // A download not finished holds the hashes of the peer's version, not its data: the same
  // hashes are no data on disk (a peer's touch of the file must not mark it complete).
  if (!local->get_source_device().empty() && !local->is_locally_complete())
    return;
  for (std::size_t i = 0; i < peer_file.get_blocks_count(); ++i) {
    auto& a = local->get_block(i);
    auto& b = peer_file.get_block(i);
    if (!a || !b || a->get_hash() != b->get_hash())
      return;
  }
  identical_data = true;
  // Deletion counts too: equal blocks and an identical version with either side deleted still give
  // false, and the record then gets a new sequence.
  same_version = compare(local->get_version(), peer_file.get_version()) == version_relation_t::identical &&
                 !local->is_deleted() && !peer_file.is_deleted();
}

outcome::result<void> clone_file_t::apply_impl(cluster_t& cluster) const {
  auto folder = cluster.get_folders().by_id(folder_id);
  auto local_info = folder ? folder->get_folder_infos().by_device_id(device_id) : folder_info_ptr_t{};
  auto peer_info = folder ? folder->get_folder_infos().by_device_id(peer_id) : folder_info_ptr_t{};
  auto peer_file = peer_info ? peer_info->get_file_infos().by_name(file.name()) : file_info_ptr_t{};
  if (!local_info || !peer_file)
    return outcome::success(); // the peer's file went away before this replica got here
  auto local = local_info->get_file_infos().by_name(file.name());
  // The decision was made for an existing local file. If that has gone since, there is nothing to
  // update, and creating one here would go against the stored flags.
  if (!create_new_file && !local)
    return outcome::success();

  // A replaced file keeps its uuid; only a new one draws from the generator.
  auto uuid = create_new_file || !local ? cluster.next_uuid() : make_uuid(local->get_uuid());
  auto copy = file;
  // Raises the folder's maximum and stamps the copy with it, so the two agree: a maximum of 7
  // becomes 8, and the file gets 8. The copy is needed because the diff is const and another
  // replica applies it as well.
  auto next_sequence = [&] {
    auto s = local_info->get_max_sequence() + 1;
    local_info->set_max_sequence(s);
    copy.set_sequence(s);
  };
  bool source = false;
  if (!has_blocks) {
    next_sequence();
  } else if (create_new_file) {
    // Sequence 0 and the folder's maximum left alone: the file has no data yet, and its ack gives
    // it a real sequence when the download is finished.
    copy.set_sequence(0);
    source = true;
  } else if (!identical_data) {
    // The local record keeps its version, blocks and sequence while the new data is fetched; only
    // its source now points at the peer's file.
    local->set_source(peer_file.get());
    return outcome::success();
  } else if (same_version) {
    // Already this version with these blocks: no new sequence, nothing to announce again.
    copy.set_sequence(local->get_sequence());
  } else {
    // The data is the same but the version or deletion state is not, so the record is renewed
    // under a new sequence with its blocks present and no source to download from.
    next_sequence();
  }
  BOOST_OUTCOME_TRY(auto made, file_info_t::create(uuid, copy, local_info.get(), blocks_count));
  if (source)
    made->set_source(peer_file.get());
  take_blocks(*made, *peer_file, identical_data);
  local_info->add(made, false);
  log->trace("clone_file_t, new file; folder = {}, name = {}, blocks = {}", folder_id, file.name(),
             made->get_blocks_count());
  return outcome::success();
}

outcome::result<void> clone_file_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting clone_file_t, folder = {}, file = {}", folder_id, file.name());
  return visitor(*this, custom);
}

// Keeps names and ids rather than a pointer, so that each replica finds its own object for the
// file.
file_flag_diff_t::file_flag_diff_t(const file_info_t& file)
    : folder_id{folder_id_of(file)}, device_id{device_of(file)}, file_name{file.get_name()} {}

lock_file_t::lock_file_t(const file_info_t& file, bool locked_) : file_flag_diff_t(file), locked{locked_} {}

outcome::result<void> lock_file_t::apply_impl(cluster_t& cluster) const {
  auto file = internal::find_file(cluster, folder_id, device_id, file_name);
  if (!file)
    return outcome::success();
  log->trace("applyging lock_file_t for '{}' ({}); lock = {}", file->get_full_name(),
             file->get_folder_info()->get_device()->device_id(), locked);
  if (locked)
    file->lock();
  else
    file->unlock();
  return outcome::success();
}

outcome::result<void> lock_file_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting lock_file_t");
  return visitor(*this, custom);
}

mark_reachable_t::mark_reachable_t(const file_info_t& file, bool reachable_)
    : file_flag_diff_t(file), reachable{reachable_} {}

outcome::result<void> mark_reachable_t::apply_impl(cluster_t& cluster) const {
  auto file = internal::find_file(cluster, folder_id, device_id, file_name);
  if (!file)
    return outcome::success();
  log->trace("applyging reachable ({}) for '{}'", reachable, file->get_full_name());
  // The flag is stored the other way round: `reachable` true clears the unreachable mark.
  file->mark_unreachable(!reachable);
  return outcome::success();
}

outcome::result<void> mark_reachable_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting mark_reachable_t");
  return visitor(*this, custom);
}

finish_file_t::finish_file_t(const file_info_t& file)
    : folder_id{folder_id_of(file)}, file_name{file.get_name()}, source_device{file.get_source_device()},
      source_version{file.get_source_version()} {}

// The model changes only with the ack; until then the local file keeps its source.
outcome::result<void> finish_file_t::apply_impl(cluster_t&) const { return outcome::success(); }

outcome::result<void> finish_file_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting finish_file_t (visitor = {}), folder = {}, file = {}", static_cast<const void*>(&visitor),
             folder_id, file_name);
  return visitor(*this, custom);
}

finish_file_ack_t::finish_file_ack_t(const file_info_t& file)
    : folder_id{folder_id_of(file)}, file_name{file.get_name()}, source_device{file.get_source_device()},
      source_version{file.get_source_version()}, basis_version{file.get_version()},
      basis_sequence{file.get_sequence()} {
  // The source is copied now, so the ack can be applied even if the peer's file is replaced or
  // removed later. Without a source, or with a block missing in it, `finished` stays empty and
  // apply changes nothing.
  if (auto source = file.get_source())
    finished = file_record_t::of(*source);
}

outcome::result<void> finish_file_ack_t::apply_impl(cluster_t& cluster) const {
  auto local_info = internal::find_info(cluster, folder_id, cluster.get_device()->get_sha256());
  auto local = local_info ? local_info->get_file_infos().by_name(file_name) : file_info_ptr_t{};
  if (!local)
    return outcome::success();
  log->trace("finish_file_ack for {}", local->get_full_name());
  if (!finished)
    return outcome::success();
  // Both are compared because either can change alone. With a basis sequence of 12, a local record
  // now at 13 is left untouched, even if its version is the same.
  if (local->get_sequence() != basis_sequence ||
      compare(local->get_version(), basis_version) != version_relation_t::identical) {
    log->debug("finish_file_ack for {}: the record changed since the finish, left as it is", local->get_full_name());
    return outcome::success();
  }
  // Pointed at a newer version since: that download goes on over the finished data.
  auto newer = local->get_source();
  // The same source device and version mean that this very download has finished, so the source is
  // dropped. Otherwise it is kept: if version A finished while the file already points at B, the
  // record becomes A's with B as its source.
  if (newer && local->get_source_device() == source_device && local->get_source_version() == source_version)
    newer.reset();
  // The finished file keeps the local uuid and takes the sequence after the folder's maximum, so
  // it counts as a new change.
  BOOST_OUTCOME_TRY(auto made,
                    finished.make(cluster, *local_info, local->get_uuid(), local_info->get_max_sequence() + 1));
  if (newer)
    made->set_source(newer.get());
  local_info->add(made, true);
  return outcome::success();
}

outcome::result<void> finish_file_ack_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting finish_file_ack (visitor = {}), folder = {}, file = {}", static_cast<const void*>(&visitor),
             folder_id, file_name);
  return visitor(*this, custom);
}

refuse_file_t::refuse_file_t(std::string folder_id_, std::string device_id_, std::string file_name_,
                             version_t version_, boost::system::error_code ec_)
    : folder_id{std::move(folder_id_)}, device_id{std::move(device_id_)}, file_name{std::move(file_name_)},
      version{std::move(version_)}, ec{ec_} {}

// Remembers the key of the record the clone made and what that record replaced. The other
// constructor leaves the key empty, and such a refusal changes nothing when applied.
refuse_file_t::refuse_file_t(const clone_file_t& clone, const file_info_t& made, boost::system::error_code ec_)
    : folder_id{clone.folder_id}, device_id{clone.peer_id}, file_name{clone.file.name()},
      version{clone.file.version()}, ec{ec_}, made_key{made.get_key()}, replaced{clone.replaced} {}

outcome::result<void> refuse_file_t::apply_impl(cluster_t& cluster) const {
  if (made_key.empty())
    return outcome::success();
  auto info = internal::find_info(cluster, folder_id, cluster.get_device()->get_sha256());
  auto local = info ? info->get_file_infos().by_name(file_name) : file_info_ptr_t{};
  // Key and version together identify the refused record; one that has since been put in its place
  // under the same name is kept.
  if (!local || local->get_key() != made_key ||
      compare(local->get_version(), version) != version_relation_t::identical)
    return outcome::success(); // replaced since
  log->debug("refuse_file_t, taking back the local record of {}", local->get_full_name());
  // Nothing complete was kept from before the clone, so the refused record is simply removed.
  if (!replaced) {
    info->get_file_infos().remove(local);
    return outcome::success();
  }
  // Put back under a new sequence: the refused record may have been announced meanwhile.
  BOOST_OUTCOME_TRY(auto made, replaced.make(cluster, *info, local->get_uuid(), info->get_max_sequence() + 1));
  info->add(made, true);
  return outcome::success();
}

outcome::result<void> refuse_file_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting refuse_file_t, folder = {}, file = {}: {}", folder_id, file_name, ec.message());
  return visitor(*this, custom);
}

} // namespace tallowmere::model::diff::modify
