#pragma once

/// "add_folder:label=${label}:id=${id}:path=${path}": adds a local folder. Tokens in any order,
/// other keys ignored, a repeated key keeps its last value; a missing or empty id is generated
/// (six base32 characters, '-', seven more: 64 random bits). The folder is stored with the
/// daemon's defaults: send and receive, random pull order, an hourly rescan interval,
/// permissions ignored, temporary indexes disabled, watched.
///
/// Execute: a folder of the cluster with the same id, the same label or the same path text (byte
/// for byte) makes it a warning and nothing else. Otherwise the folder goes out as a
/// create-folder diff under a key of its own; when it comes back applied, the governor scans the
/// new folder and runs the next command. The callback outlives the command.

#include "db/structs.pb.h"
#include "ui-daemon/command.h"

#include <string>

namespace tallowmere::daemon::command {

class add_folder_t final : public command_t {
public:
  explicit add_folder_t(db::Folder record);

  [[nodiscard]] static utils::outcome::result<command_ptr_t> construct(std::string_view arguments);
  /// A fresh random folder id of 14 characters.
  [[nodiscard]] static std::string generate_id();

  bool execute(governor_actor_t& governor) noexcept override;

  [[nodiscard]] const db::Folder& get_record() const noexcept { return record_; }

private:
  db::Folder record_;
};

} // namespace tallowmere::daemon::command
