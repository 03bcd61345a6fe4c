#pragma once

/// An open local file as the fs thread uses it: the target of a download, written block by
/// block through its temporary and finally moved to its final name, or a source of block bytes.
///
/// Threads: a handle is created, used and dropped on the fs thread only; its reference count
/// is not atomic. Every failure comes back as an error code in a result; nothing throws. Offsets
/// are 64-bit, so files beyond 4 GiB are read and written at their true offsets.
///
/// A handle opens only paths that lie lexically under its folder root, and resolves them below the
/// root one directory at a time without following a symbolic link: nothing is opened, created,
/// renamed, timed or removed through a link, neither at the path itself nor in a directory above
/// it. A completed temporary reaches the disk (fsync) before it takes its final name, so a crash
/// leaves the old file or the temporary, never a short final file.

#include "model/fwd.h"
#include "utils/outcome.h"

#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallowmere::fs {

namespace internal {
class dir_cache_t;
struct parent_t;
} // namespace internal

/// What a download writes: the values of the model file that the handle needs.
struct download_t {
  boost::filesystem::path root; ///< the folder's path
  std::string name;             ///< relative to the folder, "/" between components
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;
  /// Asked when the handle is dropped still open: whether no block is missing. Empty: never.
  std::function<bool()> is_complete;
  /// The directories kept open by the handle's owner, which outlive the handle; none: every
  /// name is walked from the root.
  internal::dir_cache_t* dirs = nullptr;
};

class file_t : public boost::intrusive_ref_counter<file_t, boost::thread_unsafe_counter> {
public:
  /// Opens the file a download writes, creating and sizing it: the temporary when `size` > 0
  /// (an existing one of the right size keeps its bytes, so a download resumes), else the
  /// final path. `parent`, when given, is the directory holding the name, just opened by the
  /// caller for the same step (`internal::open_parent` of the same root and name).
  [[nodiscard]] static utils::outcome::result<file_t> open_write(download_t download,
                                                                 const internal::parent_t* parent = nullptr);
  /// The same for a model file: its folder's path and name, size and modification time; the
  /// handle takes over the reference and, when dropped open, closes as complete exactly when no
  /// block is missing and, for a peer's version, that version is still current and the local
  /// file is still taken from it.
  [[nodiscard]] static utils::outcome::result<file_t> open_write(model::file_info_ptr_t file,
                                                                 internal::dir_cache_t* dirs = nullptr,
                                                                 const internal::parent_t* parent = nullptr);
  /// Creates and sizes the file `open_write` opens for a model file, with the same checks, and
  /// closes it at once: nothing is written through it, and its time is left as it is.
  [[nodiscard]] static utils::outcome::result<void> prepare(const model::file_info_t& file,
                                                            internal::dir_cache_t* dirs = nullptr,
                                                            const internal::parent_t* parent = nullptr);
  /// Opens an existing file (or a directory, whose reads then fail) for reading; `path` must lie
  /// under `root`. A device, pipe or socket: `error_code_t::not_a_file`.
  [[nodiscard]] static utils::outcome::result<file_t> open_read(const boost::filesystem::path& root,
                                                                const boost::filesystem::path& path,
                                                                internal::dir_cache_t* dirs = nullptr);

  file_t(file_t&& other) noexcept;
  file_t& operator=(file_t&& other) noexcept;
  file_t(const file_t&) = delete;
  file_t& operator=(const file_t&) = delete;
  /// A download still open is closed, as complete when `is_complete` says so; a failure is
  /// only logged.
  ~file_t();

