#pragma once

/// The user-visible settings of a folder, shared by folders and the folders peers offer.

#include "db/structs.pb.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace tallowmere::model {

struct folder_data_t {
  std::string id;
  std::string label;
  boost::filesystem::path path;
  db::FolderType folder_type = db::send_and_receive;
  std::uint32_t rescan_interval = 0;
  db::PullOrder pull_order = db::random;
  bool watched = false;
  bool read_only = false;
  bool ignore_permissions = false;
  bool ignore_delete = false;
  bool disable_temp_indexes = false;
  bool paused = false;

  void assign_fields(const db::Folder& record);
  void serialize(db::Folder& record) const;
};

} // namespace tallowmere::model
