#pragma once

/// One scan of one folder: walks the folder's tree on disk breadth first, matches what it finds
/// with the local device's files of that folder and yields one result per step, which the scan
/// actor acts on. The task decides; it sends nothing.
///
/// Thread: the fs thread only, inside the scan actor's handlers; nothing is locked. It reads the
/// fs thread's replica, which changes only between two steps, and holds counted file records, so
/// a record that the replica drops while the scan runs stays valid until the task lets it go.
///
/// Each step judges the disk against the record the replica holds at that step, not the one it
/// held when the scan began: a download finished meanwhile is checked against its own record,
/// never taken for a new or changed local file; an entry whose record changed kind or was
/// deleted since, and a record never seen that was replaced since, are left to the next scan.
/// A final file that matches the size and time of its record's source (the peer's version being
/// downloaded) is that download, in place before its acknowledgement: it yields nothing, or, for
/// a record still locked since the load, `incomplete_removed_t` (which lets it go).
///
/// Disk changes: only temporaries are removed, those that cannot be resumed (too old, without a
/// source, of the wrong size, unopenable) and stray ones (no file of their final name in the
/// model) once they are too old; a younger stray temporary is left alone, and so is the
/// temporary of a download in progress (its source locked), which is neither re-checked nor
/// removed.
///
/// Refusals: an entry whose name, or a link whose target, is not valid UTF-8 cannot be put into a
/// file record (peers and the store refuse such text), so it is skipped with a warning; a
/// directory of such a name is not walked. Model records of directories are matched with
/// directories on disk, so a directory that exists is never reported removed.

#include "config/main.h"
#include "fs/file.h"
#include "model/fwd.h"
#include "model/messages.h"
#include "proto/bep.pb.h"
#include "utils/log.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tallowmere::fs {

/// Errors met while listing a directory: {path, error code} each, as an io error reports them.
using scan_error_t = model::payload::io_error_t::item_t;
using scan_errors_t = std::vector<scan_error_t>;

/// The file differs from its record; the values are what the disk holds now.
struct changed_meta_t {
  model::file_info_ptr_t file;
  std::uint64_t size = 0;       ///< regular files
  std::int64_t modified_s = 0;  ///< regular files, whole seconds
  std::string symlink_target;   ///< symbolic links
};

/// The file matches its record, or the record is deleted and the file is absent.
struct unchanged_meta_t {
  model::file_info_ptr_t file;
};

/// A temporary download that may be resumed once its blocks are re-checked.
struct incomplete_t {
  model::file_info_ptr_t file;
  file_ptr_t temporal; ///< opened for reading
};

/// The file was not found on disk.
struct removed_t {
  model::file_info_ptr_t file;
};

/// The file's temporary was removed by this step.
struct incomplete_removed_t {
  model::file_info_ptr_t file;
};

/// An entry on disk that no model file matches, with the record made from it.
struct unknown_file_t {
  boost::filesystem::path path;
  proto::FileInfo metadata;
};

/// Checking the file or its temporary failed.
struct file_error_t {
  model::file_info_ptr_t file;
  boost::system::error_code ec;
  boost::filesystem::path path; ///< what was being checked: the file or its temporary
};

/// One step's outcome. `bool`: true for a step with nothing to act on, false when the scan is over.
using scan_result_t = std::variant<bool, scan_errors_t, changed_meta_t, unchanged_meta_t, incomplete_t, removed_t,
                                   incomplete_removed_t, unknown_file_t, file_error_t>;

class scan_task_t : public boost::intrusive_ref_counter<scan_task_t, boost::thread_unsafe_counter> {
public:
  /// A folder id that names no folder, or a folder the local device does not share, makes a
  /// task whose first step yields false.
  scan_task_t(model::cluster_ptr_t cluster, std::string folder_id, const config::fs_config_t& fs_config);
  scan_task_t(const scan_task_t&) = delete;
  scan_task_t& operator=(const scan_task_t&) = delete;

  /// One step: new entries of the last listed directory first, then its model files found on
  /// disk, then the next directory; the model files never seen come last.
  [[nodiscard]] scan_result_t advance();

  [[nodiscard]] const std::string& get_folder_id() const noexcept { return folder_id_; }
  [[nodiscard]] const boost::filesystem::path& get_root() const noexcept { return root_; }
  /// Where a model file of this folder lies on disk: the root joined with its name. Made here
  /// rather than cached in the model, which keeps no per-file path for the files a scan visits.
  [[nodiscard]] boost::filesystem::path path_of(const model::file_info_t& file) const;
  [[nodiscard]] const model::cluster_ptr_t& get_cluster() const noexcept { return cluster_; }

private:
  struct queued_file_t {
    model::file_info_ptr_t file;
    bool temporal = false; ///< the entry on disk was the file's temporary
  };
  struct queued_dir_t {
    boost::filesystem::path path;
    std::string prefix; ///< its name relative to the root and "/", empty for the root
  };
  struct unknown_entry_t {
    boost::filesystem::path path;
    proto::FileInfo metadata;
  };
  // Model files of the folder by name, looked up once per entry on disk.
  struct name_hash_t {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };
  using files_t = std::unordered_map<std::string, model::file_info_ptr_t, name_hash_t, std::equal_to<>>;

  [[nodiscard]] scan_result_t list_dir(const queued_dir_t& dir);
  /// Files under the directory are neither checked nor reported removed in this scan.
  void hide_files_under(const queued_dir_t& dir);
  void examine(const boost::filesystem::directory_entry& entry, const queued_dir_t& dir, scan_errors_t& errors,
               std::vector<std::string>& seen);
  void add_unknown(const boost::filesystem::path& path, const boost::filesystem::file_status& status,
                   std::string name, const boost::filesystem::path& dir, scan_errors_t& errors);
  void handle_stray(const boost::filesystem::path& path, scan_errors_t& errors);
  [[nodiscard]] scan_result_t check_file(const queued_file_t& entry);
  [[nodiscard]] scan_result_t check_link(const model::file_info_ptr_t& file);
  [[nodiscard]] scan_result_t remove_temporal(const model::file_info_ptr_t& file, const boost::filesystem::path& path);
  /// Whether a temporary last written at `modified_s` is past its keeping time.
  [[nodiscard]] bool outdated(std::int64_t modified_s) const noexcept;
  /// The record of that name the replica holds now, null when none.
  [[nodiscard]] model::file_info_ptr_t current(std::string_view name) const;

  std::string folder_id_;
  model::cluster_ptr_t cluster_;
  model::folder_info_ptr_t info_; ///< the local device's files of the folder
  config::fs_config_t fs_config_;
  boost::filesystem::path root_;
  files_t files_;
  std::deque<queued_dir_t> dirs_queue_;
  std::deque<queued_file_t> files_queue_;
  std::deque<unknown_entry_t> unknown_files_queue_;
  utils::logger_t log_;
};

using scan_task_ptr_t = boost::intrusive_ptr<scan_task_t>;

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above
/// U+10FFFF), the only text a file record may carry.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

} // namespace tallowmere::fs
