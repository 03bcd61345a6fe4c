#include "fs/file.h"

#include "fs/error.h"
#include "fs/folder_path.h"
#include "fs/internal/beneath.h"
#include "fs/utils.h"
#include "model/cluster.h"
#include "model/device.h"
#include "model/file_info.h"
#include "model/folder.h"
#include "model/folder_info.h"
#include "utils/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace tallowmere::fs {

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

namespace bfs = boost::filesystem;
using utils::outcome::result;

using internal::last_error;
using internal::system_error;

file_t::file_t(std::FILE* backend, std::optional<download_t> download, bfs::path path, std::string path_str,
               op_t last_op, bool temporal) noexcept
    : backend_{backend}, download_{std::move(download)}, path_{std::move(path)}, path_str_{std::move(path_str)},
      last_op_{last_op}, temporal_{temporal} {}

file_t::file_t(file_t&& other) noexcept
    : backend_{other.backend_}, download_{std::move(other.download_)}, model_{std::move(other.model_)},
      root_{std::move(other.root_)}, name_{std::move(other.name_)}, path_{std::move(other.path_)},
      final_{std::move(other.final_)}, path_str_{std::move(other.path_str_)}, position_{other.position_},
      last_op_{other.last_op_}, temporal_{other.temporal_}, synced_{other.synced_}, dirs_{other.dirs_} {
  other.backend_ = nullptr;
  other.download_.reset();
}

