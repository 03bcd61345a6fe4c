/*
 * Keeps directories open between calls, so that a cached level of a name costs a status check in
 * place of an open. open_parent goes down from the root, taking each level from the cache when its
 * identity still holds and otherwise opening and keeping it. A map from key to list position and a
 * list in order of use describe the same entries, so both must change together. Entries are shared
 * pointers: eviction leaves a directory open while a result holds it.
 */
#include "fs/internal/dir_cache.h"

#include "fs/error.h"
#include "model/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace tallowmere::fs::internal {

namespace bfs = boost::filesystem;
using utils::outcome::result;

namespace {

// Keys: the root's path, a NUL (never in a path), then the folder-relative directory.
std::string root_key(const bfs::path& root) {
  auto key = root.string();
  key.push_back('\0');
  return key;
}

// The slash check keeps siblings apart: a/b is under a, ab is not.
bool under(std::string_view key, std::string_view prefix) noexcept {
  return key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix && key[prefix.size()] == '/';
}

// The same directory: while the cache holds it open its inode cannot be reused by another.
bool same(const struct stat& st, dev_t dev, ino_t ino) noexcept {
  return S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

} // namespace

result<parent_t> dir_cache_t::open_parent(const bfs::path& root, std::string_view name, bool create) {
  if (root.empty())
    return error_code_t::outside_folder;
  if (!model::is_safe_name(name))
    return error_code_t::unsafe_name;
  auto base = root_key(root);
  auto current = find_root(base, root);
  if (!current) {
    BOOST_OUTCOME_TRY(auto dir, open_root(root, create));
    auto kept = keep(base, std::move(dir));
    if (!kept)
      return kept.error();
    current = std::move(kept.value());
  }
  std::size_t start = 0;
  while (true) {
    // The last component is not opened. The returned descriptor is borrowed, so current travels
    // with it to keep it open.
    auto end = name.find('/', start);
    if (end == std::string_view::npos)
      return parent_t{fd_t::borrow(current->dir.get()), std::string(name.substr(start)), current};
    auto leaf = std::string(name.substr(start, end - start));
    // With root /data and name a/b/c, the keys after the root's own are /data NUL a and /data NUL
    // a/b.
    auto key = base + std::string(name.substr(0, end));
    auto next = find(key, current->dir.get(), leaf);
    if (!next) {
      BOOST_OUTCOME_TRY(auto dir, open_directory(current->dir.get(), leaf, create));
      auto kept = keep(std::move(key), std::move(dir));
      if (!kept)
        return kept.error();
      next = std::move(kept.value());
    }
    current = std::move(next);
    start = end + 1;
  }
}

dir_cache_t::entry_ptr_t dir_cache_t::find(const std::string& key, int parent, const std::string& leaf) noexcept {
  auto it = entries_.find(key);
  if (it == entries_.end())
    return {};
  auto entry = *it->second;
  struct stat st {};
  // A failed status call counts as a miss too, so the open that follows reports the actual error.
  if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !same(st, entry->dev, entry->ino)) {
    drop(key); // moved, removed or replaced since: walked afresh
    return {};
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return entry;
}

dir_cache_t::entry_ptr_t dir_cache_t::find_root(const std::string& key, const bfs::path& root) noexcept {
  auto it = entries_.find(key);
  if (it == entries_.end())
    return {};
  auto entry = *it->second;
  // The root as configured, links included: still the directory its path names.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !same(st, entry->dev, entry->ino)) {
    drop(key);
    return {};
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return entry;
}

result<dir_cache_t::entry_ptr_t> dir_cache_t::keep(std::string key, fd_t dir) {
  struct stat st {};
  // Identity comes from the open descriptor, not from a name that may since point to another
  // directory.
  if (::fstat(dir.get(), &st) != 0)
    return last_error();
  // emplace would not replace an existing key, and entries below a replaced directory are stale as
  // well.
  drop(key);
  auto entry = std::make_shared<entry_t>(entry_t{std::move(dir), st.st_dev, st.st_ino, std::move(key)});
  lru_.push_front(entry);
  entries_.emplace(entry->key, lru_.begin());
  while (lru_.size() > capacity_) {
    // The map entry goes first, because the key is read from the list's entry.
    entries_.erase(lru_.back()->key);
    lru_.pop_back(); // a result still using it keeps it open
  }
  return entry;
}

void dir_cache_t::drop(const std::string& key) noexcept {
  // What lies below goes too: it is reached through this one only.
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto& k = (*it)->key;
    // A root key ends in NUL with no slash after it, so the third test is what matches everything
    // below a root.
    if (k == key || under(k, key) || (key.back() == '\0' && k.substr(0, key.size()) == key)) {
      entries_.erase(k);
      it = lru_.erase(it);
    } else
      ++it;
  }
}

// An empty name leaves the bare root key and so drops the root with all below it.
void dir_cache_t::forget(const bfs::path& root, std::string_view name) noexcept {
  auto key = root_key(root);
  key.append(name);
  drop(key);
}

void dir_cache_t::clear() noexcept {
  entries_.clear();
  lru_.clear();
}

} // namespace tallowmere::fs::internal
