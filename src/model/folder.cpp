/*
 * Builds folders from database records and turns them back into two forms: the stored record and
 * the message that tells a peer about the folder. Both factories end in the private constructor,
 * which takes over the key and the settings. The record carries no folder infos, so a new folder
 * is shared with nobody until its map is filled, and that map decides who gets a message and which
 * devices it lists.
 */
#include "folder.h"

#include "device.h"
#include "error.h"
#include "formatters.h"

#include <spdlog/spdlog.h>

#include <cstring>

namespace tallowmere::model {

folder_t::folder_t(std::string_view key, const db::Folder& record) {
  key_.fill(0);
  // The copy is bounded by the smaller size: a short key keeps trailing zeros from the fill and a
  // long one is cut.
  std::memcpy(key_.data(), key.data(), std::min(key.size(), key_.size()));
  data_.assign_fields(record);
}

utils::outcome::result<folder_ptr_t> folder_t::create(const uuid_t& uuid, const db::Folder& record) {
  std::string key;
  key += prefix_char(key_prefix_t::folder);
  key += as_view(uuid);
  return folder_ptr_t(new folder_t(key, record));
}

utils::outcome::result<folder_ptr_t> folder_t::create_from_db(std::string_view key, const db::Folder& record) {
  // The constructor would pad or cut a key of the wrong length silently, so the length is settled
  // here first.
  if (key.size() != folder_key_size)
    return error_code_t::invalid_folder_key_length;
  if (!has_prefix(key, key_prefix_t::folder))
    return error_code_t::invalid_folder_prefix;
  return folder_ptr_t(new folder_t(key, record));
}

folder_info_ptr_t folder_t::is_shared_with(const device_t& device) const noexcept {
  return folder_infos_.by_device(device);
}

std::string folder_t::serialize() const {
  db::Folder record;
  data_.serialize(record);
  return record.SerializeAsString();
}

std::optional<proto::Folder> folder_t::generate(const device_t& peer) const {
  if (!folder_infos_.by_device(peer))
    return {};
  proto::Folder folder;
  folder.set_id(data_.id);
  folder.set_label(data_.label);
  folder.set_read_only(data_.read_only);
  folder.set_ignore_permissions(data_.ignore_permissions);
  folder.set_ignore_delete(data_.ignore_delete);
  folder.set_disable_temp_indexes(data_.disable_temp_indexes);
  folder.set_paused(data_.paused);
  // The peer's own info is not skipped, so the peer finds itself in the list. Each info must have
  // a device, as the pointer is dereferenced unchecked.
  for (auto& info : folder_infos_) {
    auto& device = *info->get_device();
    auto* entry = folder.add_devices();
    entry->set_id(std::string(device.get_sha256()));
    entry->set_name(device.get_name());
    entry->set_compression(device.get_compression());
    if (device.get_cert_name())
      entry->set_cert_name(*device.get_cert_name());
    entry->set_max_sequence(info->get_max_sequence());
    entry->set_index_id(info->get_index());
    entry->set_introducer(device.is_introducer());
    entry->set_skip_introduction_removals(device.get_skip_introduction_removals());
    spdlog::trace("folder_t::generate (==>), folder = {} (index = {}), device = {}, max_seq = {}", data_.label,
                  info->get_index(), device.device_id(), info->get_max_sequence());
  }
  return folder;
}

} // namespace tallowmere::model
