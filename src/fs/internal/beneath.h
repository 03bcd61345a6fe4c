#pragma once

// Names below a folder root resolved one directory at a time without following a symbolic
// link (openat with O_NOFOLLOW per component): a link anywhere below the root, planted by a peer
// or by anyone else, never takes an open, a creation, a rename or a removal out of the folder.
// The root itself is opened as configured, links included.
//
// Names are folder-relative with "/" between components and must pass the model's name check.
// fs thread only. Failures are `errno` in the system category or the fs codes; nothing throws.

#include "utils/outcome.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace tallowmere::fs::internal {

/// The C library's failure as it stands; a call that failed without setting errno is EIO.
[[nodiscard]] boost::system::error_code last_error() noexcept;
[[nodiscard]] boost::system::error_code system_error(int value) noexcept;

/// An owned descriptor, closed when dropped, or one borrowed from its owner.
class fd_t {
public:
  fd_t() noexcept = default;
  explicit fd_t(int fd) noexcept : fd_{fd} {}
  /// Not closed when dropped: its owner keeps it open for longer than this one lives.
  [[nodiscard]] static fd_t borrow(int fd) noexcept {
    fd_t borrowed(fd);
    borrowed.owned_ = false;
    return borrowed;
  }
  fd_t(fd_t&& other) noexcept : owned_{other.owned_}, fd_{other.release()} {}
  fd_t& operator=(fd_t&& other) noexcept;
  fd_t(const fd_t&) = delete;
  fd_t& operator=(const fd_t&) = delete;
  ~fd_t();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }

private:
  bool owned_ = true;
  int fd_ = -1;
};

/// The open directory that holds the last component of a name, and that component.
struct parent_t {
  fd_t dir;
  std::string leaf;
  std::shared_ptr<const void> keep = {}; ///< the owner of a borrowed `dir`
};

class dir_cache_t;

/// Opens the directory holding `name`'s last component. A name failing the model's check:
/// `error_code_t::unsafe_name`; a symbolic link among the directories: `error_code_t::link_in_path`;
/// a file among them: ENOTDIR; a missing one: ENOENT unless `create`, which makes every missing
/// level (a missing root with its own missing parents). Through `cache` when one is given.
[[nodiscard]] utils::outcome::result<parent_t> open_parent(const boost::filesystem::path& root,
                                                           std::string_view name, bool create,
                                                           dir_cache_t* cache = nullptr);

/// The directory `part` of `dir`, one level down, made first when missing and `create`; a link
/// there is `error_code_t::link_in_path` whatever it points at, another entry ENOTDIR.
[[nodiscard]] utils::outcome::result<fd_t> open_directory(int dir, const std::string& part, bool create) noexcept;

/// Opens a folder root as configured (links included), made with its missing parents when
/// `create`.
[[nodiscard]] utils::outcome::result<fd_t> open_root(const boost::filesystem::path& root, bool create);

/// What a directory entry is, not following a link.
enum class entry_t { absent, file, directory, link, other };
[[nodiscard]] utils::outcome::result<entry_t> entry_at(int dir, const std::string& leaf) noexcept;

/// Opens an entry of `dir` without following a link at it (ELOOP) and without blocking on a
/// pipe. A regular file or a directory only; anything else: `error_code_t::not_a_file`. `flags`
/// are open(2)'s; the opened entry's status goes to `status` when given. The descriptor blocks
/// again, unless `flags` hold O_NONBLOCK: a caller that closes it unread and unwritten saves
/// the call that clears it.
[[nodiscard]] utils::outcome::result<fd_t> open_at(int dir, const std::string& leaf, int flags,
                                                   struct ::stat* status = nullptr) noexcept;

/// A stream over the descriptor, which it takes over (closed on failure too).
[[nodiscard]] utils::outcome::result<std::FILE*> make_stream(fd_t fd, const char* mode) noexcept;

/// Sets the modification time of an entry (of a link itself, were one put there meanwhile).
[[nodiscard]] utils::outcome::result<void> set_modified(int dir, const std::string& leaf,
                                                        std::int64_t modified_s) noexcept;

/// The target of the link at an entry.
[[nodiscard]] utils::outcome::result<std::string> read_link(int dir, const std::string& leaf);

/// Folder-relative names the model knows; only those are removed from a directory tree.
using known_t = std::function<bool(std::string_view name)>;

struct removal_t {
  std::size_t removed = 0;
  std::vector<std::string> kept; ///< folder-relative names left in place, not known to the model
};

/// Removes the entry named `name` at `parent` without following links. A directory is cleared
/// depth first of the files and links that `known` names and of our temporaries of those, and
/// each directory that is then empty goes too; whatever else is there stays, and so do the
/// directories holding it.
[[nodiscard]] utils::outcome::result<removal_t> remove_known(const parent_t& parent, std::string_view name,
                                                             const known_t& known);

} // namespace tallowmere::fs::internal
