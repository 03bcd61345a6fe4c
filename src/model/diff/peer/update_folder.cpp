#include "update_folder.h"

#include "model/cluster.h"
#include "model/diff/cluster_visitor.h"
#include "model/diff/internal/lookup.h"
#include "model/diff/internal/pointer_set.h"
#include "model/error.h"

#include <spdlog/logger.h>

#include <algorithm>

namespace tallowmere::model::diff::peer {

outcome::result<void> check(const proto::FileInfo& file) noexcept {
  if (!is_safe_name(file.name()))
    return error_code_t::file_info_deserialization_failure;
  for (auto& block : file.blocks())
    if (block.hash().size() != digest_size)
      return error_code_t::invalid_block_key_length;
  if (file.deleted()) {
    if (file.blocks_size())
      return error_code_t::unexpected_blocks;
    return outcome::success();
  }
  auto size = file.size();
  constexpr auto max_size = file_info_t::max_blocks * file_info_t::max_block_size;
  if (size < 0 || size > max_size || file.blocks_size() > file_info_t::max_blocks)
    return error_code_t::invalid_block_size;
  // A zero-size file takes none of the blocks it lists; an invalid file without blocks has no
  // layout to check. Blocks that enter the cluster are checked alike for every record.
  if (size == 0 || (file.invalid() && file.blocks_size() == 0))
    return outcome::success();
  std::int64_t block_size = file.block_size();
  // A block size above the size is sound: a file that shrank keeps its old block size.
  if (block_size <= 0 || block_size > file_info_t::max_block_size)
    return error_code_t::invalid_block_size;
  auto expected = size / block_size + (size % block_size ? 1 : 0);
  if (file.blocks_size() != expected)
    return error_code_t::invalid_block_size;
  std::int64_t offset = 0;
  for (int i = 0; i < file.blocks_size(); ++i) {
    auto& block = file.blocks(i);
    std::int64_t length = block.size();
    bool last = i + 1 == file.blocks_size();
    if (last ? (length <= 0 || length > block_size) : length != block_size)
      return error_code_t::invalid_block_size;
    if (block.offset() != offset)
      return error_code_t::invalid_block_size;
    offset += length;
  }
  if (offset != size)
    return error_code_t::invalid_block_size;
  return outcome::success();
}

namespace {

std::size_t listed_blocks(const update_folder_t::files_t& files) noexcept {
  std::size_t total = 0;
  for (auto& f : files)
    total += static_cast<std::size_t>(f.blocks_size());
  return total;
}

std::string_view name_of(const proto::FileInfo& file) noexcept { return file.name(); }
std::string_view hash_of(const proto::BlockInfo& block) noexcept { return block.hash(); }
using by_name_t = internal::by_view_t<proto::FileInfo, &name_of>;
using by_hash_t = internal::by_view_t<proto::BlockInfo, &hash_of>;

/// For each record, whether a later record of the message has its name.
std::vector<bool> superseded_records(const update_folder_t::files_t& files) {
  std::vector<bool> superseded(files.size());
  if (files.size() < 2)
    return superseded;
  internal::basic_pointer_set_t<proto::FileInfo, by_name_t> later;
  later.reserve(files.size());
  for (auto k = files.size(); k-- > 0;)
    superseded[k] = !later.insert(&files[k]);
  return superseded;
}

update_folder_t::files_t copy_of(const update_folder_t::records_t& records) {
  return update_folder_t::files_t(records.begin(), records.end());
}

// The peer's records change hands instead of being copied: the message is ours to consume.
update_folder_t::files_t take(update_folder_t::records_t& records) {
  update_folder_t::files_t files;
  files.reserve(static_cast<std::size_t>(records.size()));
  for (auto& record : records)
    files.emplace_back(std::move(record));
  records.Clear();
  return files;
}

} // namespace

outcome::result<cluster_diff_ptr_t> update_folder_t::create(const cluster_t& cluster, const device_t& peer,
                                                            std::string_view folder_id, files_t files) {
  auto folder = cluster.get_folders().by_id(folder_id);
  if (!folder)
    return error_code_t::folder_does_not_exist;
  auto info = folder->get_folder_infos().by_device_id(peer.get_sha256());
  if (!info)
    return error_code_t::folder_is_not_shared;

  auto& known = cluster.get_blocks();
  auto& current = info->get_file_infos();
  blocks_t blocks;
  // Which blocks the replaced versions leave unused matters only when there are versions to
  // replace: a first index skips the bookkeeping. Only blocks the cluster knows can be among
  // them, so the new versions' use is tracked by block address.
  const bool replacing = !current.empty();
  internal::pointer_set_t settled;  // known blocks the new versions use, then every block judged
  internal::pointer_set_t replaced; // the peer's versions they replace
  std::vector<const file_info_t*> replaced_files;
  // Of several records of one name the last wins: the blocks of the earlier ones are not used.
  std::vector<bool> superseded;
  // A hash has one size: the one the cluster holds, or the first one of this message.
  internal::basic_pointer_set_t<proto::BlockInfo, by_hash_t> announced;
  const auto listed = listed_blocks(files);
  announced.reserve(listed);
  if (replacing) {
    settled.reserve(listed);
    replaced.reserve(files.size());
    replaced_files.reserve(files.size());
    superseded = superseded_records(files);
  } else {
    blocks.reserve(listed); // a first index: most blocks are new
  }
  for (std::size_t k = 0; k < files.size(); ++k) {
    auto& f = files[k];
    if (f.deleted() && f.blocks_size()) {
      get_model_logger()->warn("file {}, should not have blocks", f.name());
      return error_code_t::unexpected_blocks;
    }
    BOOST_OUTCOME_TRY(check(f));
    bool counts = replacing && !superseded[k];
    if (f.size() != 0) // as apply assigns them: a zero-size file takes none of the blocks it lists
      for (auto& b : f.blocks()) {
        if (auto block = known.by_hash(b.hash())) {
          if (block->get_size() != b.size())
            return error_code_t::invalid_block_size;
          if (counts)
            settled.insert(block.get());
        } else {
          if (auto* first = announced.find_or_insert(&b); first && first->size() != b.size())
            return error_code_t::invalid_block_size;
          blocks.push_back(b);
        }
      }
    if (replacing)
      if (auto old = current.by_name(f.name()); old && replaced.insert(old.get()))
        replaced_files.push_back(old.get());
  }

  hashes_t removed;
  for (auto* old : replaced_files)
    for (std::size_t i = 0; i < old->get_blocks_count(); ++i) {
      const auto& block = old->get_block(i);
      if (!block || !settled.insert(block.get()))
        continue;
      bool only_replaced = block->usages() == 1; // the common case: this position alone
      if (!only_replaced) {
        auto users = block->get_file_blocks();
        only_replaced =
            std::all_of(users.begin(), users.end(), [&](auto& u) { return replaced.contains(u.file); });
      }
      if (only_replaced)
        removed.emplace_back(block->get_hash());
    }
  return cluster_diff_ptr_t(
      new update_folder_t(folder_id, peer.get_sha256(), std::move(files), std::move(blocks), std::move(removed)));
}

outcome::result<cluster_diff_ptr_t> update_folder_t::create(const cluster_t& cluster, const device_t& peer,
                                                            std::string_view folder_id, const records_t& records) {
  return create(cluster, peer, folder_id, copy_of(records));
}

outcome::result<cluster_diff_ptr_t> update_folder_t::create(const cluster_t& cluster, const device_t& peer,
                                                            const proto::Index& message) {
  return create(cluster, peer, message.folder(), copy_of(message.files()));
}

outcome::result<cluster_diff_ptr_t> update_folder_t::create(const cluster_t& cluster, const device_t& peer,
                                                            const proto::IndexUpdate& message) {
  return create(cluster, peer, message.folder(), copy_of(message.files()));
}

outcome::result<cluster_diff_ptr_t> update_folder_t::create(const cluster_t& cluster, const device_t& peer,
                                                            proto::Index&& message) {
  return create(cluster, peer, message.folder(), take(*message.mutable_files()));
}

outcome::result<cluster_diff_ptr_t> update_folder_t::create(const cluster_t& cluster, const device_t& peer,
                                                            proto::IndexUpdate&& message) {
  return create(cluster, peer, message.folder(), take(*message.mutable_files()));
}

update_folder_t::update_folder_t(std::string_view folder_id_, std::string_view peer_id_, files_t files_,
                                 blocks_t blocks_, hashes_t removed_blocks_)
    : folder_id{folder_id_}, peer_id{peer_id_}, files{std::move(files_)}, blocks{std::move(blocks_)},
      removed_blocks{std::move(removed_blocks_)} {}

outcome::result<void> update_folder_t::apply_impl(cluster_t& cluster) const {
  auto info = internal::find_info(cluster, folder_id, peer_id);
  if (!info)
    return outcome::success(); // not a replica of the cluster that judged the diff: nothing to do
  auto previous = info->get_max_sequence();

  // Everything that can fail comes first, so that a failure leaves the cluster as it was.
  auto& known = cluster.get_blocks();
  auto& current = info->get_file_infos();
  block_infos_map_t fresh; // blocks new to the cluster, one object per hash
  fresh.reserve(blocks.size());
  std::vector<file_info_ptr_t> made;
  made.reserve(files.size());
  std::vector<block_info_ptr_t> assigned; // the blocks of the made files, position by position
  assigned.reserve(listed_blocks(files));
  for (auto& f : files) {
    auto same = current.by_name(f.name());
    auto uuid = same ? make_uuid(same->get_uuid()) : cluster.next_uuid();
    BOOST_OUTCOME_TRY(auto file, file_info_t::create(uuid, f, info.get()));
    if (f.size() != 0)
      for (std::size_t i = 0, n = std::min<std::size_t>(static_cast<std::size_t>(f.blocks_size()),
                                                         file->get_blocks_count());
           i < n; ++i) {
        auto& b = f.blocks(static_cast<int>(i));
        auto block = known.by_hash(b.hash());
        // Judged before another peer's diff brought the hash in with another size: the file
        // would take a block that does not tile it.
        if (block && block->get_size() != b.size())
          return error_code_t::invalid_block_size;
        if (!block)
          block = fresh.by_hash(b.hash());
        if (!block) {
          BOOST_OUTCOME_TRY(auto created, block_info_t::create_from_proto(b));
          fresh.put(created);
          block = std::move(created);
        }
        assigned.push_back(std::move(block));
      }
    made.push_back(std::move(file));
  }

  auto next = assigned.begin();
  for (std::size_t k = 0; k < made.size(); ++k) {
    auto& f = files[k];
    if (f.size() == 0)
      continue;
    auto n = std::min<std::size_t>(static_cast<std::size_t>(f.blocks_size()), made[k]->get_blocks_count());
    for (std::size_t i = 0; i < n; ++i, ++next)
      made[k]->assign_block(*next, i);
  }
  assigned.clear();
  current.reserve(current.size() + made.size());
  for (auto& file : made)
    info->add(file, true);
  made.clear();
  // The replaced versions are gone: their unused blocks leave before the new ones join, so the
  // block map need not grow for both.
  for (auto& hash : removed_blocks)
    if (auto block = known.by_hash(hash); block && block->usages() == 0)
      known.erase<0>(hash);
  known.reserve(known.size() + fresh.size());
  for (auto& block : fresh)
    if (block->usages()) // not when only an earlier record of the same name used it
      known.put(block);
  fresh.clear();

  log->trace("update_folder_t, apply(); max seq: {} -> {}", previous, info->get_max_sequence());
  return outcome::success();
}

outcome::result<void> update_folder_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting update_folder_t");
  return visitor(*this, custom);
}

} // namespace tallowmere::model::diff::peer
