#pragma once

/// What a local scan found: a file created, changed or removed on disk; a file unchanged on
/// disk; the valid prefix of an interrupted download's temporary file.

#include "model/diff/base_diff.h"
#include "model/diff/block_diff.h"
#include "model/version.h"
#include "proto/bep.pb.h"

#include <optional>
#include <set>
#include <string>

namespace tallowmere::model::diff::modify {

struct local_update_t final : cluster_diff_t {
  using hashes_t = std::set<std::string>;

  /// The record a scan compared the disk with.
  struct basis_t {
    bool known = false; ///< the model had a record of the file
    version_t version;  ///< its version
  };

  /// Judged against the scanner's cluster, which is only read.
  local_update_t(const cluster_t& cluster, std::string folder_id, proto::FileInfo file,
                 std::optional<basis_t> basis = {});

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string folder_id;
  proto::FileInfo file;
  /// Hashes the cluster lacked, or held with another size than the data's (which wins): their
  /// block records are written.
  hashes_t new_blocks;
  /// Blocks only the previous version used. Apply drops each one that no file uses once the
  /// previous version is gone (a peer's index may have picked one up meanwhile); the stored
  /// block goes with every hash no longer in the cluster's block map after apply.
  hashes_t removed_blocks;
  /// When set, apply does nothing to a record that is no longer the one the scan compared the
  /// disk with (a finished download or a peer's change replaced it, or a download created it
  /// meanwhile): what the scan read may be that change itself, and the next scan judges the
  /// disk against the new record.
  std::optional<basis_t> basis;
};

struct file_availability_t final : cluster_diff_t {
  /// Keeps the name, not the file: the diff may die on the other replica's thread.
  explicit file_availability_t(const file_info_t& file);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string folder_id;
  std::string file_name;
  version_t version;
};

struct blocks_availability_t final : block_diff_t {
  /// The peer's file and the last block of the valid prefix.
  blocks_availability_t(const file_info_t& file, std::uint32_t last_block);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;
};

} // namespace tallowmere::model::diff::modify
