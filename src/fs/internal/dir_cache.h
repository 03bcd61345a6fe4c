#pragma once

// Open directories below folder roots, kept for the next name in the same place: most names a
// burst of downloads touches share their parents, and walking from the root again for each
// costs an open and a close per level.
//
// A kept directory is used again only after it is seen still in place: the root's path still
// names the same directory, and every level below it is still a directory (not a link) of the
// same identity in the level above. So a use refuses what a fresh walk refuses and acts in the
// directory a fresh walk would reach: a level moved away, or replaced by a link, by anyone, is
// noticed on the next use and walked afresh (and a link is refused). Between that check and the
// use the window is the same as a fresh walk's.
//
// Bounded: at most `capacity` directories, the least recently used go first. fs thread only.

#include "fs/internal/beneath.h"

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/types.h>

namespace tallowmere::fs::internal {

class dir_cache_t {
public:
  explicit dir_cache_t(std::size_t capacity = 64) : capacity_{capacity > 0 ? capacity : 1} {}
  dir_cache_t(const dir_cache_t&) = delete;
  dir_cache_t& operator=(const dir_cache_t&) = delete;

  /// `internal::open_parent` through the kept directories; the directory of the result stays
  /// open while the result lives, even once it left the cache.
  [[nodiscard]] utils::outcome::result<parent_t> open_parent(const boost::filesystem::path& root,
                                                             std::string_view name, bool create);
  /// Drops `name` of `root` and everything kept below it: the caller removed, renamed or
  /// replaced it.
  void forget(const boost::filesystem::path& root, std::string_view name) noexcept;
  void clear() noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

private:
  struct entry_t {
    fd_t dir;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string key;
  };
  using entry_ptr_t = std::shared_ptr<entry_t>;
  using lru_t = std::list<entry_ptr_t>;

  /// The kept directory under `key`, if it is still the one at its name in `parent`.
  entry_ptr_t find(const std::string& key, int parent, const std::string& leaf) noexcept;
  entry_ptr_t find_root(const std::string& key, const boost::filesystem::path& root) noexcept;
  utils::outcome::result<entry_ptr_t> keep(std::string key, fd_t dir);
  void drop(const std::string& key) noexcept;

  std::size_t capacity_;
  lru_t lru_; ///< most recently used first
  std::unordered_map<std::string, lru_t::iterator> entries_;
};

} // namespace tallowmere::fs::internal
