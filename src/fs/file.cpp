#include "fs/file.h"

#include "fs/error.h"
#include "fs/folder_path.h"
#include "fs/utils.h"
#include "model/file_info.h"
#include "model/folder.h"
#include "model/folder_info.h"
#include "utils/log.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <limits>
#include <sys/types.h>

namespace tallowmere::fs {

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

namespace bfs = boost::filesystem;
using utils::outcome::result;

namespace {

// The C library's failure as it stands; a call that failed without setting errno is an I/O error.
boost::system::error_code last_error() noexcept {
  int value = errno;
  return {value ? value : EIO, boost::system::system_category()};
}

} // namespace

file_t::file_t(std::FILE* backend, std::optional<download_t> download, bfs::path path, std::string path_str,
               op_t last_op, bool temporal) noexcept
    : backend_{backend}, download_{std::move(download)}, path_{std::move(path)}, path_str_{std::move(path_str)},
      last_op_{last_op}, temporal_{temporal} {}

file_t::file_t(file_t&& other) noexcept
    : backend_{other.backend_}, download_{std::move(other.download_)}, model_{std::move(other.model_)},
      path_{std::move(other.path_)}, final_{std::move(other.final_)}, path_str_{std::move(other.path_str_)},
      position_{other.position_},
      last_op_{other.last_op_}, temporal_{other.temporal_} {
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
    path_ = std::move(other.path_);
    final_ = std::move(other.final_);
    path_str_ = std::move(other.path_str_);
    position_ = other.position_;
    last_op_ = other.last_op_;
    temporal_ = other.temporal_;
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

result<file_t> file_t::open_write(download_t download) {
  auto final_path = folder_path(download.root, download.name);
  if (!final_path)
    return final_path.error();
  auto size = download.size;
  auto path = size > 0 ? make_temporal(final_path.value()) : final_path.value();

  boost::system::error_code ec;
  // Not following links: a peer's symbolic link named like our temporary must not redirect it.
  auto status = bfs::symlink_status(path, ec);
  bool size_ok = false;
  if (!ec && status.type() == bfs::symlink_file)
    return boost::system::error_code(ELOOP, boost::system::system_category());
  if (ec || !bfs::exists(status)) {
    auto created = std::fopen(path.c_str(), "w");
    if (!created)
      return last_error();
    if (std::fclose(created) != 0)
      return last_error();
  } else {
    auto on_disk = bfs::file_size(path, ec);
    if (ec)
      return ec;
    size_ok = on_disk == size; // a download resumes in a temporary of the right size
  }
  if (!size_ok) {
    bfs::resize_file(path, size, ec);
    if (ec)
      return ec;
  }

  auto backend = std::fopen(path.c_str(), "r+b");
  if (!backend)
    return last_error();
  std::rewind(backend);
  auto path_str = final_path.value().string();
  file_t file(backend, std::move(download), std::move(path), std::move(path_str), op_t::write, size > 0);
  file.final_ = std::move(final_path.value());
  return file;
}

result<file_t> file_t::open_write(model::file_info_ptr_t file) {
  auto* raw = file.get();
  auto size = file->get_size();
  download_t download{file->get_folder_info()->get_folder()->get_path(), std::string(file->get_name()),
                      static_cast<std::uint64_t>(size > 0 ? size : 0), file->get_modified_s(),
                      [raw] { return raw->is_locally_complete(); }};
  BOOST_OUTCOME_TRY(auto handle, open_write(std::move(download)));
  handle.model_ = std::move(file); // keeps `raw` alive as long as the handle
  return handle;
}

result<file_t> file_t::open_read(const bfs::path& root, const bfs::path& path) {
  if (!lies_under(path, root))
    return error_code_t::outside_folder;
  auto backend = std::fopen(path.c_str(), "rb");
  if (!backend)
    return last_error();
  return file_t(backend, std::nullopt, path, path.string(), op_t::read, false);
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

result<void> file_t::write(std::uint64_t offset, std::string_view bytes) {
  BOOST_OUTCOME_TRY(seek(offset, op_t::write));
  last_op_ = op_t::write;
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
  return utils::outcome::success();
}

result<std::string> file_t::read(std::uint64_t offset, std::size_t size) {
  BOOST_OUTCOME_TRY(seek(offset, op_t::read));
  last_op_ = op_t::read;
  std::string bytes(size, '\0');
  errno = 0;
  auto got = std::fread(bytes.data(), 1, size, backend_);
  if (got == size) {
    position_ = offset + size;
    return bytes;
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

result<void> file_t::close(bool complete) {
  if (!download_)
    return error_code_t::not_a_download;
  if (!backend_)
    return boost::system::error_code(EBADF, boost::system::system_category());
  if (std::fflush(backend_) != 0)
    return last_error();
  auto closed = std::fclose(backend_);
  backend_ = nullptr; // not usable again, whatever fclose said
  if (closed != 0)
    return last_error();

  boost::system::error_code ec;
  if (complete && path_ != final_) {
    bfs::rename(path_, final_, ec);
    if (ec)
      return ec;
    path_ = final_;
    temporal_ = false;
  }
  bfs::last_write_time(path_, static_cast<std::time_t>(download_->modified_s), ec);
  if (ec)
    return ec;
  return utils::outcome::success();
}

result<void> file_t::remove() {
  if (backend_) {
    auto closed = std::fclose(backend_);
    backend_ = nullptr;
    if (closed != 0)
      return last_error();
  }
  boost::system::error_code ec;
  bfs::remove(path_, ec);
  if (ec)
    return ec;
  return utils::outcome::success();
}

} // namespace tallowmere::fs
