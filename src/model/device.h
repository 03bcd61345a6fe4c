#pragma once

/// Devices (the local one and the peers the user added) and ignored devices.
///
/// Entities of one cluster replica: used by one thread, counted without atomics.

#include "device_id.h"
#include "fwd.h"
#include "map.h"
#include "remote_folder_info.h"
#include "utils/outcome.h"
#include "utils/uri.h"
#include "db/structs.pb.h"
#include "proto/bep.pb.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::model {

namespace outcome = utils::outcome;

enum class device_state_t : std::uint32_t { offline = 0, connecting = 1, online = 2 };

class device_t : public boost::intrusive_ref_counter<device_t, boost::thread_unsafe_counter> {
public:
  using uris_t = std::vector<utils::URI>;

  device_t(const device_id_t& id, std::string_view name, std::string_view cert_name);
  virtual ~device_t();

  [[nodiscard]] static outcome::result<device_ptr_t> create(const device_id_t& id, std::string_view name,
                                                            std::string_view cert_name);
  /// Checks the stored key (prefix, then digest) and applies the record.
  [[nodiscard]] static outcome::result<device_ptr_t> create_from_db(std::string_view key, const db::Device& record);

  /// The 33-byte storage key: the key of the device id (the local device overrides it).
  [[nodiscard]] virtual std::string_view get_key() const noexcept;

  /// Takes over the record's settings and adds its addresses to the known and the stored ones;
  /// an address already held is not added twice, so reloading a record keeps the lists as they are.
  void update(const db::Device& record);
  [[nodiscard]] std::string serialize() const;

  /// Replaces the addresses the device is currently known at (the stored ones stay).
  void assign_uris(uris_t uris);
  void update_state(device_state_t state) noexcept { state_ = state; }

  [[nodiscard]] const device_id_t& device_id() const noexcept { return id_; }
  [[nodiscard]] std::uint64_t as_uint() const noexcept { return id_.get_uint(); }
  [[nodiscard]] std::string_view get_sha256() const noexcept { return id_.get_sha256(); }
  [[nodiscard]] const std::string& get_name() const noexcept { return name_; }
  [[nodiscard]] proto::Compression get_compression() const noexcept { return compression_; }
  [[nodiscard]] const std::optional<std::string>& get_cert_name() const noexcept { return cert_name_; }
  [[nodiscard]] const uris_t& get_uris() const noexcept { return uris_; }
  [[nodiscard]] const uris_t& get_static_uris() const noexcept { return static_uris_; }
  [[nodiscard]] bool is_introducer() const noexcept { return introducer_; }
  [[nodiscard]] bool get_auto_accept() const noexcept { return auto_accept_; }
  [[nodiscard]] bool is_paused() const noexcept { return paused_; }
  [[nodiscard]] bool get_skip_introduction_removals() const noexcept { return skip_introduction_removals_; }
  [[nodiscard]] device_state_t get_state() const noexcept { return state_; }
  [[nodiscard]] remote_folder_infos_map_t& get_remote_folder_infos() noexcept { return remote_folder_infos_; }
  [[nodiscard]] const remote_folder_infos_map_t& get_remote_folder_infos() const noexcept {
    return remote_folder_infos_;
  }

  // key extractors of the devices map
  [[nodiscard]] static std::string_view get_key_of(const device_t& device) noexcept { return device.get_key(); }
  [[nodiscard]] static std::string_view get_sha256_of(const device_t& device) noexcept {
    return device.get_sha256();
  }

protected:
  device_id_t id_;
  std::string name_;
  proto::Compression compression_ = proto::METADATA;
  std::optional<std::string> cert_name_;
  uris_t uris_;
  uris_t static_uris_;
  bool introducer_ = false;
  bool auto_accept_ = false;
  bool paused_ = false;
  bool skip_introduction_removals_ = false;
  device_state_t state_ = device_state_t::offline;
  remote_folder_infos_map_t remote_folder_infos_;
};

/// This device: keyed by the fixed local key, always online.
class local_device_t final : public device_t {
public:
  local_device_t(const device_id_t& id, std::string_view name, std::string_view cert_name);
  [[nodiscard]] std::string_view get_key() const noexcept override;
};

class devices_map_t : public generic_map_t<device_t, &device_t::get_key_of, &device_t::get_sha256_of> {
public:
  /// The device with that digest; null when none or when the bytes are not 32 long.
  [[nodiscard]] device_ptr_t by_sha256(std::string_view digest) const noexcept;
  [[nodiscard]] device_ptr_t by_key(std::string_view key) const noexcept { return get<0>(key); }
};

class ignored_device_t : public boost::intrusive_ref_counter<ignored_device_t, boost::thread_unsafe_counter> {
public:
  [[nodiscard]] static outcome::result<ignored_device_ptr_t> create(const device_id_t& id);
  [[nodiscard]] static outcome::result<ignored_device_ptr_t> create_from_db(std::string_view key,
                                                                            std::string_view value);

  [[nodiscard]] std::string_view get_key() const noexcept { return key_; }
  [[nodiscard]] std::string_view get_sha256() const noexcept { return std::string_view(key_).substr(1); }
  [[nodiscard]] std::string serialize() const;

  [[nodiscard]] static std::string_view get_sha256_of(const ignored_device_t& device) noexcept {
    return device.get_sha256();
  }

private:
  explicit ignored_device_t(std::string_view key) : key_{key} {}
  std::string key_;
};

class ignored_devices_map_t : public generic_map_t<ignored_device_t, &ignored_device_t::get_sha256_of> {
public:
  [[nodiscard]] ignored_device_ptr_t by_sha256(std::string_view digest) const noexcept { return get<0>(digest); }
};

} // namespace tallowmere::model
