/*
 * Joins a checked name to a folder root and confirms, by path text alone, that the result lies
 * below that root.
 */
#include "fs/folder_path.h"

#include "fs/error.h"
#include "model/file_info.h"

namespace tallowmere::fs {

bool lies_under(const boost::filesystem::path& path, const boost::filesystem::path& root) {
  if (root.empty() || path.native().find('\0') != std::string::npos)
    return false;
  // Normalising resolves the dots first: against root /data, /data/a/../b becomes b and passes,
  // while /data/../etc becomes ../etc and fails.
  auto relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || relative == ".")
    return false;
  for (const auto& part : relative)
    if (part == "..")
      return false;
  return true;
}

utils::outcome::result<boost::filesystem::path> folder_path(const boost::filesystem::path& root,
                                                            std::string_view name) {
  if (!model::is_safe_name(name))
    return error_code_t::unsafe_name;
  auto path = root / boost::filesystem::path(std::string(name));
  if (!lies_under(path, root))
    return error_code_t::outside_folder;
  return path;
}

} // namespace tallowmere::fs
