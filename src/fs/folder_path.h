#pragma once

/// Lexical checks that keep file names from peers inside their folder.
///
/// Names arrive from peers and are hostile until checked. The checks look at the text only:
/// they do not follow symbolic links, so a link inside the folder that points out of it is the
/// caller's to refuse.

#include "utils/outcome.h"

#include <boost/filesystem/path.hpp>

#include <string_view>

namespace tallowmere::fs {

/// Whether `path`, normalised, lies strictly below `root`, normalised (never the root itself).
[[nodiscard]] bool lies_under(const boost::filesystem::path& path, const boost::filesystem::path& root);

/// The path of the name inside the folder: `error_code_t::unsafe_name` for a name that could
/// leave any folder (the model's name check: empty, absolute, an empty, "." or ".." component,
/// a NUL byte), `error_code_t::outside_folder` when the root is empty or the joined path
/// does not lie under it.
[[nodiscard]] utils::outcome::result<boost::filesystem::path> folder_path(const boost::filesystem::path& root,
                                                                          std::string_view name);

} // namespace tallowmere::fs
