#pragma once

/// Errors of the local-file layer that are not the C library's or the file-system library's.
///
/// Failures of `fopen`, `fread`, `fseeko` and friends travel as `errno` in the system category,
/// and those of boost.filesystem with the code it gives; these codes cover the refusals of our
/// own checks.

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace tallowmere::fs {

enum class error_code_t {
  success = 0,
  unsafe_name = 1,    ///< empty, absolute, with an empty, "." or ".." component, or a NUL byte
  outside_folder = 2, ///< a path that does not lie under its folder root
  not_a_download = 3, ///< closing as a download a handle that was opened for reading
  link_in_path = 4,   ///< a symbolic link among the directories below the folder root
  not_a_file = 5,     ///< a device, pipe or socket where a regular file was to be opened
  invalid_block_request = 6, ///< a negative offset or size, or a size above the file's block size
  no_model = 7,       ///< a model or block update reached the fs thread before its replica
  entry_in_way = 8,   ///< a local entry of another kind (a directory for a file or link...) holds the name
  clone_mismatch = 9, ///< a block copied from a local file no longer hashes to the block it stands for
};

const boost::system::error_category& error_code_category() noexcept;

inline boost::system::error_code make_error_code(error_code_t e) noexcept {
  return {static_cast<int>(e), error_code_category()};
}

} // namespace tallowmere::fs

namespace boost::system {
template <> struct is_error_code_enum<tallowmere::fs::error_code_t> : std::true_type {};
} // namespace boost::system
