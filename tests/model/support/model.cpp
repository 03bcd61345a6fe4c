/*
 * Builds the clusters, devices, folders and file messages that the model tests start from. Values
 * are deterministic: ids come from a fill character, hashes from a number, and uuids and index ids
 * from the cluster's seeded generator, so the order of calls decides which ones an entity gets. A
 * folder is put into its cluster and shared with the local device in one go, while file messages
 * are plain data tied to no cluster.
 */
#include "model.h"

#include <cstring>

namespace tallowmere::test {

model::device_id_t make_device_id(char fill) {
  return *model::device_id_t::from_sha256(std::string(32, fill));
}

std::string make_hash(std::uint64_t n) {
  // The number fills the first 8 bytes and the other 24 stay constant, so different numbers always
  // give different hashes.
  std::string hash(32, '\x5a');
  std::memcpy(hash.data(), &n, sizeof(n));
  return hash;
}

model::device_ptr_t make_device(char fill, std::string_view name) {
  return model::device_t::create(make_device_id(fill), name, "").value();
}

model::cluster_ptr_t make_cluster(std::uint32_t seed) {
  model::device_ptr_t local(new model::local_device_t(make_device_id('L'), "local", "local-cert"));
  model::cluster_ptr_t cluster(new model::cluster_t(local, seed, 8));
  // The local device is also listed among the cluster's devices, so share() finds it there and
  // doesn't put it again.
  cluster->get_devices().put(local);
  return cluster;
}

model::folder_ptr_t add_folder(model::cluster_t& cluster, std::string_view id, std::string_view label) {
  db::Folder record;
  record.set_id(std::string(id));
  record.set_label(std::string(label));
  record.set_path("/srv/" + std::string(label));
  auto folder = model::folder_t::create(cluster.next_uuid(), record).value();
  folder->assign_cluster(&cluster);
  cluster.get_folders().put(folder);
  // Runs last because share() attaches the folder info to the finished folder.
  share(cluster, *folder, cluster.get_device());
  return folder;
}

model::folder_info_ptr_t share(model::cluster_t& cluster, model::folder_t& folder, const model::device_ptr_t& device) {
  if (!cluster.get_devices().by_sha256(device->get_sha256()))
    cluster.get_devices().put(device);
  db::FolderInfo record;
  // The index id is drawn before the uuid; swapping the two draws would change both values for a
  // given seed.
  record.set_index_id(cluster.next_uint64());
  auto info = model::folder_info_t::create(cluster.next_uuid(), record, device.get(), &folder).value();
  folder.get_folder_infos().put(info);
  return info;
}

proto::FileInfo make_proto_file(std::string_view name, std::int64_t size, std::int32_t block_size, int blocks,
                                std::uint64_t first_hash) {
  proto::FileInfo info;
  info.set_name(std::string(name));
  info.set_size(size);
  info.set_block_size(block_size);
  info.set_sequence(1);
  std::int64_t offset = 0;
  for (int i = 0; i < blocks; ++i) {
    auto* block = info.add_blocks();
    block->set_hash(make_hash(first_hash + static_cast<std::uint64_t>(i)));
    // The last block takes what is left: size 10 with block size 4 and 3 blocks gives lengths 4,
    // 4, 2 at offsets 0, 4, 8. The caller has to pass a block count that fits the size.
    auto length = std::min<std::int64_t>(block_size, size - offset);
    block->set_size(static_cast<std::int32_t>(length));
    block->set_offset(offset);
    offset += length;
  }
  return info;
}

proto::Vector make_vector(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> counters) {
  proto::Vector v;
  for (auto [id, value] : counters) {
    auto* c = v.add_counters();
    c->set_id(id);
    c->set_value(value);
  }
  return v;
}

} // namespace tallowmere::test
