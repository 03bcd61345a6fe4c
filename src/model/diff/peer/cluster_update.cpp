#include "cluster_update.h"
#include "cluster_remove.h"

#include "model/cluster.h"
#include "model/diff/aggregate.h"
#include "model/diff/cluster_visitor.h"
#include "model/diff/internal/pointer_set.h"
#include "model/formatters.h"
#include "model/remote_folder_info.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tallowmere::model::diff::peer {

namespace {

std::string hex_dump(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i && i % 32 == 0)
      out += '\n';
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

/// The last entry of the folder that is exactly the peer's digest.
const proto::Device* last_peer_entry(const proto::Folder& folder, std::string_view digest) {
  const proto::Device* found = nullptr;
  for (auto& d : folder.devices())
    if (d.id() == digest)
      found = &d;
  return found;
}

// The listings the diff keeps: copies of a message it may only read, the listings themselves
// out of a message it takes.
proto::Folder folder_of(const proto::ClusterConfig& message, int folder) { return message.folders(folder); }
proto::Folder folder_of(proto::ClusterConfig& message, int folder) {
  return std::move(*message.mutable_folders(folder));
}
proto::Device device_of(const proto::ClusterConfig& message, int folder, int device) {
  return message.folders(folder).devices(device);
}
proto::Device device_of(proto::ClusterConfig& message, int folder, int device) {
  return std::move(*message.mutable_folders(folder)->mutable_devices(device));
}

// Judges the message whole first, noting which listings the diff keeps by their places in it;
// only then are they copied or moved out (a taken listing would be gone for the judging).
template <typename Message>
outcome::result<cluster_diff_ptr_t> judge(const cluster_t& cluster, const device_t& peer, Message& message) {
  using entries_t = cluster_update_t::entries_t;
  using keys_t = cluster_update_t::keys_t;
  using place_t = std::pair<int, int>; // folder, device entry
  auto log = get_model_logger();
  std::vector<int> unknown;
  std::vector<place_t> reset, updated, remote;
  keys_t removed_blocks, removed_unknown;
  keys_t info_keys, file_keys, removed_hashes, unknown_keys;
  internal::pointer_set_t dropped;      // files of the reset indexes
  internal::pointer_set_t seen_blocks;
  std::vector<const block_info_t*> candidates; // blocks of the reset indexes' files, once each
  std::unordered_map<std::string_view, const proto::Folder*> last_listing;
  for (auto& f : message.folders())
    last_listing[f.id()] = &f;
  auto& devices = cluster.get_devices();
  // This peer's offers on record, by folder id: one pass, not one per offered folder.
  std::unordered_map<std::string_view, std::vector<const unknown_folder_t*>> on_record;
  for (auto& u : cluster.get_unknown_folders())
    if (u->device_id().get_sha256() == peer.get_sha256())
      on_record[u->get_id()].push_back(u.get());

  for (int fi = 0; fi < message.folders_size(); ++fi) {
    auto& f = message.folders(fi);
    log->trace("cluster_update_t, folder = '{}'", f.label());
    auto folder = cluster.get_folders().by_id(f.id());
    if (folder) {
      for (int di = 0; di < f.devices_size(); ++di) {
        auto& d = f.devices(di);
        auto device = devices.by_sha256(d.id());
        auto id = device_id_t::from_sha256(d.id());
        if (!id) {
          log->warn("cluster_update_t, malformed device id: {}", hex_dump(d.id()));
          continue;
        }
        log->trace("cluster_update_t, shared with device = '{}', index = {}, max seq. = {}", *id, d.index_id(),
                   d.max_sequence());
        if (!device) {
          log->trace("cluster_update_t, unknown device, ignoring");
          continue;
        }
        if (device->get_sha256() != peer.get_sha256()) {
          remote.emplace_back(fi, di);
          log->trace("cluster_update_t, remote folder = {}", f.label());
          continue;
        }
        auto info = folder->get_folder_infos().by_device(*device);
        if (!info) {
          log->warn("unexpected folder '{}' with a peer '{}'", folder->get_label(), peer.device_id());
          continue;
        }
        if (info->get_index() == d.index_id()) {
          if (info->get_max_sequence() < d.max_sequence()) {
            log->trace("cluster_update_t, updated folder = {}", f.label());
            updated.emplace_back(fi, di);
          }
          continue;
        }
        reset.emplace_back(fi, di);
        info_keys.emplace(info->get_key());
        auto& files = info->get_file_infos();
        for (auto& file : files) {
          file_keys.emplace(file->get_key());
          dropped.insert(file.get());
        }
        for (auto& file : files)
          for (std::size_t i = 0; i < file->get_blocks_count(); ++i) {
            const auto& block = file->get_block(i);
            if (block && seen_blocks.insert(block.get()))
              candidates.push_back(block.get());
          }
      }
      continue;
    }

    auto entry = std::find_if(f.devices().begin(), f.devices().end(),
                              [&](auto& d) { return d.id() == peer.get_sha256(); });
    if (entry == f.devices().end())
      continue;
    // One record per folder and peer: of a folder listed more than once, the last listing counts.
    if (last_listing.at(f.id()) != &f)
      continue;
    static const std::vector<const unknown_folder_t*> none;
    auto recorded = on_record.find(f.id());
    // More than one only in a store from before.
    auto& known = recorded == on_record.end() ? none : recorded->second;
    if (known.size() == 1 && known[0]->get_index() == entry->index_id() &&
        known[0]->get_max_sequence() == entry->max_sequence())
      continue;
    for (auto* k : known) {
      removed_unknown.emplace(k->get_key());
      unknown_keys.emplace(k->get_key());
    }
    unknown.push_back(fi);
    log->trace("cluster_update_t, unknown folder = {}", f.label());
  }

  // What the peer no longer offers goes: its offers on record never outgrow one message.
  for (auto& [id, records] : on_record) {
    auto listing = last_listing.find(id);
    if (listing != last_listing.end() && std::any_of(listing->second->devices().begin(),
                                                     listing->second->devices().end(),
                                                     [&](auto& d) { return d.id() == peer.get_sha256(); }))
      continue;
    for (auto* k : records) {
      removed_unknown.emplace(k->get_key());
      unknown_keys.emplace(k->get_key());
    }
  }

  // Judged once every reset index is known: a block may be used by files of several of them.
  for (auto* block : candidates) {
    bool only_dropped = block->usages() == 1; // the one position of a dropped file
    if (!only_dropped) {
      auto users = block->get_file_blocks();
      only_dropped = std::all_of(users.begin(), users.end(), [&](auto& u) { return dropped.contains(u.file); });
    }
    if (only_dropped) {
      removed_hashes.emplace(block->get_hash());
      removed_blocks.emplace(block->get_hash());
    }
  }

  auto entries = [&](const std::vector<place_t>& places) {
    entries_t out;
    out.reserve(places.size());
    for (auto [folder, device] : places)
      out.emplace_back(message.folders(folder).id(), device_of(message, folder, device));
    return out;
  };
  cluster_update_t::folders_t unknown_folders;
  unknown_folders.reserve(unknown.size());
  for (auto folder : unknown)
    unknown_folders.push_back(folder_of(message, folder));
  bool removes = !info_keys.empty() || !removed_hashes.empty() || !unknown_keys.empty();
  cluster_diff_ptr_t update(new cluster_update_t(peer, std::move(unknown_folders), entries(reset), entries(updated),
                                                 entries(remote), std::move(removed_blocks),
                                                 std::move(removed_unknown)));
  if (!removes)
    return update;
  cluster_diff_ptr_t removal(new cluster_remove_t(std::string(peer.get_sha256()), std::move(info_keys),
                                                  std::move(file_keys), std::move(removed_hashes),
                                                  std::move(unknown_keys)));
  return cluster_diff_ptr_t(new aggregate_t({std::move(update), std::move(removal)}));
}

} // namespace

