#pragma once

// Finding what a diff names by ids and names in the cluster it is applied to. A diff made from
// one replica may meet an entity that has gone meanwhile (a peer reset its index, replaced a
// file); callers then leave the cluster as it is.

#include "model/cluster.h"

#include <string_view>

namespace tallowmere::model::diff::internal {

inline folder_info_ptr_t find_info(const cluster_t& cluster, std::string_view folder_id, std::string_view device) {
  auto folder = cluster.get_folders().by_id(folder_id);
  return folder ? folder->get_folder_infos().by_device_id(device) : folder_info_ptr_t{};
}

inline file_info_ptr_t find_file(const cluster_t& cluster, std::string_view folder_id, std::string_view device,
                                 std::string_view name) {
  auto info = find_info(cluster, folder_id, device);
  return info ? info->get_file_infos().by_name(name) : file_info_ptr_t{};
}

inline std::string_view folder_id_of(const file_info_t& file) { return file.get_folder_info()->get_folder()->get_id(); }

inline std::string_view device_of(const file_info_t& file) {
  return file.get_folder_info()->get_device()->get_sha256();
}

} // namespace tallowmere::model::diff::internal
