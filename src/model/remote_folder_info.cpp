#include "remote_folder_info.h"

#include "cluster.h"
#include "folder.h"

namespace tallowmere::model {

utils::outcome::result<remote_folder_info_ptr_t> remote_folder_info_t::create(const proto::Device& entry,
                                                                              device_t* device, folder_t* folder) {
  return remote_folder_info_ptr_t(new remote_folder_info_t(entry.index_id(), entry.max_sequence(), device, folder));
}

std::string_view remote_folder_info_t::get_folder_id() const noexcept { return folder_->get_id(); }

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
  if (local->get_index() != index_id_)
    return true;
  return max_sequence_ < local->get_max_sequence();
}

} // namespace tallowmere::model