file_t& file_t::operator=(file_t&& other) noexcept {
  if (this != &other) {
    release();
    backend_ = other.backend_;
    other.backend_ = nullptr;
    download_ = std::move(other.download_);
    other.download_.reset();
    model_ = std::move(other.model_);
    root_ = std::move(other.root_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    final_ = std::move(other.final_);
    path_str_ = std::move(other.path_str_);
    position_ = other.position_;
    last_op_ = other.last_op_;
    temporal_ = other.temporal_;
    synced_ = other.synced_;
    dirs_ = other.dirs_;
  }
  return *this;
}

file_t::~file_t() { release(); }

void file_t::release() noexcept {
  if (!backend_)
    return;
  if (!download_) {
    std::fclose(backend_);
    backend_ = nullptr;
    return;
  }
  // A download whose last block is written takes its final name even when dropped early.
  bool complete = download_->is_complete && download_->is_complete();
  if (auto r = close(complete); !r) {
    if (auto log = utils::get_logger("fs::file_t"))
      log->warn("(ignored) error closing file '{}' : {}", path_str_, r.error().message());
  }
  if (backend_) // the flush failed: the stream still has to go
    std::fclose(backend_);
  backend_ = nullptr;
}

namespace {
// A download's file opened, created when missing, at its size: the temporary when it has
// bytes, else the final name. `parent`, when given, holds `name`'s last component.
result<internal::fd_t> open_sized(const bfs::path& root, std::string_view name, std::uint64_t size,
                                  internal::dir_cache_t* dirs, const internal::parent_t* parent, int flags) {
  // A name the model's check passes has no absolute, empty, "." or ".." part: joined to the
  // root it lies under the root as it stands, with no lexical normalisation to prove it.
  if (root.empty() || root.native().find('\0') != std::string::npos)
    return error_code_t::outside_folder;
  if (!model::is_safe_name(name))
    return error_code_t::unsafe_name;
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return system_error(EFBIG);
  internal::parent_t walked;
  if (!parent) {
    BOOST_OUTCOME_TRY(walked, internal::open_parent(root, name, false, dirs));
    parent = &walked;
  }
  auto leaf = size > 0 ? parent->leaf + std::string(temporal_suffix) : parent->leaf;

  // Not following links (O_NOFOLLOW, also with O_CREAT: ELOOP): a peer's symbolic link named
  // like our temporary, dangling or not, must not redirect it.
  struct stat st {};
  BOOST_OUTCOME_TRY(auto fd, internal::open_at(parent->dir.get(), leaf, O_RDWR | O_CREAT | flags, &st));
  // A temporary of the right size keeps its bytes: a download resumes in it.
  if (static_cast<std::uint64_t>(st.st_size) != size && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    return last_error();
  return fd;
}
} // namespace

result<file_t> file_t::open_write(download_t download, const internal::parent_t* parent) {
  auto size = download.size;
  bool temporal = size > 0;
  BOOST_OUTCOME_TRY(auto fd, open_sized(download.root, download.name, size, download.dirs, parent, 0));
  auto final_path = download.root / download.name;
  BOOST_OUTCOME_TRY(auto backend, internal::make_stream(std::move(fd), "r+b"));

  auto path = temporal ? make_temporal(final_path) : final_path;
  auto path_str = final_path.string();
  auto name = temporal ? download.name + std::string(temporal_suffix) : download.name;
  auto root = download.root;
  auto dirs = download.dirs;
  file_t file(backend, std::move(download), std::move(path), std::move(path_str), op_t::write, temporal);
  file.final_ = std::move(final_path);
  file.root_ = std::move(root);
  file.name_ = std::move(name);
  file.dirs_ = dirs;
  return file;
}

namespace {
// Whether a download dropped open is complete: for a peer's version, only while it is still the
// current one and the local file is still taken from it. A version replaced since, or one the
// local file was pointed away from, is nobody's download any more: put in place without an
// acknowledgement, its data would be taken for a local change of the file. Found by names, as
// the records the handle was opened with may have left the cluster.
std::function<bool()> completion(const model::file_info_t& file) {
  auto* raw = &file;
  auto* info = file.get_folder_info();
  auto* folder = info->get_folder();
  model::cluster_ptr_t cluster(folder->get_cluster());
  if (!cluster || info->get_device() == cluster->get_device().get())
    return [raw] { return raw->is_locally_complete(); };
  return [cluster = std::move(cluster), folder_id = std::string(folder->get_id()),
          device = std::string(info->get_device()->get_sha256()), name = std::string(file.get_name()),
          version = file.get_version()] {
    auto current = cluster->get_folders().by_id(folder_id);
    auto peer = current ? current->get_folder_infos().by_device_id(device) : model::folder_info_ptr_t{};
    auto now = peer ? peer->get_file_infos().by_name(name) : model::file_info_ptr_t{};
    return now && model::compare(now->get_version(), version) == model::version_relation_t::identical &&
           now->is_locally_complete() && now->local_file();
  };
}
} // namespace

result<file_t> file_t::open_write(model::file_info_ptr_t file, internal::dir_cache_t* dirs,
                                  const internal::parent_t* parent) {
  auto size = file->get_size();
  download_t download{file->get_folder_info()->get_folder()->get_path(), std::string(file->get_name()),
                      static_cast<std::uint64_t>(size > 0 ? size : 0), file->get_modified_s(), completion(*file),
                      dirs};
  BOOST_OUTCOME_TRY(auto handle, open_write(std::move(download), parent));
  handle.model_ = std::move(file); // keeps the record the completion reads alive as long as the handle
  return handle;
}

result<void> file_t::prepare(const model::file_info_t& file, internal::dir_cache_t* dirs,
                             const internal::parent_t* parent) {
  auto size = file.get_size();
  // Closed unused: it may stay non-blocking.
  BOOST_OUTCOME_TRY(open_sized(file.get_folder_info()->get_folder()->get_path(), file.get_name(),
                               static_cast<std::uint64_t>(size > 0 ? size : 0), dirs, parent, O_NONBLOCK));
  return utils::outcome::success();
}

result<file_t> file_t::open_read(const bfs::path& root, const bfs::path& path, internal::dir_cache_t* dirs) {
  if (!lies_under(path, root))
    return error_code_t::outside_folder;
  auto name = path.lexically_normal().lexically_relative(root.lexically_normal()).generic_string();
  BOOST_OUTCOME_TRY(auto parent, internal::open_parent(root, name, false, dirs));
  BOOST_OUTCOME_TRY(auto fd, internal::open_at(parent.dir.get(), parent.leaf, O_RDONLY));
  BOOST_OUTCOME_TRY(auto backend, internal::make_stream(std::move(fd), "rb"));
  file_t file(backend, std::nullopt, path, path.string(), op_t::read, false);
  file.root_ = root;
  file.name_ = std::move(name);
  file.dirs_ = dirs;
  return file;
}

result<void> file_t::seek(std::uint64_t offset, op_t op) noexcept {
  if (!backend_)
    return boost::system::error_code(EBADF, boost::system::system_category());
  // Switching between reading and writing needs a seek on a C stream, so only a repeat of the
  // same kind of operation at the current position skips it.
  if (last_op_ == op && offset == position_)
    return utils::outcome::success();
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return boost::system::error_code(EOVERFLOW, boost::system::system_category());
  if (::fseeko(backend_, static_cast<off_t>(offset), SEEK_SET) != 0) {
    auto ec = last_error();
    last_op_ = op_t::unknown;
    return ec;
  }
  position_ = offset;
  return utils::outcome::success();
}

namespace {
bool all_zero(std::string_view bytes) noexcept {
  return !bytes.empty() && bytes.front() == '\0' && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}
} // namespace

bool file_t::reads_as(std::uint64_t offset, std::string_view bytes) noexcept {
  // Only a hole is known to read as zeros: bytes written before, by this handle or before the
  // temporary was opened again, are data and are overwritten.
  if (!temporal_ || !download_ || !all_zero(bytes) || bytes.size() > download_->size ||
      offset > download_->size - bytes.size())
    return false;
  auto fd = ::fileno(backend_);
  errno = 0;
  auto data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  last_op_ = op_t::unknown; // the descriptor's position moved under the stream
  if (data >= 0)
    return static_cast<std::uint64_t>(data) >= offset + bytes.size();
  if (errno != ENXIO) // no hole lookup here: write
    return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= offset + bytes.size();
}

result<void> file_t::write(std::uint64_t offset, std::string_view bytes) {
  if (backend_ && reads_as(offset, bytes))
    return utils::outcome::success(); // a zero block over a hole: the file stays sparse
  BOOST_OUTCOME_TRY(seek(offset, op_t::write));
  last_op_ = op_t::write;
  synced_ = false;
  errno = 0;
  auto written = std::fwrite(bytes.data(), 1, bytes.size(), backend_);
  if (written != bytes.size()) {
    auto ec = last_error();
    last_op_ = op_t::unknown;
    return ec;
  }
  position_ = offset + bytes.size();
  if (std::fflush(backend_) != 0) {
    auto ec = last_error();
    last_op_ = op_t::unknown;
    return ec;
  }
  if (temporal_)
    note_written(offset, bytes.size());
  return utils::outcome::success();
}

void file_t::note_written(std::uint64_t offset, std::size_t size) noexcept {
  auto end = offset + size;
  if (unstarted_ == 0) {
    unstarted_from_ = offset;
    unstarted_to_ = end;
  } else {
    unstarted_from_ = std::min(unstarted_from_, offset);
    unstarted_to_ = std::max(unstarted_to_, end);
  }
  unstarted_ += size;
}

std::optional<file_t::span_t> file_t::take_written() noexcept {
  if (unstarted_ < writeback_step)
    return std::nullopt;
  unstarted_ = 0;
  return span_t{unstarted_from_, unstarted_to_ - unstarted_from_};
}

result<std::string> file_t::read(std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  BOOST_OUTCOME_TRY(read(offset, std::span<char>(bytes)));
  return bytes;
}

result<void> file_t::read(std::uint64_t offset, std::span<char> into) {
  BOOST_OUTCOME_TRY(seek(offset, op_t::read));
  last_op_ = op_t::read;
  errno = 0;
  auto got = std::fread(into.data(), 1, into.size(), backend_);
  if (got == into.size()) {
    position_ = offset + into.size();
    return utils::outcome::success();
  }
  // The stream stopped somewhere in between: the next call must seek again.
  last_op_ = op_t::unknown;
  bool at_end = std::feof(backend_);
  auto ec = last_error();
  std::clearerr(backend_);
  if (at_end)
    return boost::system::error_code(ENOENT, boost::system::system_category());
  return ec;
}

result<void> file_t::copy(std::uint64_t offset, file_t& source, std::uint64_t source_offset, std::size_t size) {
  BOOST_OUTCOME_TRY(auto bytes, source.read(source_offset, size));
  return write(offset, bytes);
}

result<void> file_t::flush() {
  if (!backend_)
    return boost::system::error_code(EBADF, boost::system::system_category());
  if (std::fflush(backend_) != 0)
    return last_error();
  return utils::outcome::success();
}

result<void> file_t::close(bool complete) {
  if (!download_)
    return error_code_t::not_a_download;
  if (!backend_)
    return boost::system::error_code(EBADF, boost::system::system_category());
  if (std::fflush(backend_) != 0)
    return last_error();
  bool rename = complete && temporal_;
  auto fd = ::fileno(backend_);
  // The time is set while the file is still the temporary: the final name never shows the time
  // of the writes, which a scan (or the scan after a crash) would take for a local change.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(download_->modified_s), 0}};
  if (::futimens(fd, times) != 0)
    return last_error();
  // The data reaches the disk before the name does: a crash never leaves a short final file.
  if (rename && !synced_ && ::fsync(fd) != 0)
    return last_error();
  auto closed = std::fclose(backend_);
  backend_ = nullptr; // not usable again, whatever fclose said
  if (closed != 0)
    return last_error();
  if (!rename)
    return utils::outcome::success();

  BOOST_OUTCOME_TRY(auto parent, internal::open_parent(root_, download_->name, false, dirs_));
  auto leaf = parent.leaf + std::string(temporal_suffix);
  if (::renameat(parent.dir.get(), leaf.c_str(), parent.dir.get(), parent.leaf.c_str()) != 0)
    return last_error();
  path_ = final_;
  name_ = download_->name;
  temporal_ = false;
  return utils::outcome::success();
}

result<void> file_t::remove() {
  if (backend_) {
    auto closed = std::fclose(backend_);
    backend_ = nullptr;
    if (closed != 0)
      return last_error();
  }
  BOOST_OUTCOME_TRY(auto parent, internal::open_parent(root_, name_, false, dirs_));
  if (::unlinkat(parent.dir.get(), parent.leaf.c_str(), 0) != 0)
    return last_error();
  return utils::outcome::success();
}

} // namespace tallowmere::fs
