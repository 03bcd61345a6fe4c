/*
 * Converts an unknown folder between its object form and a database key and value. The key carries
 * the folder's uuid and the peer, while the value carries the folder fields, index id and max
 * sequence. Both factories build the object from a key, then fill it through assign_fields.
 */
#include "unknown_folder.h"

#include "error.h"

namespace tallowmere::model {

utils::outcome::result<unknown_folder_ptr_t> unknown_folder_t::create(const uuid_t& uuid,
                                                                      const db::UnknownFolder& record,
                                                                      const device_id_t& peer) {
  // Layout: one prefix byte, the uuid, then the peer's SHA-256. create_from_db slices by these
  // offsets, so both must change together.
  std::string key;
  key.reserve(unknown_folder_key_size);
  key += prefix_char(key_prefix_t::unknown_folder);
  key += as_view(uuid);
  key += peer.get_sha256();
  unknown_folder_ptr_t folder(new unknown_folder_t(key, peer));
  folder->assign_fields(record);
  return folder;
}

utils::outcome::result<unknown_folder_ptr_t> unknown_folder_t::create_from_db(std::string_view key,
                                                                              const db::UnknownFolder& record) {
  // Checked first, because substr below throws when its start lies past the end of the key.
  if (key.size() != unknown_folder_key_size)
    return error_code_t::invalid_unknown_folder_prefix;
  if (!has_prefix(key, key_prefix_t::unknown_folder))
    return error_code_t::invalid_folder_prefix;
  auto peer = device_id_t::from_sha256(key.substr(1 + uuid_size));
  if (!peer)
    return error_code_t::malformed_device_id;
  unknown_folder_ptr_t folder(new unknown_folder_t(key, *peer));
  folder->assign_fields(record);
  return folder;
}

// A missing sub-message reads as its protobuf default, so index id and max sequence become 0.
void unknown_folder_t::assign_fields(const db::UnknownFolder& record) {
  data_.assign_fields(record.folder());
  index_id_ = record.folder_info().index_id();
  max_sequence_ = record.folder_info().max_sequence();
}

std::string unknown_folder_t::serialize() const {
  db::UnknownFolder record;
  data_.serialize(*record.mutable_folder());
  auto* info = record.mutable_folder_info();
  info->set_index_id(index_id_);
  info->set_max_sequence(max_sequence_);
  return record.SerializeAsString();
}

} // namespace tallowmere::model
