#pragma once

/// The store's LMDB environment: one directory, one unnamed table, one process.
///
/// The db actor creates it, sets the upper size bound, opens it and closes it, all on the
/// network thread. Settings:
/// - the upper bound is the map size: the data file grows on demand up to it;
/// - commits flush the data pages but not the meta page (MDB_NOMETASYNC), so a crash may
///   undo the last commit but never breaks the store; closing syncs everything;
/// - transactions are not tied to threads (MDB_NOTLS): a read transaction may end on
///   another thread than the one that began it; a read-write one may not;
/// - the directory is created when missing and held under an exclusive advisory lock while
///   open, so a second user (another daemon, or the same process twice) is refused;
/// - files are created with mode 0664.

#include "utils/outcome.h"

#include <cstdint>
#include <string>

struct MDB_env;

namespace tallowmere::db {

class environment_t {
public:
  /// mdb_env_create.
  static utils::outcome::result<environment_t> create() noexcept;

  environment_t(environment_t&& other) noexcept;
  environment_t& operator=(environment_t&& other) noexcept;
  environment_t(const environment_t&) = delete;
  environment_t& operator=(const environment_t&) = delete;
  ~environment_t();

  /// The largest size the store may reach, in bytes; call before `open`. Negative is refused.
  utils::outcome::result<void> set_upper_limit(std::int64_t bytes) noexcept;

  /// Creates `dir` when missing, locks it and opens the environment in it. After a failed
  /// open the environment is unusable (LMDB's rule); create a new one to retry.
  utils::outcome::result<void> open(const std::string& dir) noexcept;

  /// Flushes every commit to disk, the meta page included.
  utils::outcome::result<void> sync() noexcept;

  /// Syncs to disk and closes; the handle is gone afterwards even when the sync fails.
  utils::outcome::result<void> close() noexcept;

  MDB_env* get() const noexcept { return env_; }
  bool is_open() const noexcept { return open_; }

private:
  explicit environment_t(MDB_env* env) noexcept : env_{env} {}
  void release() noexcept;

  MDB_env* env_ = nullptr;
  int lock_fd_ = -1; // the directory, flock-ed while open
  bool open_ = false;
};

} // namespace tallowmere::db