  /// Writes and flushes `bytes` at `offset`. Zeros that would land on a hole of a download's
  /// temporary are not written (the hole reads as zeros), so a sparse file stays sparse.
  [[nodiscard]] utils::outcome::result<void> write(std::uint64_t offset, std::string_view bytes);
  /// Written bytes of a temporary whose write-out starts together: a few blocks of a large
  /// file, more than a small file (of one block) ever holds.
  static constexpr std::uint64_t writeback_step = std::uint64_t{8} << 20;
  struct span_t {
    std::uint64_t offset;
    std::uint64_t size;
  };
  /// Temporaries: once `writeback_step` bytes were written since the last call, the offsets they
  /// span, for the owner to start their write-out early (see `internal::start_writeback`), so
  /// that the sync before the rename finds little left; before that, none.
  [[nodiscard]] std::optional<span_t> take_written() noexcept;
  /// Exactly `size` bytes at `offset`; fewer (end of file) is the system error 2.
  [[nodiscard]] utils::outcome::result<std::string> read(std::uint64_t offset, std::size_t size);
  /// The same into the caller's memory, exactly `into.size()` bytes, which is not cleared
  /// first: a buffer reused from read to read costs neither a zero fill nor a new allocation.
  /// After a failure its contents are unspecified.
  [[nodiscard]] utils::outcome::result<void> read(std::uint64_t offset, std::span<char> into);
  /// Reads `size` bytes of `source` at `source_offset` and writes them here at `offset`.
  [[nodiscard]] utils::outcome::result<void> copy(std::uint64_t offset, file_t& source, std::uint64_t source_offset,
                                                  std::size_t size);
  /// Hands what is written to the kernel: the descriptor then holds every byte, ready to be
  /// synced by whoever holds it.
  [[nodiscard]] utils::outcome::result<void> flush();
  /// Records that the caller synced the descriptor after the last write, so that `close` need
  /// not sync it again; a later write takes that back.
  void mark_synced() noexcept { synced_ = true; }
  /// Downloads only: flushes, gives the file the download's modification time and closes; when
  /// `complete` syncs it (unless marked synced) and then moves the temporary to the final name
  /// (replacing what is there), so the final name appears with its data and its time.
  [[nodiscard]] utils::outcome::result<void> close(bool complete);
  /// Closes the stream and deletes the file at `get_path`.
  [[nodiscard]] utils::outcome::result<void> remove();

  /// The path actually opened (the temporary while a download is written).
  [[nodiscard]] const boost::filesystem::path& get_path() const noexcept { return path_; }
  /// The cache key: the final path's text for a download, else the opened path's.
  [[nodiscard]] std::string_view get_path_view() const noexcept { return path_str_; }
  [[nodiscard]] bool is_open() const noexcept { return backend_ != nullptr; }
  /// The open file's descriptor, -1 when closed; it stays the handle's.
  [[nodiscard]] int descriptor() const noexcept { return backend_ ? ::fileno(backend_) : -1; }
  [[nodiscard]] bool is_temporal() const noexcept { return temporal_; }
  [[nodiscard]] const download_t* get_download() const noexcept { return download_ ? &*download_ : nullptr; }
  /// The model file written through this handle; null for a handle opened for reading or from
  /// plain values.
  [[nodiscard]] const model::file_info_ptr_t& get_model() const noexcept { return model_; }

private:
  // What the stream last did; after a failure its position is unknown and the next call seeks.
  enum class op_t : std::uint32_t { read = 0, write = 1, unknown = 2 };

  file_t(std::FILE* backend, std::optional<download_t> download, boost::filesystem::path path, std::string path_str,
         op_t last_op, bool temporal) noexcept;
  [[nodiscard]] utils::outcome::result<void> seek(std::uint64_t offset, op_t op) noexcept;
  /// Whether the temporary already reads as `bytes` at `offset`: all zeros over a hole.
  [[nodiscard]] bool reads_as(std::uint64_t offset, std::string_view bytes) noexcept;
  void release() noexcept;
  void note_written(std::uint64_t offset, std::size_t size) noexcept;

  std::FILE* backend_ = nullptr;
  std::optional<download_t> download_;
  model::file_info_ptr_t model_;
  boost::filesystem::path root_; ///< the folder the handle was opened below
  std::string name_;             ///< the opened path relative to `root_`, "/" between components
  boost::filesystem::path path_;
  boost::filesystem::path final_; ///< downloads: where the file goes when complete
  std::string path_str_;
  std::uint64_t position_ = 0;
  op_t last_op_ = op_t::unknown;
  bool temporal_ = false;
  bool synced_ = false;
  // Temporaries: the bytes written since the last `take_written`, and the offsets they span.
  std::uint64_t unstarted_ = 0;
  std::uint64_t unstarted_from_ = 0;
  std::uint64_t unstarted_to_ = 0;
  internal::dir_cache_t* dirs_ = nullptr;
};

using file_ptr_t = boost::intrusive_ptr<file_t>;

} // namespace tallowmere::fs
