#pragma once

/// Work on single blocks of a download. A block transaction carries a write to the fs side
/// and reports its outcome when the last holder drops it, on whichever thread that is: its
/// callback sees the failures counted and must only hand a message on, touching no cluster.

#include "model/diff/block_diff.h"
#include "model/file_block.h"
#include "proto/bep.pb.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace tallowmere::model::diff::modify {

struct block_transaction_t;
using dispose_callback_t = std::function<void(block_transaction_t&)>;

struct block_transaction_t : block_diff_t {
  block_transaction_t(const file_info_t& file, std::uint32_t block_index, dispose_callback_t callback);
  /// Runs the callback once (an empty callback is not run).
  ~block_transaction_t() override;

  outcome::result<void> apply_impl(cluster_t& cluster) const override;

  /// Failed writes; the writer adds to it through a constant reference.
  mutable std::atomic<std::int32_t> errors{0};
  dispose_callback_t callback;
  /// A copy of local data rather than bytes from the peer (known still when the callback runs).
  bool cloned = false;
};

struct append_block_t final : block_transaction_t {
  append_block_t(const file_info_t& file, std::uint32_t block_index, std::string data, dispose_callback_t callback);
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string data;
};

struct clone_block_t final : block_transaction_t {
  /// `target` names a position of the peer's file; the source is the block's first user
  /// whose data is present locally (the caller makes sure there is one).
  clone_block_t(const file_block_t& target, dispose_callback_t callback);
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string source_device_id;
  std::string source_folder_id;
  std::string source_file_name;
  std::uint32_t source_block_index = 0;
};

/// The block was written: it is present locally now.
struct block_ack_t final : block_diff_t {
  explicit block_ack_t(const block_diff_t& block) : block_diff_t(block) {}
  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;
};

/// Writing the block failed; its availability stays as it was.
struct block_rej_t final : block_diff_t {
  explicit block_rej_t(const block_diff_t& block) : block_diff_t(block) {}
  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  /// A local copy of the block failed: the block may still be fetched from the peer.
  bool cloned = false;
};

} // namespace tallowmere::model::diff::modify
