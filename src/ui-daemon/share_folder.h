#pragma once

/// "share:folder=${folder}:device=${device}": shares a folder with a peer. The folder is named by
/// its id or its label; the device by the first group of its id, its whole id or its name.
///
/// Execute: a folder or device that is not found, the local device, or a folder already shared
/// with the device (or whose share with it is still on its way) makes it a warning and nothing
/// else. Otherwise the share goes out as a share-folder diff under the governor's key and the
/// next command runs at once: it does not wait for the diff.

#include "ui-daemon/command.h"

#include <string>

namespace tallowmere::daemon::command {

class share_folder_t final : public command_t {
public:
  share_folder_t(std::string folder, std::string device);

  [[nodiscard]] static utils::outcome::result<command_ptr_t> construct(std::string_view arguments);

  bool execute(governor_actor_t& governor) noexcept override;

  [[nodiscard]] const std::string& get_folder() const noexcept { return folder_; }
  [[nodiscard]] const std::string& get_device() const noexcept { return device_; }

private:
  std::string folder_; ///< as given: an id or a label
  std::string device_; ///< as given: a short id, an id or a name
};

} // namespace tallowmere::daemon::command
