/*
 * Ties together a folder's settings, its store key and the infos of the devices that share it, and
 * provides a map that finds folders by key or by id. Instances come only from the two factories,
 * the first composing a key from a uuid and the second checking a stored one. The cluster is
 * attached afterwards through a separate call, so it reads as null until then.
 */
#pragma once

/// Folders: directories kept in step with peers, with one folder info per sharing device.

#include "folder_data.h"
#include "folder_info.h"
#include "fwd.h"
#include "keys.h"
#include "map.h"
#include "utils/outcome.h"
#include "db/structs.pb.h"
#include "proto/bep.pb.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::model {

// The reference counter is the thread-unsafe one, so counted pointers to the same folder must not
// be copied or dropped on several threads at once.
class folder_t : public boost::intrusive_ref_counter<folder_t, boost::thread_unsafe_counter> {
public:
  [[nodiscard]] static utils::outcome::result<folder_ptr_t> create(const uuid_t& uuid, const db::Folder& record);
  [[nodiscard]] static utils::outcome::result<folder_ptr_t> create_from_db(std::string_view key,
                                                                          const db::Folder& record);

  // A plain pointer that does not keep the cluster alive; the cluster has to outlive its use
  // through this folder.
  void assign_cluster(cluster_t* cluster) noexcept { cluster_ = cluster; }
  [[nodiscard]] cluster_t* get_cluster() const noexcept { return cluster_; }

  /// The device's folder info here, or null when the folder is not shared with it.
  [[nodiscard]] folder_info_ptr_t is_shared_with(const device_t& device) const noexcept;

  // A view into the folder's own array: it is valid only while the folder lives and is not
  // null-terminated.
  [[nodiscard]] std::string_view get_key() const noexcept { return {key_.data(), key_.size()}; }
  // Skips the one prefix character, leaving the uuid bytes.
  [[nodiscard]] std::string_view get_uuid() const noexcept { return get_key().substr(1); }
  [[nodiscard]] const std::string& get_id() const noexcept { return data_.id; }
  [[nodiscard]] const std::string& get_label() const noexcept { return data_.label; }
  [[nodiscard]] const boost::filesystem::path& get_path() const noexcept { return data_.path; }
  [[nodiscard]] const folder_data_t& get_data() const noexcept { return data_; }
  [[nodiscard]] folder_infos_map_t& get_folder_infos() noexcept { return folder_infos_; }
  [[nodiscard]] const folder_infos_map_t& get_folder_infos() const noexcept { return folder_infos_; }

  [[nodiscard]] std::string serialize() const;
  /// This folder's entry of the cluster config for the peer; nothing when not shared with it.
  [[nodiscard]] std::optional<proto::Folder> generate(const device_t& peer) const;

  [[nodiscard]] static std::string_view get_key_of(const folder_t& folder) noexcept { return folder.get_key(); }
  [[nodiscard]] static std::string_view get_id_of(const folder_t& folder) noexcept { return folder.data_.id; }

private:
  folder_t(std::string_view key, const db::Folder& record);

  folder_data_t data_;
  folder_infos_map_t folder_infos_;
  cluster_t* cluster_ = nullptr;
  // Neither the key nor the settings have a setter here, so the values a folders map looks up by
  // stay fixed after construction.
  std::array<char, folder_key_size> key_;
};

// The order of the two extractors fixes the index numbers below: 0 is the key, 1 is the id.
// Swapping them would make both lookups search the wrong value.
class folders_map_t : public generic_map_t<folder_t, &folder_t::get_key_of, &folder_t::get_id_of> {
public:
  [[nodiscard]] folder_ptr_t by_id(std::string_view id) const noexcept { return get<1>(id); }
  // Expects the full key with its prefix character, not the bare uuid.
  [[nodiscard]] folder_ptr_t by_key(std::string_view key) const noexcept { return get<0>(key); }
};

} // namespace tallowmere::model
