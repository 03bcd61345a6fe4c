#pragma once
// A model file in a folder whose path is a test directory, for the file handle's tests.

#include "model/cluster.h"
#include "model/file_info.h"
#include "model/folder.h"
#include "model/folder_info.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace fs_test {

using namespace tallowmere;

struct model_folder_t {
  explicit model_folder_t(const boost::filesystem::path& root);

  /// A regular file of `size` bytes, none of its blocks present yet.
  model::file_info_ptr_t make_file(const std::string& name, std::int64_t size, std::int64_t modified_s);
  /// Marks every block present: the file is then locally complete.
  static void complete(model::file_info_t& file);

  model::cluster_ptr_t cluster;
  model::folder_ptr_t folder;
  model::folder_info_ptr_t local;
};

} // namespace fs_test
