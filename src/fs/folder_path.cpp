#include "fs/folder_path.h"

#include "fs/error.h"

namespace tallowmere::fs {

bool is_safe_name(std::string_view name) noexcept {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
    return false;
  for (std::size_t start = 0;;) {
    auto end = name.find('/', start);
    auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..")
      return false;
    if (end == std::string_view::npos)
      return true;
    start = end + 1;
  }
}

bool lies_under(const boost::filesystem::path& path, const boost::filesystem::path& root) {
  if (root.empty() || path.native().find('\0') != std::string::npos)
    return false;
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
  if (!is_safe_name(name))
    return error_code_t::unsafe_name;
  auto path = root / boost::filesystem::path(std::string(name));
  if (!lies_under(path, root))
    return error_code_t::outside_folder;
  return path;
}

} // namespace tallowmere::fs
