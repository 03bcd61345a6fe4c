#pragma once

/// Stored records a peer's cluster config made obsolete; the model side was done by the
/// cluster update before it, so applying changes nothing.

#include "model/diff/base_diff.h"

#include <set>
#include <string>

namespace tallowmere::model::diff::peer {

struct cluster_remove_t final : cluster_diff_t {
  using keys_t = std::set<std::string>;

  cluster_remove_t(std::string peer_id, keys_t removed_folder_infos, keys_t removed_files, keys_t removed_blocks,
                   keys_t removed_unknown_folders) noexcept;

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string peer_id;
  keys_t removed_folder_infos;    ///< 65-byte keys
  keys_t removed_files;           ///< 33-byte keys
  keys_t removed_blocks;          ///< bare 32-byte hashes, as every removed-block list holds them
  keys_t removed_unknown_folders; ///< 49-byte keys
};

} // namespace tallowmere::model::diff::peer
