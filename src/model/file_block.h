#pragma once

/// One block at one position of one file.

#include "fwd.h"

#include <cstdint>

namespace tallowmere::model {

struct file_block_t {
  block_info_t* block = nullptr;
  file_info_t* file = nullptr; ///< null in an empty entry
  std::uint32_t block_index = 0;
  bool local = false; ///< the block's data is present locally at this place

  explicit operator bool() const noexcept { return file != nullptr; }
  /// The block's byte offset within its file (index x block size, in 64 bits).
  [[nodiscard]] std::uint64_t get_offset() const noexcept;
};

} // namespace tallowmere::model
