#pragma once

/// Block diffs: work on one block of one file.

#include "base_diff.h"
#include "model/version.h"

#include <cstdint>
#include <string>

namespace tallowmere::model::diff {

struct block_diff_t : generic_diff_t<tag::block> {
  block_diff_t(std::string file_name, std::string folder_id, std::string device_id, std::uint32_t block_index);
  /// The block at `block_index` of the file.
  block_diff_t(const file_info_t& file, std::uint32_t block_index);
  block_diff_t(const block_diff_t& other);

  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string file_name;
  std::string folder_id;
  std::string device_id; ///< 32-byte digest of the device whose folder info holds the file
  std::uint32_t block_index;
  /// The file's version when the diff was made (empty from the form by names): a block of a
  /// version the file no longer has belongs to no block of the current one.
  version_t version;
};

using block_diff_ptr_t = boost::intrusive_ptr<block_diff_t>;

} // namespace tallowmere::model::diff
