#pragma once

/// Folder infos: what one device has of one folder (its index id, its highest sequence and
/// the files of that index).

#include "file_info.h"
#include "fwd.h"
#include "keys.h"
#include "utils/outcome.h"
#include "db/structs.pb.h"
#include "proto/bep.pb.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::model {

class folder_info_t : public boost::intrusive_ref_counter<folder_info_t, boost::thread_unsafe_counter> {
public:
  [[nodiscard]] static utils::outcome::result<folder_info_ptr_t> create(const uuid_t& uuid, const db::FolderInfo& record,
                                                                       device_t* device, folder_t* folder);
  [[nodiscard]] static utils::outcome::result<folder_info_ptr_t>
  create_from_db(std::string_view key, const db::FolderInfo& record, device_t* device, folder_t* folder);

  void assign_fields(const db::FolderInfo& record) noexcept;
  [[nodiscard]] std::string serialize() const;

  [[nodiscard]] std::string_view get_key() const noexcept { return {key_.data(), key_.size()}; }
  [[nodiscard]] std::string_view get_uuid() const noexcept { return get_key().substr(1 + digest_size + uuid_size); }
  bool operator==(const folder_info_t& other) const noexcept { return get_key() == other.get_key(); }

  [[nodiscard]] std::uint64_t get_index() const noexcept { return index_id_; }
  void set_index(std::uint64_t value) noexcept { index_id_ = value; }
  [[nodiscard]] std::int64_t get_max_sequence() const noexcept { return max_sequence_; }
  /// Raises or sets the max sequence; the folder info is then not actual until a file of that
  /// sequence is added.
  void set_max_sequence(std::int64_t value) noexcept;
  /// A peer's folder info: the peer has announced its index up to `value`. The max sequence
  /// stays what this device holds (it is what the peer is told, so the peer sends the rest);
  /// the info is not actual until a record of at least that sequence is added.
  void expect_sequence(std::int64_t value) noexcept;
  [[nodiscard]] std::int64_t get_expected_sequence() const noexcept { return expected_sequence_; }
  [[nodiscard]] bool is_actual() const noexcept { return actual_; }
  [[nodiscard]] device_t* get_device() const noexcept { return device_; }
  [[nodiscard]] folder_t* get_folder() const noexcept { return folder_; }
  [[nodiscard]] file_infos_map_t& get_file_infos() noexcept { return file_infos_; }
  [[nodiscard]] const file_infos_map_t& get_file_infos() const noexcept { return file_infos_; }

  /// Puts the file in (replacing one of the same uuid or name); `update`: the file carries a new sequence.
  void add(const file_info_ptr_t& file, bool update);
  /// The same given the hashes of the file's keys (`file_infos_map_t::hashed<I>`).
  void add(const file_info_ptr_t& file, bool update, const file_infos_map_t::hashes_t& hashes);

  /// On a peer's folder info: an empty Index when the peer must get the local index from the start.
  [[nodiscard]] std::optional<proto::Index> make_initial_index() const;

  [[nodiscard]] static std::string_view get_device_sha256_of(const folder_info_t& info) noexcept;
  [[nodiscard]] static std::string_view get_uuid_of(const folder_info_t& info) noexcept { return info.get_uuid(); }

private:
  folder_info_t(std::string_view key, const db::FolderInfo& record, device_t* device, folder_t* folder) noexcept;
  /// The sequence bookkeeping of an added file.
  void note_added(const file_info_t& file, bool update) noexcept;

  std::array<char, folder_info_key_size> key_;
  std::uint64_t index_id_ = 0;
  std::int64_t max_sequence_ = 0;
  std::int64_t expected_sequence_ = 0; ///< announced by the peer, not kept in the store
  device_t* device_;
  folder_t* folder_;
  file_infos_map_t file_infos_;
  bool actual_ = true;
};

/// A folder's folder infos, by device digest and by own uuid.
class folder_infos_map_t
    : public generic_map_t<folder_info_t, &folder_info_t::get_device_sha256_of, &folder_info_t::get_uuid_of> {
public:
  [[nodiscard]] folder_info_ptr_t by_device(const device_t& device) const noexcept;
  /// Null when none or when the bytes are not 32 long.
  [[nodiscard]] folder_info_ptr_t by_device_id(std::string_view digest) const noexcept;
  [[nodiscard]] folder_info_ptr_t by_uuid(std::string_view uuid) const noexcept { return get<1>(uuid); }
};

} // namespace tallowmere::model
