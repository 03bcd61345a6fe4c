/*
 * Splits the command text into a label and a device id and, on execution, sends a peer update if
 * the cluster lacks the device. The governor itself serves as the key, so its standing callback
 * resumes the command queue when the update returns.
 */
#include "ui-daemon/add_peer.h"

#include "model/diff/modify/create_folder.h"
#include "ui-daemon/error.h"
#include "ui-daemon/governor_actor.h"

#include <spdlog/logger.h>

namespace tallowmere::daemon::command {

add_peer_t::add_peer_t(const model::device_id_t& id, std::string label) : id_{id}, label_{std::move(label)} {}

utils::outcome::result<command_ptr_t> add_peer_t::construct(std::string_view arguments) {
  auto colon = arguments.find(':');
  if (colon == std::string_view::npos)
    return error_code_t::device_label_is_missing;
  auto id = model::device_id_t::from_string(arguments.substr(colon + 1));
  if (!id)
    return error_code_t::invalid_device_id;
  return command_ptr_t(new add_peer_t(*id, std::string(arguments.substr(0, colon))));
}

bool add_peer_t::execute(governor_actor_t& governor) noexcept {
  log_ = governor.get_log();
  auto& cluster = *governor.get_cluster();
  if (cluster.get_devices().by_sha256(id_.get_sha256())) {
    log_->warn("{}, device {} is already added, skipping", governor.get_identity(), id_.get_value());
    return false;
  }
  db::Device record;
  record.set_name(label_);
  governor.send_update(new model::diff::modify::update_peer_t(std::move(record), id_.get_sha256()), &governor);
  // True pairs with the key above: process marks this update's entry in own_updates_ as the one to
  // wait for.
  return true;
}

} // namespace tallowmere::daemon::command
