/*
 * Holds one folder a peer offered, together with the offering device, its index id, its highest
 * sequence and the database key it is stored under. Objects come from the two static factories,
 * since the constructor is private, and go back to the database through get_key and serialize.
 */
#pragma once

/// Folders that a peer offered and the cluster does not have.

#include "device_id.h"
#include "folder_data.h"
#include "fwd.h"
#include "keys.h"
#include "map.h"
#include "utils/outcome.h"
#include "db/structs.pb.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>

namespace tallowmere::model {

// The reference count is not atomic, so pointers to one object must be copied and dropped on a
// single thread.
class unknown_folder_t : public boost::intrusive_ref_counter<unknown_folder_t, boost::thread_unsafe_counter> {
public:
  [[nodiscard]] static utils::outcome::result<unknown_folder_ptr_t>
  create(const uuid_t& uuid, const db::UnknownFolder& record, const device_id_t& peer);
  [[nodiscard]] static utils::outcome::result<unknown_folder_ptr_t> create_from_db(std::string_view key,
                                                                                  const db::UnknownFolder& record);

  void assign_fields(const db::UnknownFolder& record);
  [[nodiscard]] std::string serialize() const;

  // The view points into key_ and must not outlive this object.
  [[nodiscard]] std::string_view get_key() const noexcept { return key_; }
  [[nodiscard]] const folder_data_t& get_data() const noexcept { return data_; }
  [[nodiscard]] const std::string& get_id() const noexcept { return data_.id; }
  [[nodiscard]] const device_id_t& device_id() const noexcept { return device_; }
  [[nodiscard]] std::uint64_t get_index() const noexcept { return index_id_; }
  [[nodiscard]] std::int64_t get_max_sequence() const noexcept { return max_sequence_; }

private:
  // Sets just the device and the key; the folder data stays default and both numbers stay 0 until
  // a record is assigned.
  unknown_folder_t(std::string_view key, const device_id_t& device) : device_{device}, key_{key} {}

  folder_data_t data_;
  device_id_t device_;
  std::uint64_t index_id_ = 0;
  std::int64_t max_sequence_ = 0;
  std::string key_;
};

using unknown_folders_list_t = std::forward_list<unknown_folder_ptr_t>;

} // namespace tallowmere::model
