/*
 * Queues the local file records a peer has yet to get and hands them out one by one. Folders wait
 * in a pending list and are loaded only when the queue runs empty. Two maps describe the queue and
 * must change together: one holds the files by sequence and folder id, the other finds a file's
 * key by its uuid.
 */
#include "updates_streamer.h"

#include "model/folder.h"
#include "model/folder_info.h"

#include <algorithm>

namespace tallowmere::model {

updates_streamer_t::updates_streamer_t(cluster_t& cluster, const device_ptr_t& peer) : peer_{peer} {
  auto& remotes = peer->get_remote_folder_infos();
  for (auto& folder : cluster.get_folders()) {
    if (!folder->is_shared_with(*peer))
      continue;
    auto remote = remotes.by_folder(*folder);
    if (remote && remote->needs_update())
      pending_.push_back(remote);
  }
  prepare();
}

void updates_streamer_t::queue(const file_info_ptr_t& file) {
  key_t key{file->get_sequence(), file->get_folder_info()->get_folder()->get_id()};
  if (by_sequence_.count(key))
    return;
  auto [it, added] = by_uuid_.emplace(std::string(file->get_uuid()), key);
  if (!added)
    return;
  by_sequence_.emplace(std::move(key), file);
}

void updates_streamer_t::prepare() {
  while (by_sequence_.empty() && !pending_.empty()) {
    auto remote = std::move(pending_.front());
    pending_.pop_front();
    auto local = remote->local_folder_info();
    if (!local)
      continue;
    // With equal index ids and a remote maximum of 40, files from 41 on are queued; with different
    // ids the count restarts at 0.
    auto start = remote->get_index_id() == local->get_index() ? remote->get_max_sequence() : 0;
    for (auto& file : local->get_file_infos())
      if (file->get_sequence() > start)
        queue(file);
  }
}

// Call only while a file is queued, as the first entry is taken unchecked.
file_info_ptr_t updates_streamer_t::next() {
  auto it = by_sequence_.begin();
  auto file = std::move(it->second);
  by_sequence_.erase(it);
  by_uuid_.erase(std::string(file->get_uuid()));
  prepare();
  return file;
}

void updates_streamer_t::on_update(const file_info_ptr_t& file) {
  if (!peer_)
    return;
  auto* folder = file->get_folder_info()->get_folder();
  if (!peer_->get_remote_folder_infos().by_folder(*folder))
    return;
  // A pending folder is queued in full when its turn comes.
  if (std::any_of(pending_.begin(), pending_.end(), [&](auto& r) { return r->get_folder() == folder; }))
    return;
  // A file queued at 7 and changed to 12 must lose its old entry first, or queue() would find the
  // uuid and drop the new version.
  if (auto it = by_uuid_.find(std::string(file->get_uuid())); it != by_uuid_.end()) {
    by_sequence_.erase(it->second);
    by_uuid_.erase(it);
  }
  queue(file);
}

} // namespace tallowmere::model
