/*
 * Chooses how a file is cut into blocks, and adds, detects and strips the suffix that marks a
 * download's temporary.
 */
#include "fs/utils.h"

#include "fs/error.h"
#include "fs/folder_path.h"

#include <algorithm>

namespace tallowmere::fs {

block_division_t get_block_size(std::uint64_t size, std::uint32_t hint) noexcept {
  if (size == 0)
    return {};
  std::uint32_t block = 0;
  if (size >= block_sizes.front() && std::find(block_sizes.begin(), block_sizes.end(), hint) != block_sizes.end()) {
    block = hint; // a file hashed before keeps its blocks
  } else {
    // Without a usable hint the smallest table size giving at most 2000 blocks wins: 300,000,000
    // bytes exceed 131072 * 2000 = 262,144,000, so 262144 is taken, for 1145 blocks. Above
    // 33,554,432,000 bytes no entry fits and 16 MiB stays, with more than 2000 blocks.
    block = block_sizes.back();
    for (auto candidate : block_sizes) {
      if (candidate * blocks_per_file >= size) {
        block = candidate;
        break;
      }
    }
    // A file shorter than the smallest table size becomes one block of its own length: 1000 bytes
    // give {1, 1000}.
    if (block > size)
      block = static_cast<std::uint32_t>(size);
  }
  return {size / block + (size % block ? 1 : 0), block};
}

boost::filesystem::path make_temporal(const boost::filesystem::path& path) {
  auto result = path;
  result += std::string(temporal_suffix);
  return result;
}

bool is_temporal(const boost::filesystem::path& path) noexcept {
  const auto& text = path.native();
  return text.size() >= temporal_suffix.size() &&
         std::string_view(text).substr(text.size() - temporal_suffix.size()) == temporal_suffix;
}

utils::outcome::result<relative_t> relativize(const boost::filesystem::path& path,
                                              const boost::filesystem::path& root) {
  if (!lies_under(path, root))
    return error_code_t::outside_folder;
  auto relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (!is_temporal(path))
    return relative_t{std::move(relative), false};
  auto text = relative.string();
  // The guard keeps the unsigned subtraction from wrapping; a name that is only the suffix gives
  // an empty path.
  text.resize(text.size() >= temporal_suffix.size() ? text.size() - temporal_suffix.size() : 0);
  return relative_t{boost::filesystem::path(text), true};
}

} // namespace tallowmere::fs
