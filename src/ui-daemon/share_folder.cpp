/*
 * Parses a folder and a device as plain text, then resolves both against the governor's cluster
 * when the command runs. Lookup waits until then so that folders and peers added by earlier
 * commands are found. An unresolved name, the local device or an existing share is logged and
 * skipped, and the queue goes on.
 */
#include "ui-daemon/share_folder.h"

#include "model/cluster.h"
#include "model/diff/modify/create_folder.h"
#include "ui-daemon/error.h"
#include "ui-daemon/governor_actor.h"

#include <spdlog/logger.h>

namespace tallowmere::daemon::command {

share_folder_t::share_folder_t(std::string folder, std::string device)
    : folder_{std::move(folder)}, device_{std::move(device)} {}

utils::outcome::result<command_ptr_t> share_folder_t::construct(std::string_view arguments) {
  std::string_view folder, device;
  // Keys may come in either order; unknown ones are ignored and a repeated key keeps its last
  // value.
  for (auto token = split_colon(arguments); token.found; token = split_colon(arguments)) {
    if (token.key == "folder")
      folder = token.value;
    else if (token.key == "device")
      device = token.value;
  }
  // An empty value, as in "folder=", counts as missing too.
  if (folder.empty())
    return error_code_t::folder_is_missing;
  if (device.empty())
    return error_code_t::device_is_missing;
  return command_ptr_t(new share_folder_t(std::string(folder), std::string(device)));
}

bool share_folder_t::execute(governor_actor_t& governor) noexcept {
  log_ = governor.get_log();
  auto& identity = governor.get_identity();
  auto& cluster = *governor.get_cluster();

  model::folder_ptr_t folder;
  // The first match wins: an earlier folder's label beats a later folder's id.
  for (auto& it : cluster.get_folders())
    if (it->get_id() == folder_ || it->get_label() == folder_) {
      folder = it;
      break;
    }
  if (!folder) {
    log_->warn("{}, folder {} not found", identity, folder_);
    return false;
  }

  model::device_ptr_t device;
  for (auto& it : cluster.get_devices()) {
    auto& id = it->device_id();
    if (id.get_short() == device_ || id.get_value() == device_ || it->get_name() == device_) {
      device = it;
      break;
    }
  }
  if (!device) {
    log_->warn("{}, device {} not found", identity, device_);
    return false;
  }
  // Compared by digest, so the local device is caught whichever spelling named it.
  if (device->get_sha256() == cluster.get_device()->get_sha256()) {
    log_->warn("{}, folder {} cannot be share with local device ({})", identity, folder_, device_);
    return false;
  }
  // A share still on its way counts as made: sending it twice would fail to apply the second
  // time and taint the cluster.
  if (folder->get_folder_infos().by_device(*device) || governor.is_share_pending(folder->get_id(), *device)) {
    log_->warn("{}, folder {} is already shared with {}", identity, folder_, device_);
    return false;
  }
  governor.send_share(new model::diff::modify::share_folder_t(device->get_sha256(), folder->get_id()));
  // Does not wait for the update; the governor's pending entry is what stops a repeated share
  // command queued right behind this one.
  return false;
}

} // namespace tallowmere::daemon::command
