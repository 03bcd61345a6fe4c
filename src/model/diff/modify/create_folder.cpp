/*
 * Changes the cluster's folders and devices on administrative request. Creating a folder also
 * gives the local device its folder info; sharing adds an info for a peer and uses up the matching
 * entry of the unknown folders, if there is one. Each apply makes its checks before it draws
 * random values or changes a map, so a refused request leaves the replicas' generators in step.
 */
#include "create_folder.h"

#include "model/cluster.h"
#include "model/diff/cluster_visitor.h"
#include "model/error.h"
#include "model/formatters.h"

#include <spdlog/logger.h>

#include <utility>

namespace tallowmere::model::diff::modify {

create_folder_t::create_folder_t(const db::Folder& item_) : item{item_} {}

outcome::result<void> create_folder_t::apply_impl(cluster_t& cluster) const {
  log->trace("applyging create_folder_t, folder_id: {}", item.id());
  auto& folders = cluster.get_folders();
  if (folders.by_id(item.id()))
    return error_code_t::folder_already_exists;
  // The draws run in a fixed order: folder uuid, index id, info uuid. Moving one would give the
  // same diff different ids than before. Nothing is put into the cluster until both objects exist,
  // so a failed creation leaves no half-made folder.
  BOOST_OUTCOME_TRY(auto folder, folder_t::create(cluster.next_uuid(), item));
  db::FolderInfo record;
  record.set_index_id(cluster.next_uint64());
  record.set_max_sequence(0);
  BOOST_OUTCOME_TRY(auto info, folder_info_t::create(cluster.next_uuid(), record, cluster.get_device().get(),
                                                     folder.get()));
  folder->get_folder_infos().put(info);
  folders.put(folder);
  folder->assign_cluster(&cluster);
  return outcome::success();
}

outcome::result<void> create_folder_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting create_folder_t");
  return visitor(*this, custom);
}

share_folder_t::share_folder_t(std::string_view peer_id_, std::string_view folder_id_)
    : peer_id{peer_id_}, folder_id{folder_id_} {}

outcome::result<void> share_folder_t::apply_impl(cluster_t& cluster) const {
  auto folder = cluster.get_folders().by_id(folder_id);
  if (!folder)
    return error_code_t::folder_does_not_exist;
  auto device = cluster.get_devices().by_sha256(peer_id);
  if (!device)
    return error_code_t::device_does_not_exist;

  auto& unknown = cluster.get_unknown_folders();
  auto before = unknown.before_begin();
  auto offer = unknown.end();
  // Erasing from this list needs the element before the offer, so `before` trails `it` by one. If
  // the second entry matches, the loop breaks with `before` on the first.
  for (auto it = unknown.begin(); it != unknown.end(); before = it++) {
    auto& item = **it;
    if (item.device_id().get_sha256() == device->get_sha256() && item.get_id() == folder_id) {
      offer = it;
      break;
    }
  }
  std::uint64_t index_id = offer == unknown.end() ? 0 : (*offer)->get_index();
  std::int64_t max_sequence = offer == unknown.end() ? 0 : (*offer)->get_max_sequence();
  log->trace("applyging share_folder_t, folder {} with device {}, index = {}, max sequence = {}", folder_id,
             device->device_id(), index_id, max_sequence);

  if (folder->get_folder_infos().by_device(*device))
    return error_code_t::folder_is_already_shared;
  db::FolderInfo record;
  record.set_index_id(index_id);
  // Nothing of the offered index is here yet: the peer, told so, sends all of it; the info is
  // not actual until it has.
  record.set_max_sequence(0);
  BOOST_OUTCOME_TRY(auto info, folder_info_t::create(cluster.next_uuid(), record, device.get(), folder.get()));
  // With an offer of sequence 42 the record starts at 0 and 42 is what the info expects to reach;
  // without an offer both are 0.
  info->expect_sequence(max_sequence);
  folder->get_folder_infos().put(info);
  // A nonzero index proves an offer was found. Without one, `before` has run on to the last
  // element and there is nothing after it to erase.
  if (index_id != 0)
    unknown.erase_after(before);
  return outcome::success();
}

outcome::result<void> share_folder_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting share_folder_t");
  return visitor(*this, custom);
}

update_peer_t::update_peer_t(db::Device&& item_, std::string_view peer_id_)
    : item{std::move(item_)}, peer_id{peer_id_} {}

outcome::result<void> update_peer_t::apply_impl(cluster_t& cluster) const {
  auto& devices = cluster.get_devices();
  auto device = devices.by_sha256(peer_id);
  if (!device) {
    auto id = device_id_t::from_sha256(peer_id);
    if (!id)
      return error_code_t::malformed_device_id;
    BOOST_OUTCOME_TRY(auto created, device_t::create_from_db(id->get_key(), item));
    devices.put(created);
    device = std::move(created);
  } else {
    // Updated in place, so folder infos that refer to this device keep the same object.
    device->update(item);
  }
  log->trace("applyging update_peer_t, device {}", device->device_id());
  return outcome::success();
}

outcome::result<void> update_peer_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting update_peer_t");
  return visitor(*this, custom);
}

} // namespace tallowmere::model::diff::modify
