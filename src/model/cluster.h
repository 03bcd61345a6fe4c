#pragma once

/// The cluster: root of one replica of the model (the network thread's or the fs thread's).
///
/// Every random value of the model (uuids, index ids) is drawn from the cluster's own seeded
/// engine while diffs are applied, so two replicas made with the same seed that apply the same
/// diffs in the same order make the same keys. One thread only; nothing is locked.

#include "block_info.h"
#include "device.h"
#include "folder.h"
#include "fwd.h"
#include "keys.h"
#include "ignored_folder.h"
#include "unknown_folder.h"
#include "proto/bep.pb.h"
#include "utils/outcome.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <random>

namespace tallowmere::model {

namespace diff {
struct cluster_diff_t;
}

class cluster_t : public boost::intrusive_ref_counter<cluster_t, boost::thread_unsafe_counter> {
public:
  cluster_t(device_ptr_t device, std::uint32_t seed, std::int32_t write_requests);
  cluster_t(const cluster_t&) = delete;
  cluster_t& operator=(const cluster_t&) = delete;
  ~cluster_t();

  [[nodiscard]] const device_ptr_t& get_device() const noexcept { return device_; }
  [[nodiscard]] folders_map_t& get_folders() noexcept { return folders_; }
  [[nodiscard]] const folders_map_t& get_folders() const noexcept { return folders_; }
  [[nodiscard]] block_infos_map_t& get_blocks() noexcept { return blocks_; }
  [[nodiscard]] const block_infos_map_t& get_blocks() const noexcept { return blocks_; }
  [[nodiscard]] devices_map_t& get_devices() noexcept { return devices_; }
  [[nodiscard]] const devices_map_t& get_devices() const noexcept { return devices_; }
  [[nodiscard]] ignored_devices_map_t& get_ignored_devices() noexcept { return ignored_devices_; }
  [[nodiscard]] const ignored_devices_map_t& get_ignored_devices() const noexcept { return ignored_devices_; }
  [[nodiscard]] ignored_folders_map_t& get_ignored_folders() noexcept { return ignored_folders_; }
  [[nodiscard]] const ignored_folders_map_t& get_ignored_folders() const noexcept { return ignored_folders_; }
  [[nodiscard]] unknown_folders_list_t& get_unknown_folders() noexcept { return unknown_folders_; }
  [[nodiscard]] const unknown_folders_list_t& get_unknown_folders() const noexcept { return unknown_folders_; }

  [[nodiscard]] bool is_tainted() const noexcept { return tainted_; }
  /// Set by the diff machinery when a diff fails to apply; never cleared.
  void mark_tainted() noexcept { tainted_ = true; }
  [[nodiscard]] std::int32_t get_write_requests() const noexcept { return write_requests_; }
  void modify_write_requests(std::int32_t delta) noexcept { write_requests_ += delta; }

  /// Four engine outputs, little-endian, with the RFC 4122 variant and version 4 bits.
  [[nodiscard]] uuid_t next_uuid() noexcept;
  /// Two engine outputs; the first is the high half.
  [[nodiscard]] std::uint64_t next_uint64() noexcept;

  /// The cluster config for the peer: one entry per folder shared with it.
  [[nodiscard]] proto::ClusterConfig generate(const device_t& peer) const;

  /// A peer's message as a diff, or the model error that refuses it; nothing is applied here.
  /// The message is the diff's to take: what the diff keeps is moved out of it, not copied.
  using diff_result_t = utils::outcome::result<boost::intrusive_ptr<diff::cluster_diff_t>>;
  [[nodiscard]] diff_result_t process(proto::ClusterConfig&& message, const device_t& peer) const;
  [[nodiscard]] diff_result_t process(proto::Index&& message, const device_t& peer) const;
  [[nodiscard]] diff_result_t process(proto::IndexUpdate&& message, const device_t& peer) const;

private:
  device_ptr_t device_;
  std::mt19937 rng_;
  folders_map_t folders_;
  block_infos_map_t blocks_;
  devices_map_t devices_;
  ignored_devices_map_t ignored_devices_;
  ignored_folders_map_t ignored_folders_;
  unknown_folders_list_t unknown_folders_;
  bool tainted_ = false;
  std::int32_t write_requests_;
};

} // namespace tallowmere::model
