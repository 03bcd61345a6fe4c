/*
 * Walks folder-relative names one directory descriptor at a time, so each step is resolved against
 * a directory already open and not against a path that may change meanwhile. open_parent checks
 * the name and yields the last directory with the remaining leaf; the entry functions then act on
 * that pair. remove_known uses the same steps to clear a tree depth first. Failures come back as
 * results built from errno, which has to be read before another call can overwrite it.
 */
#include "fs/internal/beneath.h"

#include "fs/internal/dir_cache.h"

#include "fs/error.h"
#include "fs/utils.h"
#include "model/file_info.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowmere::fs::internal {

namespace bfs = boost::filesystem;
using utils::outcome::result;

boost::system::error_code system_error(int value) noexcept { return {value, boost::system::system_category()}; }

// An error code of value 0 reads as success, so a failure that left errno at 0 becomes EIO.
boost::system::error_code last_error() noexcept {
  int value = errno;
  return system_error(value ? value : EIO);
}

// Ownership moves with the number: release resets only the descriptor, so owned_ is copied
// separately, and a borrowed descriptor held before is let go without closing.
fd_t& fd_t::operator=(fd_t&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0 && owned_)
      ::close(fd_);
    owned_ = other.owned_;
    fd_ = other.release();
  }
  return *this;
}

fd_t::~fd_t() {
  if (fd_ >= 0 && owned_)
    ::close(fd_);
}

namespace {
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
} // namespace

result<fd_t> open_directory(int dir, const std::string& part, bool create) noexcept {
  fd_t next(::openat(dir, part.c_str(), directory_flags));
  if (next)
    return next;
  int err = errno;
  if (err == ENOENT && create) {
    // EEXIST means someone else made the entry after the first open; the second open then decides
    // whether it is a directory.
    if (::mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST)
      return last_error();
    next = fd_t(::openat(dir, part.c_str(), directory_flags));
    if (next)
      return next;
    err = errno;
  }
  // Opening a link with these flags may fail with either code, so the entry itself is examined to
  // tell a link from a plain file.
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return error_code_t::link_in_path;
    return system_error(ENOTDIR);
  }
  return system_error(err);
}

result<fd_t> open_root(const bfs::path& root, bool create) {
  constexpr int root_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  fd_t dir(::open(root.c_str(), root_flags));
  if (!dir && errno == ENOENT && create) {
    boost::system::error_code ec;
    bfs::create_directories(root, ec);
    if (ec)
      return ec;
    dir = fd_t(::open(root.c_str(), root_flags));
  }
  if (!dir)
    return last_error();
  return dir;
}

namespace {

result<std::vector<std::string>> list(int dir) {
  int listing = ::dup(dir); // closedir closes this one, not the caller's
  if (listing < 0)
    return last_error();
  DIR* stream = ::fdopendir(listing);
  if (!stream) {
    auto ec = last_error();
    ::close(listing);
    return ec;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; clearing errno before each call is what
  // tells the two apart.
  errno = 0;
  while (auto* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
    errno = 0;
  }
  // Taken before closedir, which may change errno.
  auto failed = errno != 0 ? last_error() : boost::system::error_code{};
  ::closedir(stream);
  if (failed)
    return failed;
  return names;
}

bool is_known(std::string_view name, const known_t& known) {
  if (known(name))
    return true;
  // Our own temporary of a known file goes with it.
  if (name.size() > temporal_suffix.size() && name.substr(name.size() - temporal_suffix.size()) == temporal_suffix)
    return known(name.substr(0, name.size() - temporal_suffix.size()));
  return false;
}

// Clears the directory `leaf` of `dir`, whose folder-relative name is `name`, and removes it
// when nothing is left in it.
result<void> clear(int dir, const std::string& leaf, const std::string& name, const known_t& known,
                   removal_t& out) {
  BOOST_OUTCOME_TRY(auto sub, open_directory(dir, leaf, false));
  // The names are collected before anything is removed, so deletions do not disturb the directory
  // stream.
  BOOST_OUTCOME_TRY(auto children, list(sub.get()));
  for (auto& child : children) {
    auto child_name = name + "/" + child;
    BOOST_OUTCOME_TRY(auto type, entry_at(sub.get(), child));
    // The entry vanished after the listing, so nothing is left to remove.
    if (type == entry_t::absent)
      continue;
    if (type == entry_t::directory) {
      BOOST_OUTCOME_TRY(clear(sub.get(), child, child_name, known, out));
      continue;
    }
    // The lookup takes the folder-relative name: child b of directory a is asked for as a/b.
    if (!is_known(child_name, known)) {
      out.kept.push_back(std::move(child_name));
      continue;
    }
    if (::unlinkat(sub.get(), child.c_str(), 0) != 0)
      return last_error();
    ++out.removed;
  }
  // This removes an empty directory only, so entries that were kept also keep their parents,
  // without any bookkeeping.
  if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0) {
    ++out.removed;
    return utils::outcome::success();
  }
  if (errno == ENOTEMPTY || errno == EEXIST) // it holds what we keep
    return utils::outcome::success();
  return last_error();
}

} // namespace

