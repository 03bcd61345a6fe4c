#pragma once

/// A peer's cluster config, judged against the cluster that makes the diff: folders whose
/// peer index moved on, folders whose peer index was replaced, folders the peer offers that
/// the cluster lacks, and what the peer says of other devices. Applying only carries the
/// decisions out, looking everything up again by id.

#include "model/device.h"
#include "model/diff/base_diff.h"
#include "proto/bep.pb.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tallowmere::model::diff::peer {

struct cluster_update_t final : cluster_diff_t {
  using entry_t = std::pair<std::string, proto::Device>; ///< folder id, the device's entry
  using entries_t = std::vector<entry_t>;
  using folders_t = std::vector<proto::Folder>;
  using keys_t = std::set<std::string>;

  /// The update alone, or an aggregate of the update and the removal of the stored records it
  /// makes obsolete. Never fails: problems of the message are logged and skipped.
  static outcome::result<cluster_diff_ptr_t> create(const cluster_t& cluster, const device_t& peer,
                                                    const proto::ClusterConfig& message);
  /// The same, moving the listings the diff keeps out of the message instead of copying them.
  static outcome::result<cluster_diff_ptr_t> create(const cluster_t& cluster, const device_t& peer,
                                                    proto::ClusterConfig&& message);

  cluster_update_t(const device_t& peer, folders_t unknown_folders, entries_t reset_folders,
                   entries_t updated_folders, entries_t remote_folders, keys_t removed_blocks,
                   keys_t removed_unknown_folders);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  device_t peer; ///< a copy, as it was when the diff was made, without its remote folder infos
  folders_t unknown_folders;
  entries_t reset_folders;
  entries_t updated_folders;
  entries_t remote_folders;
  /// Hashes of blocks only the reset indexes used. Apply drops each one that no file uses
  /// any more by then; a block some file picked up meanwhile stays.
  keys_t removed_blocks;
  keys_t removed_unknown_folders; ///< 49-byte keys
};

} // namespace tallowmere::model::diff::peer
