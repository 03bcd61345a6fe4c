#include "fs/scan_task.h"

#include "fs/error.h"
#include "fs/utils.h"
#include "model/cluster.h"
#include "model/file_info.h"
#include "model/folder.h"
#include "model/folder_info.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

namespace tallowmere::fs {

namespace bfs = boost::filesystem;
using boost::system::error_code;

bool is_valid_utf8(std::string_view text) noexcept {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // lead byte: length and the range of the second byte (which rules out overlong forms,
    // surrogates and code points above U+10FFFF)
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0)
        low = 0xa0;
      else if (c == 0xed)
        high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0)
        low = 0x90;
      else if (c == 0xf4)
        high = 0x8f;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high)
      return false;
    for (std::size_t i = 2; i < length; ++i)
      if (p[i] < 0x80 || p[i] > 0xbf)
        return false;
    p += length;
  }
  return true;
}

scan_task_t::scan_task_t(model::cluster_ptr_t cluster, std::string folder_id, const config::fs_config_t& fs_config)
    : folder_id_{std::move(folder_id)}, cluster_{std::move(cluster)}, fs_config_{fs_config},
      log_{utils::get_logger("fs.scan")} {
  auto folder = cluster_->get_folders().by_id(folder_id_);
  if (!folder)
    return;
  auto info = folder->get_folder_infos().by_device(*cluster_->get_device());
  if (!info)
    return;
  info_ = info;
  root_ = folder->get_path();
  dirs_queue_.push_back({root_, {}});
  for (auto file : info->get_file_infos())
    files_.emplace(std::string(file->get_name()), std::move(file));
}

scan_result_t scan_task_t::advance() {
  if (!unknown_files_queue_.empty()) {
    auto entry = std::move(unknown_files_queue_.front());
    unknown_files_queue_.pop_front();
    // A record of that name since the listing (a download finished meanwhile): the entry is
    // checked against it, never hashed as a file new to the model.
    if (auto file = current(entry.metadata.name())) {
      bool link = entry.metadata.type() == proto::SYMLINK;
      if (file->is_deleted() || (link ? !file->is_link() : !file->is_file()))
        return true;
      return link ? check_link(file) : check_file({std::move(file), false});
    }
    return unknown_file_t{std::move(entry.path), std::move(entry.metadata)};
  }
  if (!files_queue_.empty()) {
    auto entry = std::move(files_queue_.front());
    files_queue_.pop_front();
    if (auto file = current(entry.file->get_name()); file && file != entry.file) {
      if (file->is_deleted() || file->is_file() != entry.file->is_file())
        return true;
      entry.file = std::move(file);
    }
    return entry.file->is_file() ? check_file(entry) : check_link(entry.file);
  }
  if (!dirs_queue_.empty()) {
    auto dir = std::move(dirs_queue_.front());
    dirs_queue_.pop_front();
    return list_dir(dir);
  }
  if (!files_.empty()) {
    auto it = files_.begin();
    auto file = std::move(it->second);
    files_.erase(it);
    if (auto now = current(file->get_name()); now && now != file)
      return true; // changed since the scan began, maybe by a file put in place meanwhile
    if (file->is_deleted())
      return unchanged_meta_t{std::move(file)};
    // A download that never completed and has no temporary left was never the user's file:
    // calling it removed would publish a deletion that makes every peer drop its copy.
    if (file->is_file() && !file->is_locally_complete())
      return incomplete_removed_t{std::move(file)};
    return removed_t{std::move(file)};
  }
  return false;
}

model::file_info_ptr_t scan_task_t::current(std::string_view name) const {
  return info_ ? info_->get_file_infos().by_name(name) : model::file_info_ptr_t{};
}

bfs::path scan_task_t::path_of(const model::file_info_t& file) const {
  auto name = file.get_name();
  return root_ / bfs::path(name.begin(), name.end());
}

void scan_task_t::hide_files_under(const queued_dir_t& dir) {
  if (dir.prefix.empty()) {
    files_.clear();
    return;
  }
  for (auto it = files_.begin(); it != files_.end();) {
    if (std::string_view(it->first).starts_with(dir.prefix))
      it = files_.erase(it);
    else
      ++it;
  }
}

