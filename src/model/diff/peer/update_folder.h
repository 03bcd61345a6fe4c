#pragma once

/// A peer's Index or IndexUpdate for one folder: its file records and the blocks new to the
/// cluster. Peer records are checked before the diff exists, so a hostile index is refused
/// with a model error and never reaches apply (a failed apply would taint the cluster): a
/// record whose layout is unsound, or that gives a hash another size than the cluster's block
/// of that hash or an earlier record of the message, refuses the message. Apply checks the
/// size again against the cluster it changes: a diff judged beside another peer's that
/// brought the hash in first is refused there, before anything changes.

#include "model/diff/base_diff.h"
#include "proto/bep.pb.h"

#include <google/protobuf/repeated_field.h>

#include <string>
#include <vector>

namespace tallowmere::model::diff::peer {

struct update_folder_t final : cluster_diff_t {
  using files_t = std::vector<proto::FileInfo>;
  using blocks_t = std::vector<proto::BlockInfo>;
  using hashes_t = std::vector<std::string>;
  using records_t = google::protobuf::RepeatedPtrField<proto::FileInfo>;

  static outcome::result<cluster_diff_ptr_t> create(const cluster_t& cluster, const device_t& peer,
                                                    std::string_view folder_id, const records_t& records);
  static outcome::result<cluster_diff_ptr_t> create(const cluster_t& cluster, const device_t& peer,
                                                    const proto::Index& message);
  static outcome::result<cluster_diff_ptr_t> create(const cluster_t& cluster, const device_t& peer,
                                                    const proto::IndexUpdate& message);
  /// The same, taking the message's records instead of copying them.
  static outcome::result<cluster_diff_ptr_t> create(const cluster_t& cluster, const device_t& peer,
                                                    proto::Index&& message);
  static outcome::result<cluster_diff_ptr_t> create(const cluster_t& cluster, const device_t& peer,
                                                    proto::IndexUpdate&& message);
  static outcome::result<cluster_diff_ptr_t> create(const cluster_t& cluster, const device_t& peer,
                                                    std::string_view folder_id, files_t files);

  update_folder_t(std::string_view folder_id, std::string_view peer_id, files_t files, blocks_t blocks,
                  hashes_t removed_blocks);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string folder_id;
  std::string peer_id; ///< 32-byte digest
  files_t files;
  blocks_t blocks; ///< records of blocks the cluster lacked, once per use
  /// Hashes of blocks that only the replaced versions of the peer's files used and that the
  /// last record of no name uses (an earlier record of a name is replaced within the message),
  /// each once, in the order of the records that replace them. Apply drops each one no file uses by then; the
  /// stored block goes with every hash no longer in the cluster's block map after apply.
  hashes_t removed_blocks;
};

/// Whether a peer's file record is sound: a name inside the folder, 32-byte block hashes, a
/// size and block size in range, blocks that tile the file (each at its offset, the block size
/// except the last, summing to the size; invalid files too, when they list blocks), and no
/// blocks on a deleted file. A block size above the size is sound (a file that shrank).
outcome::result<void> check(const proto::FileInfo& file) noexcept;

} // namespace tallowmere::model::diff::peer
