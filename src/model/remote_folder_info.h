#pragma once

/// A peer's view of this device's index of one folder, as its cluster config reported it.

#include "fwd.h"
#include "map.h"
#include "utils/outcome.h"
#include "proto/bep.pb.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <string_view>

namespace tallowmere::model {

class remote_folder_info_t
    : public boost::intrusive_ref_counter<remote_folder_info_t, boost::thread_unsafe_counter> {
public:
  /// Copies index id and max sequence of the entry; never fails.
  [[nodiscard]] static utils::outcome::result<remote_folder_info_ptr_t> create(const proto::Device& entry,
                                                                               device_t* device, folder_t* folder);

  [[nodiscard]] std::uint64_t get_index_id() const noexcept { return index_id_; }
  [[nodiscard]] std::int64_t get_max_sequence() const noexcept { return max_sequence_; }
  [[nodiscard]] device_t* get_device() const noexcept { return device_; }
  [[nodiscard]] folder_t* get_folder() const noexcept { return folder_; }
  [[nodiscard]] std::string_view get_folder_id() const noexcept;
  /// Whether the entry names this device (the cluster's local device).
  [[nodiscard]] bool describes_local_device() const noexcept;

  [[nodiscard]] static std::string_view get_folder_id_of(const remote_folder_info_t& info) noexcept {
    return info.get_folder_id();
  }

  /// The local device's folder info of the same folder (null if the folder lacks one).
  [[nodiscard]] folder_info_ptr_t local_folder_info() const noexcept;
  /// Whether the peer lacks part of the local index.
  [[nodiscard]] bool needs_update() const noexcept;

private:
  remote_folder_info_t(std::uint64_t index_id, std::int64_t max_sequence, device_t* device, folder_t* folder) noexcept
      : index_id_{index_id}, max_sequence_{max_sequence}, device_{device}, folder_{folder} {}

  std::uint64_t index_id_;
  std::int64_t max_sequence_;
  device_t* device_;
  folder_t* folder_;
};

/// What a peer reported about each folder in its last cluster config, by folder id.
///
/// Only the peer's view of this device's index matters: with three or more devices sharing a
/// folder, the entries naming other devices are not kept.
class remote_folder_infos_map_t
    : public generic_map_t<remote_folder_info_t, &remote_folder_info_t::get_folder_id_of> {
public:
  void put(const remote_folder_info_ptr_t& info);
  [[nodiscard]] remote_folder_info_ptr_t by_folder(const folder_t& folder) const noexcept;
  [[nodiscard]] remote_folder_info_ptr_t by_folder_id(std::string_view id) const noexcept { return get<0>(id); }
};

} // namespace tallowmere::model
