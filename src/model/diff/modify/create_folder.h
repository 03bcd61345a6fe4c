#pragma once

/// Administration: a new local folder, a folder shared with a known peer, a peer added or updated.
///
/// Random draws (the replicas must draw alike): create_folder_t the folder's uuid, the index id,
/// the folder info's uuid; share_folder_t one uuid once its checks pass; update_peer_t none.

#include "model/diff/base_diff.h"
#include "db/structs.pb.h"

#include <string>

namespace tallowmere::model::diff::modify {

struct create_folder_t final : cluster_diff_t {
  explicit create_folder_t(const db::Folder& item);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  db::Folder item;
};

struct share_folder_t final : cluster_diff_t {
  share_folder_t(std::string_view peer_id, std::string_view folder_id);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string peer_id; ///< 32-byte digest
  std::string folder_id;
};

struct update_peer_t final : cluster_diff_t {
  update_peer_t(db::Device&& item, std::string_view peer_id);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  db::Device item;
  std::string peer_id; ///< 32-byte digest
};

} // namespace tallowmere::model::diff::modify
