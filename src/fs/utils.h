#pragma once

/// Block sizes of local files and the names of download temporaries.
///
/// A download is written into the final name followed by `temporal_suffix`, in the same
/// directory, and takes the final name once complete; the scan recognises such files.

#include "utils/outcome.h"

#include <boost/filesystem/path.hpp>

#include <array>
#include <cstdint>
#include <string_view>

namespace tallowmere::fs {

/// Block sizes a file may be cut into, ascending: 128 KiB .. 16 MiB.
inline constexpr std::array<std::uint32_t, 8> block_sizes = {131072,  262144,  524288,  1048576,
                                                             2097152, 4194304, 8388608, 16777216};
/// Number of blocks a file is aimed to have at most.
inline constexpr std::uint64_t blocks_per_file = 2000;

inline constexpr std::string_view temporal_suffix = ".tallowmere-tmp";

struct block_division_t {
  std::uint64_t count = 0; ///< blocks of `size`, the last one possibly shorter
  std::uint32_t size = 0;
  bool operator==(const block_division_t&) const = default;
};

/// How a file of `size` bytes is cut. `hint` is the block size it was hashed with before (0 for
/// none): a table size is kept for files of 128 KiB and more, anything else is ignored.
[[nodiscard]] block_division_t get_block_size(std::uint64_t size, std::uint32_t hint) noexcept;

/// `path` with the temporary suffix appended to its last component.
[[nodiscard]] boost::filesystem::path make_temporal(const boost::filesystem::path& path);

/// Whether the path's text ends with the temporary suffix.
[[nodiscard]] bool is_temporal(const boost::filesystem::path& path) noexcept;

struct relative_t {
  boost::filesystem::path path; ///< relative to the root, without the temporary suffix
  bool temporal = false;        ///< whether `path` had the suffix
  bool operator==(const relative_t&) const = default;
};

/// `path` relative to `root` (lexically: a symbolic link on the way is not followed), with the
/// temporary suffix stripped. A path that is not below the root: `error_code_t::outside_folder`.
[[nodiscard]] utils::outcome::result<relative_t> relativize(const boost::filesystem::path& path,
                                                            const boost::filesystem::path& root);

} // namespace tallowmere::fs
