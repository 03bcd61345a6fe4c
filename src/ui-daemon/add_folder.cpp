/*
 * Turns the arguments of one command into a folder record and later submits that record to the
 * cluster. construct looks only at the text and fills in the fixed settings. execute compares the
 * record with the folders already known, sends it as a diff and registers a callback under the
 * same key, which asks for a scan and resumes the command queue.
 */
#include "ui-daemon/add_folder.h"

#include "model/cluster.h"
#include "model/diff/modify/create_folder.h"
#include "ui-daemon/error.h"
#include "ui-daemon/governor_actor.h"
#include "utils/base32.h"

#include <spdlog/logger.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>

namespace tallowmere::daemon::command {

add_folder_t::add_folder_t(db::Folder record) : record_{std::move(record)} {}

std::string add_folder_t::generate_id() {
  std::random_device device("default");
  std::mt19937 engine(device());
  std::uniform_int_distribution<std::uint64_t> distribution(0, std::numeric_limits<std::uint64_t>::max());
  auto value = distribution(engine);
  std::array<char, 8> bytes;
  // Lowest byte first, so the text of a given value does not depend on the machine's byte order.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(value >> (8 * i));
  auto text = utils::base32_encode({bytes.data(), bytes.size()});
  // Eight bytes give 13 base32 characters (64 bits / 5, rounded up), which the dash splits into 6
  // and 7.
  return text.substr(0, 6) + '-' + text.substr(6);
}

utils::outcome::result<command_ptr_t> add_folder_t::construct(std::string_view arguments) {
  std::string_view label, id, path;
  for (auto token = split_colon(arguments); token.found; token = split_colon(arguments)) {
    if (token.key == "label")
      label = token.value;
    else if (token.key == "id")
      id = token.value;
    else if (token.key == "path")
      path = token.value;
  }
  // Also reached when the list ended early: in "path=/a:x:label=b" the token "x" has no '=', so
  // the label is never read.
  if (label.empty())
    return error_code_t::folder_label_is_missing;
  if (path.empty())
    return error_code_t::folder_path_is_missing;
  db::Folder record;
  record.set_id(id.empty() ? generate_id() : std::string(id));
  record.set_label(std::string(label));
  record.set_read_only(false);
  record.set_ignore_permissions(true);
  record.set_ignore_delete(false);
  record.set_disable_temp_indexes(true);
  record.set_paused(false);
  record.set_watched(true);
  record.set_path(std::string(path));
  record.set_folder_type(db::send_and_receive);
  record.set_pull_order(db::random);
  record.set_rescan_interval(3600);
  return command_ptr_t(new add_folder_t(std::move(record)));
}

bool add_folder_t::execute(governor_actor_t& governor) noexcept {
  log_ = governor.get_log();
  auto& identity = governor.get_identity();
  for (auto& folder : governor.get_cluster()->get_folders()) {
    if (folder->get_id() == record_.id()) {
      log_->warn("{}, folder with id = {} is already present is the cluster", identity, record_.id());
      return false;
    }
    if (folder->get_label() == record_.label()) {
      log_->warn("{}, folder with label = {} is already present is the cluster", identity, record_.label());
      return false;
    }
    if (folder->get_path().string() == record_.path()) {
      log_->warn("{}, folder with path = {} is already present is the cluster", identity, folder->get_path().string());
      return false;
    }
  }
  // The key is the address of the callback's own copy of the id: alive for as long as the
  // callback is registered, so no other sender's `custom` can equal it meanwhile.
  auto folder_id = std::make_shared<std::string>(record_.id());
  void* key = folder_id.get();
  governor.send_update(new model::diff::modify::create_folder_t(record_), key);
  // The lambda holds the id and not this, because process destroys the command right after execute
  // returns.
  governor.add_callback(key, [&governor, folder_id]() {
    governor.force_rescan(*folder_id);
    governor.process();
    // True keeps on_model_update from registering the callback again.
    return true;
  });
  // The update has a key of its own, so process marks nothing in own_updates_ and relies on the
  // callback to resume it.
  return true;
}

} // namespace tallowmere::daemon::command
