#pragma once

/// Which local files a peer still has to be sent, in ascending sequence order, one folder
/// after the other, and every local file that changes afterwards. Sequences count per folder:
/// files of two folders with the same sequence are both queued, the one of the lower folder id
/// first.
///
/// A model type kept with the diffs; one thread only, like the model.

#include "model/cluster.h"
#include "model/file_info.h"
#include "model/remote_folder_info.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace tallowmere::model {

class updates_streamer_t {
public:
  /// A streamer without peer: it ignores every update.
  updates_streamer_t() = default;
  /// Folders shared with the peer that it reported as behind become pending.
  updates_streamer_t(cluster_t& cluster, const device_ptr_t& peer);
  updates_streamer_t(updates_streamer_t&&) noexcept = default;
  updates_streamer_t& operator=(updates_streamer_t&&) noexcept = default;

  explicit operator bool() const noexcept { return !by_sequence_.empty() || !pending_.empty(); }
  /// The queued file of the lowest sequence, taken out. Only while the streamer holds work.
  file_info_ptr_t next();
  /// A local file that has just changed.
  void on_update(const file_info_ptr_t& file);

private:
  void prepare();
  void queue(const file_info_ptr_t& file);

  device_ptr_t peer_;
  std::deque<remote_folder_info_ptr_t> pending_;
  using key_t = std::pair<std::int64_t, std::string>; ///< sequence, folder id
  std::map<key_t, file_info_ptr_t> by_sequence_;
  std::unordered_map<std::string, key_t> by_uuid_;
};

} // namespace tallowmere::model
