#include "fs/internal/sync_all.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace tallowmere::fs::internal {

int sync_one(int fd) noexcept {
  if (::fsync(fd) == 0)
    return 0;
  return errno ? errno : EIO;
}

int start_writeback(int fd, std::uint64_t offset, std::uint64_t size) noexcept {
  constexpr auto max_off = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (size == 0)
    return 0; // the call would take 0 for "to the end of the file"
  if (offset > max_off || size > max_off - offset)
    return EINVAL;
  // Only WRITE: neither waits for pages already on their way nor for the ones started here.
  if (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE) == 0)
    return 0;
  return errno ? errno : EIO;
}

std::vector<int> sync_all(std::span<const int> fds, std::size_t helpers, const sync_fn_t& sync) {
  std::vector<int> errors(fds.size(), 0);
  std::atomic<std::size_t> next{0};
  // Each slot of `errors` is written by the one thread that took its index; the joins below
  // publish them to the caller.
  auto work = [&]() noexcept {
    for (auto i = next.fetch_add(1); i < fds.size(); i = next.fetch_add(1))
      errors[i] = sync ? sync(fds[i]) : sync_one(fds[i]);
  };
  std::vector<std::thread> threads;
  auto wanted = std::min(helpers, fds.size() > 0 ? fds.size() - 1 : 0);
  threads.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break; // the threads already started and this one share the rest
    }
  }
  work();
  for (auto& thread : threads)
    thread.join();
  return errors;
}

} // namespace tallowmere::fs::internal
