/*
 * Chooses which peer file to synchronise next and walks the blocks it still lacks. A
 * `file_iterator_t` scans folders when constructed, sorts eligible files into three queues and
 * holds one file as current; `next` hands that one over and promotes another, while the public
 * `append` feeds in later arrivals. `blocks_iterator_t` steps through a single file and signals
 * the end by dropping its reference to it.
 */
#include "file_iterator.h"

#include "model/block_info.h"
#include "model/folder.h"
#include "model/folder_info.h"

namespace tallowmere::model {

blocks_iterator_t::blocks_iterator_t(const file_info_ptr_t& peer_file) : file_{peer_file} { prepare(); }

// Runs at construction and after each advancing step, so while `file_` is set `index_` is in
// range. With four blocks, 0 present and 1 locked, it stops at 2; if 3 is present, the next step
// reaches 4 and drops the file. A file without blocks is dropped at once.
void blocks_iterator_t::prepare() noexcept {
  auto n = file_->get_blocks_count();
  while (index_ < n) {
    auto& block = file_->get_block(index_);
    if (!block || !(file_->is_locally_available(index_) || block->is_locked()))
      break;
    ++index_;
  }
  if (index_ >= n || file_->is_unreachable())
    file_.reset();
}

file_block_t blocks_iterator_t::next(bool advance) {
  auto block = file_->get_block(index_);
  // Filled in before `prepare`, which moves `index_` and may drop `file_`.
  file_block_t result{block.get(), file_.get(), index_, block && block->is_local_somewhere()};
  if (advance) {
    ++index_;
    prepare();
  }
  return result;
}

file_iterator_t::file_iterator_t(cluster_t& cluster, const device_ptr_t& peer) : cluster_{&cluster}, peer_{peer} {
  auto& local = *cluster.get_device();
  for (auto& folder : cluster.get_folders()) {
    auto peer_info = folder->get_folder_infos().by_device(*peer);
    if (!peer_info || !peer_info->is_actual())
      continue;
    auto local_info = folder->get_folder_infos().by_device(local);
    if (!local_info)
      continue;
    for (auto& file : peer_info->get_file_infos())
      append(file, *local_info);
  }
  // Only once all folders are queued, so a partly present file in the last folder still precedes a
  // missing one in the first.
  advance();
}

void touched_folder_t::add(std::string_view name) {
  if (names.emplace(name).second)
    order.emplace_back(name);
}

file_iterator_t::file_iterator_t(cluster_t& cluster, const device_ptr_t& peer, touched_files_t& touched)
    : cluster_{&cluster}, peer_{peer} {
  auto& local = *cluster.get_device();
  for (auto it = touched.begin(); it != touched.end();) {
    auto& [folder_id, folder_touched] = *it;
    auto folder = cluster.get_folders().by_id(folder_id);
    auto peer_info = folder ? folder->get_folder_infos().by_device(*peer) : folder_info_ptr_t{};
    auto local_info = folder ? folder->get_folder_infos().by_device(local) : folder_info_ptr_t{};
    if (peer_info && local_info && !peer_info->is_actual()) {
      // The touched names are kept beside the mark, so they still come first in the later scan.
      folder_touched.whole = true;
      ++it;
      continue;
    }
    if (peer_info && local_info) {
      // The touched names first, in their order (a file queued twice is queued once).
      auto& files = peer_info->get_file_infos();
      for (auto& name : folder_touched.order)
        if (folder_touched.names.erase(name))
          if (auto file = files.by_name(name))
            append(file, *local_info);
      if (folder_touched.whole)
        for (auto& file : files)
          append(file, *local_info);
    }
    it = touched.erase(it);
  }
  advance();
}

void file_iterator_t::append(const file_info_ptr_t& peer_file) {
  auto* info = peer_file->get_folder_info();
  auto local_info = info->get_folder()->get_folder_infos().by_device(*cluster_->get_device());
  if (local_info)
    append(peer_file, *local_info);
  // Makes an exhausted iterator true again; a file already current is not displaced, even by a
  // partly present one.
  if (!current_.file)
    advance();
}

void file_iterator_t::append(const file_info_ptr_t& f, const folder_info_t& local_info) {
  if (f->is_synchronizing() || f->is_locked() || f->is_invalid() || f->is_unreachable())
    return;
  auto local = local_info.get_file_infos().by_name(f->get_name());
  if (!local)
    return push(missing_, missing_seen_, f);
  if (!local->need_download(*f))
    return;
  if (local->is_partly_available())
    push(partial_, partial_seen_, f);
  else
    push(updated_, updated_seen_, f);
}

bool file_iterator_t::seen_t::insert(const file_info_ptr_t& file) {
  if (!addresses.insert(file.get()))
    return false;
  held.push_back(file);
  return true;
}

void file_iterator_t::push(std::deque<item_t>& queue, seen_t& seen, const file_info_ptr_t& file) {
  // A file object enters each queue at most once, even after it was taken, but one queued as
  // missing can later enter as partial.
  if (seen.insert(file))
    queue.push_back({file, folder_info_ptr_t(file->get_folder_info())});
}

void file_iterator_t::advance() {
  current_ = {};
  for (auto* queue : {&partial_, &updated_, &missing_})
    if (!queue->empty()) {
      current_ = std::move(queue->front());
      queue->pop_front();
      return;
    }
}

file_info_ptr_t file_iterator_t::next() {
  // Call only while the iterator is true, as `taken.info` is null otherwise. `taken` keeps the
  // folder info alive after `advance` overwrites `current_`.
  auto taken = std::move(current_);
  advance();
  auto& info = *taken.info;
  // A folder info replaced by a new index no longer speaks for the peer.
  if (info.get_folder()->get_folder_infos().by_uuid(info.get_uuid()) != taken.info)
    return {};
  return info.get_file_infos().by_uuid(*taken.file);
}

} // namespace tallowmere::model
