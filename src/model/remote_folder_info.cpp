/*
 * Tells whether a peer is behind this device's index of a folder, from the index id and max
 * sequence it reported. The map keeps just the entries about this device, and needs_update
 * compares the entry with the folder's current local info.
 */
#include "remote_folder_info.h"

#include "cluster.h"
#include "device.h"
#include "folder.h"

namespace tallowmere::model {

utils::outcome::result<remote_folder_info_ptr_t> remote_folder_info_t::create(const proto::Device& entry,
                                                                              device_t* device, folder_t* folder) {
  return remote_folder_info_ptr_t(new remote_folder_info_t(entry.index_id(), entry.max_sequence(), device, folder));
}

std::string_view remote_folder_info_t::get_folder_id() const noexcept { return folder_->get_id(); }

bool remote_folder_info_t::describes_local_device() const noexcept {
  auto* cluster = folder_->get_cluster();
  // With no cluster to compare against, the entry counts as local and put keeps it; a null device
  // within a cluster does not.
  return !cluster || (device_ && cluster->get_device()->get_sha256() == device_->get_sha256());
}

void remote_folder_infos_map_t::put(const remote_folder_info_ptr_t& info) {
  // A third device's entry says nothing about what the peer holds of this device's index.
  if (info->describes_local_device())
    generic_map_t::put(info);
}

remote_folder_info_ptr_t remote_folder_infos_map_t::by_folder(const folder_t& folder) const noexcept {
  return get<0>(folder.get_id());
}

folder_info_ptr_t remote_folder_info_t::local_folder_info() const noexcept {
  auto* cluster = folder_->get_cluster();
  if (!cluster)
    return {};
  return folder_->get_folder_infos().by_device(*cluster->get_device());
}

bool remote_folder_info_t::needs_update() const noexcept {
  auto local = local_folder_info();
  // Without a local index there is nothing to send.
  if (!local)
    return false;
  // Sequences compare only within one index: a report of 90 under another id needs an update even
  // if the local maximum is 50.
  if (local->get_index() != index_id_)
    return true;
  return max_sequence_ < local->get_max_sequence();
}

} // namespace tallowmere::model