scan_result_t scan_task_t::list_dir(const queued_dir_t& dir) {
  error_code ec;
  auto status = bfs::status(dir.path, ec);
  if (ec || !bfs::exists(status)) {
    // gone since it was queued: its model files are reported removed at the end
    if (!ec || ec == boost::system::errc::no_such_file_or_directory)
      return true;
    return scan_errors_t{{dir.path, ec}};
  }

  bfs::directory_iterator it(dir.path, ec);
  if (ec) {
    hide_files_under(dir);
    return scan_errors_t{{dir.path, ec}};
  }
  scan_errors_t errors;
  std::vector<std::string> seen;
  auto queued_dirs = dirs_queue_.size();
  for (bfs::directory_iterator end; it != end;) {
    examine(*it, dir, errors, seen);
    it.increment(ec);
    if (ec) {
      // the rest of the listing is unknown: nothing under it is checked or reported removed,
      // and the subdirectories found so far are not walked either
      for (auto& name : seen)
        files_.erase(name);
      seen.clear();
      hide_files_under(dir);
      dirs_queue_.resize(queued_dirs);
      errors.push_back({dir.path, ec});
      break;
    }
  }
  for (auto& name : seen)
    files_.erase(name);
  if (!errors.empty())
    return errors;
  return true;
}

void scan_task_t::examine(const bfs::directory_entry& entry, const queued_dir_t& dir, scan_errors_t& errors,
                          std::vector<std::string>& seen) {
  const auto& path = entry.path();
  error_code ec;
  auto status = entry.symlink_status(ec); // from the listing when it gave type and permissions
  if (ec) {
    errors.push_back({path, ec});
    return;
  }
  // The name relative to the root, "/" between components: the directory's own, then ours
  // (checked here; those of the directories above were checked when they were listed).
  auto file_name = path.filename().string();
  if (!is_valid_utf8(file_name)) {
    log_->warn("skipping '{}': its name is not valid UTF-8", path.string());
    return;
  }
  auto name = dir.prefix + file_name;

  if (status.type() == bfs::directory_file) {
    // Directories are walked, not matched, except with a model record of a directory: one that
    // exists must not look removed (a published deletion makes peers remove the whole tree).
    auto record = files_.find(name);
    if (record != files_.end() && record->second->is_dir())
      seen.push_back(name);
    dirs_queue_.push_back({path, name + "/"});
    return;
  }

  bool temporal = is_temporal(file_name);
  if (temporal)
    name.resize(name.size() - temporal_suffix.size());
  auto record = name.empty() ? files_.end() : files_.find(name);
  // A temporary belongs only to a regular file of its final name.
  if (record != files_.end() && (!temporal || record->second->is_file())) {
    files_queue_.push_back({record->second, temporal});
    seen.push_back(std::move(name));
    return;
  }
  if (temporal)
    return handle_stray(path, errors);
  add_unknown(path, status, std::move(name), dir.path, errors);
}

void scan_task_t::add_unknown(const bfs::path& path, const bfs::file_status& status, std::string name,
                              const bfs::path& dir, scan_errors_t& errors) {
  proto::FileInfo record;
  error_code ec;
  switch (status.type()) {
  case bfs::regular_file: {
    auto size = bfs::file_size(path, ec);
    if (ec) {
      errors.push_back({dir, ec});
      return;
    }
    auto modified = bfs::last_write_time(path, ec);
    if (ec) {
      errors.push_back({dir, ec});
      return;
    }
    record.set_size(static_cast<std::int64_t>(size));
    record.set_modified_s(static_cast<std::int64_t>(modified));
    break;
  }
  case bfs::symlink_file: {
    auto target = bfs::read_symlink(path, ec);
    if (ec) {
      errors.push_back({dir, ec});
      return;
    }
    if (!is_valid_utf8(target.string())) {
      log_->warn("skipping link '{}': its target is not valid UTF-8", path.string());
      return;
    }
    record.set_symlink_target(target.string());
    record.set_type(proto::SYMLINK);
    break;
  }
  default:
    log_->warn("unknown/unimplemented file type {} : {}", static_cast<int>(status.type()), path.string());
    return;
  }
  record.set_name(std::move(name));
  record.set_permissions(static_cast<std::uint32_t>(status.permissions() & bfs::perms_mask));
  unknown_files_queue_.push_back({path, std::move(record)});
}