result<parent_t> open_parent(const bfs::path& root, std::string_view name, bool create, dir_cache_t* cache) {
  if (root.empty())
    return error_code_t::outside_folder;
  if (!model::is_safe_name(name))
    return error_code_t::unsafe_name;
  if (cache)
    return cache->open_parent(root, name, create);
  BOOST_OUTCOME_TRY(auto dir, open_root(root, create));
  std::size_t start = 0;
  while (true) {
    // For a/b/c.txt the loop opens a, then b, and returns b with leaf c.txt; a name without a
    // slash returns the root itself.
    auto end = name.find('/', start);
    if (end == std::string_view::npos)
      return parent_t{std::move(dir), std::string(name.substr(start))};
    BOOST_OUTCOME_TRY(auto next, open_directory(dir.get(), std::string(name.substr(start, end - start)), create));
    dir = std::move(next);
    start = end + 1;
  }
}

result<entry_t> entry_at(int dir, const std::string& leaf) noexcept {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return entry_t::absent;
    return last_error();
  }
  if (S_ISREG(st.st_mode))
    return entry_t::file;
  if (S_ISDIR(st.st_mode))
    return entry_t::directory;
  if (S_ISLNK(st.st_mode))
    return entry_t::link;
  return entry_t::other;
}

result<fd_t> open_at(int dir, const std::string& leaf, int flags, struct ::stat* status) noexcept {
  // Noted before O_NONBLOCK is forced on below, after which flags can no longer tell what the
  // caller asked for.
  bool keep_nonblocking = (flags & O_NONBLOCK) != 0;
  flags |= O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  fd_t fd(::openat(dir, leaf.c_str(), flags, 0666));
  if (!fd)
    return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return last_error();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return error_code_t::not_a_file;
  // The status flags are the ones just passed (F_SETFL changes only those, and ignores the
  // access mode and creation bits), so they need not be read back first.
  if (!keep_nonblocking && ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0)
    return last_error();
  if (status)
    *status = st;
  return fd;
}

result<std::FILE*> make_stream(fd_t fd, const char* mode) noexcept {
  // Until release the parameter still owns the descriptor, so a failed fdopen closes it on return.
  auto* stream = ::fdopen(fd.get(), mode);
  if (!stream)
    return last_error();
  (void)fd.release(); // the stream owns it now
  return stream;
}

result<void> set_modified(int dir, const std::string& leaf, std::int64_t modified_s) noexcept {
  // The access time stays as it is; the modification time is set to whole seconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(modified_s), 0}};
  if (::utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return last_error();
  return utils::outcome::success();
}

result<std::string> read_link(int dir, const std::string& leaf) {
  std::string target(256, '\0');
  while (true) {
    auto n = ::readlinkat(dir, leaf.c_str(), target.data(), target.size());
    if (n < 0)
      return last_error();
    // readlinkat cuts a long target off silently, so a full buffer may be incomplete and is
    // retried at double the size: 256, 512, up to 65536. The longest target returned is thus 65535
    // bytes.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= (1u << 16))
      return system_error(ENAMETOOLONG);
    target.resize(target.size() * 2);
  }
}

result<removal_t> remove_known(const parent_t& parent, std::string_view name, const known_t& known) {
  removal_t out;
  // An absent entry is success with nothing removed, so a repeated removal succeeds.
  BOOST_OUTCOME_TRY(auto type, entry_at(parent.dir.get(), parent.leaf));
  if (type == entry_t::absent)
    return out;
  if (type != entry_t::directory) { // the model's own record: a file, or a link itself
    if (::unlinkat(parent.dir.get(), parent.leaf.c_str(), 0) != 0)
      return last_error();
    ++out.removed;
    return out;
  }
  BOOST_OUTCOME_TRY(clear(parent.dir.get(), parent.leaf, std::string(name), known, out));
  return out;
}

} // namespace tallowmere::fs::internal
