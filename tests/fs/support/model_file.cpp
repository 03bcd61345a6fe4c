/*
 * Builds a small in-memory cluster, with one local device and one folder at the caller's
 * directory, and makes file records inside it. The folder info created last ties device to folder,
 * and later records take their ids from the same cluster.
 */
#include "fs/support/model_file.h"

#include "fs/utils.h"
#include "model/device.h"
#include "model/device_id.h"

namespace fs_test {

model_folder_t::model_folder_t(const boost::filesystem::path& root) {
  // A fixed 32-byte digest gives the device the same id in every run.
  auto id = *model::device_id_t::from_sha256(std::string(32, 'L'));
  model::device_ptr_t device(new model::local_device_t(id, "local", "local-cert"));
  cluster.reset(new model::cluster_t(device, 1, 8));
  cluster->get_devices().put(device);
  db::Folder record;
  record.set_id("f1");
  record.set_label("docs");
  record.set_path(root.string());
  folder = model::folder_t::create(cluster->next_uuid(), record).value();
  folder->assign_cluster(cluster.get());
  cluster->get_folders().put(folder);
  db::FolderInfo info;
  info.set_index_id(cluster->next_uint64());
  local = model::folder_info_t::create(cluster->next_uuid(), info, device.get(), folder.get()).value();
  folder->get_folder_infos().put(local);
}

model::file_info_ptr_t model_folder_t::make_file(const std::string& name, std::int64_t size, std::int64_t modified_s) {
  proto::FileInfo info;
  info.set_name(name);
  info.set_size(size);
  info.set_block_size(static_cast<std::int32_t>(fs::get_block_size(static_cast<std::uint64_t>(size), 0).size));
  info.set_modified_s(modified_s);
  info.set_sequence(1);
  // The record is bound to the local folder info but not put into its collection, so the caller
  // must keep the returned pointer.
  return model::file_info_t::create(cluster->next_uuid(), info, local.get()).value();
}

void model_folder_t::complete(model::file_info_t& file) {
  for (std::size_t i = 0; i < file.get_blocks_count(); ++i)
    file.mark_local_available(i);
}

} // namespace fs_test
