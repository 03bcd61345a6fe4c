/*
 * Tracks how far a device's index of a folder has been received and whether that state is
 * complete. The stored record supplies the index id and the max sequence, a peer's announcement
 * raises the expected sequence, and each added file passes through one bookkeeping step that
 * updates the actual flag. Lookups by device go through its digest.
 */
#include "folder_info.h"

#include "cluster.h"
#include "device.h"
#include "error.h"
#include "folder.h"

#include <algorithm>
#include <cstring>

namespace tallowmere::model {

folder_info_t::folder_info_t(std::string_view key, const db::FolderInfo& record, device_t* device,
                             folder_t* folder) noexcept
    : device_{device}, folder_{folder} {
  key_.fill(0);
  std::memcpy(key_.data(), key.data(), std::min(key.size(), key_.size()));
  assign_fields(record);
}

utils::outcome::result<folder_info_ptr_t> folder_info_t::create(const uuid_t& uuid, const db::FolderInfo& record,
                                                                device_t* device, folder_t* folder) {
  // Key layout: prefix, device digest, folder uuid, own uuid. The uuid getter skips the first
  // three parts by their sizes, so the order must not change. Device and folder must not be null.
  std::string key;
  key.reserve(folder_info_key_size);
  key += prefix_char(key_prefix_t::folder_info);
  key += device->get_key().substr(1);
  key += folder->get_key().substr(1);
  key += as_view(uuid);
  return folder_info_ptr_t(new folder_info_t(key, record, device, folder));
}

utils::outcome::result<folder_info_ptr_t> folder_info_t::create_from_db(std::string_view key,
                                                                        const db::FolderInfo& record,
                                                                        device_t* device, folder_t* folder) {
  if (key.size() != folder_info_key_size)
    return error_code_t::invalid_folder_info_key_length;
  if (!has_prefix(key, key_prefix_t::folder_info))
    return error_code_t::invalid_folder_info_prefix;
  return folder_info_ptr_t(new folder_info_t(key, record, device, folder));
}

void folder_info_t::assign_fields(const db::FolderInfo& record) noexcept {
  index_id_ = record.index_id();
  max_sequence_ = record.max_sequence();
  // With max sequence 0 there are no files to wait for. With 40, the info stays not actual until
  // the file of sequence 40 is added. The expected sequence is left untouched.
  actual_ = max_sequence_ == 0;
}

std::string folder_info_t::serialize() const {
  db::FolderInfo record;
  record.set_index_id(index_id_);
  record.set_max_sequence(max_sequence_);
  return record.SerializeAsString();
}

void folder_info_t::set_max_sequence(std::int64_t value) noexcept {
  max_sequence_ = value;
  actual_ = false;
}

void folder_info_t::expect_sequence(std::int64_t value) noexcept {
  // Only grows: after 12, an announcement of 9 leaves 12.
  expected_sequence_ = std::max(expected_sequence_, value);
  if (max_sequence_ < expected_sequence_)
    actual_ = false;
}

void folder_info_t::add(const file_info_ptr_t& file, bool update) {
  file_infos_.put(file);
  note_added(*file, update);
}

void folder_info_t::add(const file_info_ptr_t& file, bool update, const file_infos_map_t::hashes_t& hashes) {
  file_infos_.put(file, hashes);
  note_added(*file, update);
}

void folder_info_t::note_added(const file_info_t& file, bool update) noexcept {
  auto sequence = file.get_sequence();
  // A newer file moves the max sequence up. With 5 held and 8 expected, an update of 7 gives 7,
  // still not actual; an update of 8 then makes it actual.
  if (update && max_sequence_ < sequence) {
    max_sequence_ = sequence;
    actual_ = max_sequence_ >= expected_sequence_;
    return;
  }
  // Reached by files added without update and by updates not above the max sequence. They never
  // move it, and an info that is already actual stays so.
  if (!actual_)
    actual_ = sequence == max_sequence_ && max_sequence_ >= expected_sequence_;
}

std::optional<proto::Index> folder_info_t::make_initial_index() const {
  auto remote = device_->get_remote_folder_infos().by_folder(*folder_);
  if (!remote)
    return {};
  // Nothing is sent if the peer reports the local index id with a nonzero sequence, say 5. A
  // different id, or the same id with sequence 0, calls for a start from scratch.
  auto local = remote->local_folder_info();
  // Without a local index there is nothing to send.
  if (!local || (local->get_index() == remote->get_index_id() && remote->get_max_sequence() != 0))
    return {};
  proto::Index index;
  index.set_folder(folder_->get_id());
  return index;
}

std::string_view folder_info_t::get_device_sha256_of(const folder_info_t& info) noexcept {
  return info.device_->get_sha256();
}

folder_info_ptr_t folder_infos_map_t::by_device(const device_t& device) const noexcept {
  // Matches by digest, not by address, so another object for the same device finds the same info.
  return get<0>(device.get_sha256());
}

folder_info_ptr_t folder_infos_map_t::by_device_id(std::string_view digest) const noexcept {
  if (digest.size() != digest_size)
    return {};
  return get<0>(digest);
}

} // namespace tallowmere::model
