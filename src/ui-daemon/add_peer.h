#pragma once

/// "add_peer:${label}:${device_id}": records a peer device under a label, without addresses.
/// The label is the text before the first ':' (it may be empty), the device id all the text
/// after it, in its 63-character form with valid check characters.
///
/// Execute: a device already in the cluster (the local one included) is skipped with a warning;
/// otherwise the peer goes out as an update-peer diff under the governor's key, and the next
/// command waits until it comes back applied.

#include "model/device_id.h"
#include "ui-daemon/command.h"

#include <string>

namespace tallowmere::daemon::command {

class add_peer_t final : public command_t {
public:
  add_peer_t(const model::device_id_t& id, std::string label);

  [[nodiscard]] static utils::outcome::result<command_ptr_t> construct(std::string_view arguments);

  bool execute(governor_actor_t& governor) noexcept override;

  [[nodiscard]] const model::device_id_t& get_device_id() const noexcept { return id_; }
  [[nodiscard]] const std::string& get_label() const noexcept { return label_; }

private:
  model::device_id_t id_;
  std::string label_;
};

} // namespace tallowmere::daemon::command
