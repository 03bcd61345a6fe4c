/*
 * Makes positional POSIX reads all-or-nothing: read() loops until the span is full or gives a
 * system error built from an errno value.
 */
#include "hasher/read_source.h"

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace tallowmere::hasher {

namespace {
boost::system::error_code system_error(int value) noexcept {
  return boost::system::error_code(value, boost::system::system_category());
}
} // namespace

utils::outcome::result<read_source_ptr_t> read_source_t::duplicate(int fd) {
  // The duplicate is close-on-exec from the moment it exists, so a process started meanwhile by
  // another thread cannot inherit it.
  auto own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0)
    return system_error(errno);
  return read_source_ptr_t(new read_source_t(own));
}

read_source_t::~read_source_t() { ::close(fd_); }

utils::outcome::result<void> read_source_t::read(std::uint64_t offset, std::span<char> into) const noexcept {
  // Subtracting from the maximum, rather than adding to the offset, keeps the check from wrapping;
  // afterwards offset + done fits off_t.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      into.size() > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset)
    return system_error(EOVERFLOW);
  std::size_t done = 0;
  while (done < into.size()) {
    // pread may deliver less than asked: after 3000 of 8192 bytes, the next turn asks for 5192 at
    // offset + 3000.
    auto got = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return system_error(errno);
    }
    if (got == 0)
      return system_error(ENOENT); // the file is shorter than it was
    done += static_cast<std::size_t>(got);
  }
  return utils::outcome::success();
}

utils::outcome::result<void> read_source_t::read(std::uint64_t offset, std::size_t size, std::string& buffer) const {
  buffer.resize(size);
  return read(offset, std::span<char>(buffer));
}

} // namespace tallowmere::hasher