void scan_task_t::handle_stray(const bfs::path& path, scan_errors_t& errors) {
  // No model file of this final name: its bytes are partial or zeros, never a complete file.
  error_code ec;
  auto modified = bfs::last_write_time(path, ec);
  if (ec) {
    errors.push_back({path, ec});
    return;
  }
  if (!outdated(static_cast<std::int64_t>(modified))) {
    log_->info("leaving stray temporary '{}' alone: no file of that name is being downloaded", path.string());
    return;
  }
  log_->info("removing outdated stray temporary '{}': no file of that name is being downloaded", path.string());
  bfs::remove(path, ec);
  if (ec)
    errors.push_back({path, ec});
}

bool scan_task_t::outdated(std::int64_t modified_s) const noexcept {
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  return now >= modified_s + static_cast<std::int64_t>(fs_config_.temporally_timeout);
}

scan_result_t scan_task_t::check_file(const queued_file_t& entry) {
  auto& file = entry.file;
  auto path = path_of(*file);
  if (entry.temporal)
    path = make_temporal(path);
  // size and time in one call
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return file_error_t{file, error_code(errno, boost::system::system_category()), path};
  if (!S_ISREG(info.st_mode)) // a pipe or device now bears the name: never opened for hashing
    return file_error_t{file, make_error_code(error_code_t::not_a_file), path};
  auto size = static_cast<std::uint64_t>(info.st_size);
  auto modified = static_cast<std::int64_t>(info.st_mtim.tv_sec);

  if (!entry.temporal) {
    if (size == static_cast<std::uint64_t>(file->get_size()) && modified == file->get_modified_s())
      return unchanged_meta_t{file};
    // The download of the record's source, put in place before its acknowledgement came back:
    // the acknowledgement gives the record these values; it is no local change.
    auto source = file->get_source();
    if (source && size == static_cast<std::uint64_t>(source->get_size()) && modified == source->get_modified_s()) {
      // A record still locked since the load (the acknowledgement was lost with the last run)
      // is let go, so that its download can be done again; no temporary is left to re-check.
      if (file->is_locked())
        return incomplete_removed_t{file};
      return true;
    }
    return changed_meta_t{file, size, modified, {}};
  }

  if (outdated(modified)) {
    log_->debug("removing outdated temporally {}", path.string());
    return remove_temporal(file, path);
  }
  auto source = file->get_source();
  if (!source) {
    log_->debug("source file missing for {}, removing", path.string());
    return remove_temporal(file, path);
  }
  // A download writes it now (the peer's file is locked for it): its blocks are being written,
  // and a removal would pull the file from under the open handle, so the finished data would
  // never take its name.
  if (source->is_locked())
    return true;
  if (size != static_cast<std::uint64_t>(source->get_size())) {
    log_->debug("removing size-mismatched temporally {}", path.string());
    return remove_temporal(file, path);
  }
  auto opened = file_t::open_read(root_, path);
  if (!opened) {
    log_->debug("try to remove temporally {}, which cannot open ", path.string());
    return remove_temporal(file, path);
  }
  return incomplete_t{file, file_ptr_t(new file_t(std::move(opened.value())))};
}

scan_result_t scan_task_t::remove_temporal(const model::file_info_ptr_t& file, const bfs::path& path) {
  error_code ec;
  bfs::remove(path, ec);
  if (ec)
    return file_error_t{file, ec, path};
  return incomplete_removed_t{file};
}

scan_result_t scan_task_t::check_link(const model::file_info_ptr_t& file) {
  auto path = path_of(*file);
  error_code ec;
  auto status = bfs::symlink_status(path, ec);
  if (ec)
    return file_error_t{file, ec, path};
  if (status.type() != bfs::symlink_file) {
    log_->critical("not implemented change tracking: symlink -> non-symblink");
    return unchanged_meta_t{file};
  }
  auto target = bfs::read_symlink(path, ec);
  if (ec)
    return file_error_t{file, ec, path};
  auto text = target.string();
  if (!is_valid_utf8(text)) {
    log_->warn("cannot record the target of link '{}': it is not valid UTF-8", path.string());
    return file_error_t{file, error_code(EILSEQ, boost::system::system_category()), path};
  }
  if (text != file->get_link_target())
    return changed_meta_t{file, 0, 0, std::move(text)};
  return unchanged_meta_t{file};
}

} // namespace tallowmere::fs