outcome::result<cluster_diff_ptr_t> cluster_update_t::create(const cluster_t& cluster, const device_t& peer,
                                                             const proto::ClusterConfig& message) {
  return judge(cluster, peer, message);
}

outcome::result<cluster_diff_ptr_t> cluster_update_t::create(const cluster_t& cluster, const device_t& peer,
                                                             proto::ClusterConfig&& message) {
  return judge(cluster, peer, message);
}

cluster_update_t::cluster_update_t(const device_t& peer_, folders_t unknown_folders_, entries_t reset_folders_,
                                   entries_t updated_folders_, entries_t remote_folders_, keys_t removed_blocks_,
                                   keys_t removed_unknown_folders_)
    : peer{peer_}, unknown_folders{std::move(unknown_folders_)}, reset_folders{std::move(reset_folders_)},
      updated_folders{std::move(updated_folders_)}, remote_folders{std::move(remote_folders_)},
      removed_blocks{std::move(removed_blocks_)}, removed_unknown_folders{std::move(removed_unknown_folders_)} {
  // The copy must share nothing with the maker's replica: the diff may die on the other thread.
  peer.get_remote_folder_infos().clear();
}

outcome::result<void> cluster_update_t::apply_impl(cluster_t& cluster) const {
  log->trace("applying cluster_update_t");
  auto& folders = cluster.get_folders();
  // A folder or folder info missing here means the replica did not get the same diffs; skip it.
  for (auto& [id, d] : updated_folders) {
    auto folder = folders.by_id(id);
    auto info = folder ? folder->get_folder_infos().by_device_id(d.id()) : folder_info_ptr_t{};
    if (!info)
      continue;
    // What this device holds stays its max sequence: the peer, told so, sends the rest, also
    // after a cut before it did.
    info->expect_sequence(d.max_sequence());
    spdlog::default_logger()->trace("cluster_update_t::apply folder = {}, index = {:#x}, max seq = {}, announced {}",
                                    folder->get_label(), info->get_index(), info->get_max_sequence(),
                                    d.max_sequence());
  }

  for (auto& [id, d] : reset_folders) {
    auto folder = folders.by_id(id);
    auto old = folder ? folder->get_folder_infos().by_device_id(d.id()) : folder_info_ptr_t{};
    if (!old)
      continue;
    folder->get_folder_infos().remove(old);
    db::FolderInfo record;
    // Nothing of the new index is here yet: the peer is told so and sends all of it.
    record.set_index_id(d.index_id());
    record.set_max_sequence(0);
    BOOST_OUTCOME_TRY(auto info, folder_info_t::create(cluster.next_uuid(), record, old->get_device(), folder.get()));
    info->expect_sequence(d.max_sequence());
    folder->get_folder_infos().put(info);
  }

  auto& blocks = cluster.get_blocks();
  for (auto& hash : removed_blocks)
    if (auto block = blocks.by_hash(hash); block && block->usages() == 0)
      blocks.erase<0>(hash);

  auto& unknown = cluster.get_unknown_folders();
  if (!removed_unknown_folders.empty()) {
    std::unordered_set<std::string_view> removed(removed_unknown_folders.begin(), removed_unknown_folders.end());
    for (auto before = unknown.before_begin(), it = unknown.begin(); it != unknown.end();) {
      if (removed.contains((*it)->get_key())) {
        it = unknown.erase_after(before);
      } else {
        before = it++;
      }
    }
  }

  auto peer_id = peer.device_id();
  for (auto& f : unknown_folders) {
    db::UnknownFolder record;
    auto& folder = *record.mutable_folder();
    folder.set_id(f.id());
    folder.set_label(f.label());
    folder.set_read_only(f.read_only());
    folder.set_ignore_permissions(f.ignore_permissions());
    folder.set_ignore_delete(f.ignore_delete());
    folder.set_disable_temp_indexes(f.disable_temp_indexes());
    folder.set_paused(f.paused());
    if (auto* d = last_peer_entry(f, peer.get_sha256())) {
      record.mutable_folder_info()->set_index_id(d->index_id());
      record.mutable_folder_info()->set_max_sequence(d->max_sequence());
    }
    BOOST_OUTCOME_TRY(auto item, unknown_folder_t::create(cluster.next_uuid(), record, peer_id));
    unknown.push_front(std::move(item));
  }

  auto device = cluster.get_devices().by_sha256(peer.get_sha256());
  if (!device)
    return outcome::success();
  auto& remotes = device->get_remote_folder_infos();
  remotes.clear();
  for (auto& [id, d] : remote_folders) {
    auto folder = folders.by_id(id);
    auto described = cluster.get_devices().by_sha256(d.id());
    if (!folder || !described)
      continue;
    BOOST_OUTCOME_TRY(auto info, remote_folder_info_t::create(d, described.get(), folder.get()));
    remotes.put(info);
  }
  return outcome::success();
}

outcome::result<void> cluster_update_t::visit(visitor_t& visitor, void* custom) const {
  return visitor(*this, custom);
}

} // namespace tallowmere::model::diff::peer
