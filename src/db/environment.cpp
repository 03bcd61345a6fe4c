/*
 * Holds an LMDB handle together with the directory lock that guards it, and moves both between
 * owners as one. The handle is created first, can be given a size limit, and is then opened;
 * mkdir, the lock and LMDB's own open run in that order. Teardown goes through release(), which
 * the destructor, move assignment, close() and a failed LMDB open share. System errno values and
 * LMDB return codes leave through the same error category.
 */
#include "environment.h"

#include "error_code.h"

#include <lmdb.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tallowmere::db {

namespace {

constexpr unsigned open_flags = MDB_NOMETASYNC | MDB_NOTLS;
constexpr mdb_mode_t file_mode = 0664;
// Applies only when mkdir creates the directory, and the umask trims it: under 022 the result is
// 0755.
constexpr mode_t dir_mode = 0775;

boost::system::error_code last_error() noexcept { return make_error_code(errno); }

} // namespace

utils::outcome::result<environment_t> environment_t::create() noexcept {
  MDB_env* env = nullptr;
  if (auto rc = mdb_env_create(&env); rc != MDB_SUCCESS) {
    return make_error_code(rc);
  }
  return environment_t(env);
}

environment_t::environment_t(environment_t&& other) noexcept
    : env_{std::exchange(other.env_, nullptr)}, lock_fd_{std::exchange(other.lock_fd_, -1)},
      open_{std::exchange(other.open_, false)} {}

environment_t& environment_t::operator=(environment_t&& other) noexcept {
  if (this != &other) {
    release();
    env_ = std::exchange(other.env_, nullptr);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

environment_t::~environment_t() { release(); }

// Order matters: LMDB is closed before the lock is dropped, so nobody else can take the lock while
// this object still uses the files. Resetting the handles makes a second call do nothing.
void environment_t::release() noexcept {
  if (env_) {
    if (open_) {
      mdb_env_sync(env_, 1);
    }
    mdb_env_close(env_);
    env_ = nullptr;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_); // drops the flock
    lock_fd_ = -1;
  }
  open_ = false;
}

utils::outcome::result<void> environment_t::set_upper_limit(std::int64_t bytes) noexcept {
  // A negative value would wrap in the cast below: -1 becomes the largest std::size_t.
  if (!env_ || bytes < 0) {
    return make_error_code(EINVAL);
  }
  if (auto rc = mdb_env_set_mapsize(env_, static_cast<std::size_t>(bytes)); rc != MDB_SUCCESS) {
    return make_error_code(rc);
  }
  return utils::outcome::success();
}

utils::outcome::result<void> environment_t::open(const std::string& dir) noexcept {
  if (!env_ || open_) {
    return make_error_code(EINVAL);
  }
  if (::mkdir(dir.c_str(), dir_mode) != 0 && errno != EEXIST) {
    return last_error();
  }
  // LMDB has no exclusive mode; an advisory lock on the directory stands in for it. It is
  // taken before LMDB touches its files, so a refused second open leaves the first one's
  // own locks alone.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return last_error();
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is read first because ::close may overwrite it.
    auto ec = last_error();
    ::close(fd);
    return ec;
  }
  // Stored before LMDB's open so that release() also drops the lock when that open fails.
  lock_fd_ = fd;
  if (auto rc = mdb_env_open(env_, dir.c_str(), open_flags, file_mode); rc != MDB_SUCCESS) {
    release();
    return make_error_code(rc);
  }
  open_ = true;
  return utils::outcome::success();
}

utils::outcome::result<void> environment_t::sync() noexcept {
  if (!open_) {
    return make_error_code(EINVAL);
  }
  if (auto rc = mdb_env_sync(env_, 1); rc != MDB_SUCCESS) {
    return make_error_code(rc);
  }
  return utils::outcome::success();
}

utils::outcome::result<void> environment_t::close() noexcept {
  if (!env_) {
    return make_error_code(EINVAL);
  }
  int rc = open_ ? mdb_env_sync(env_, 1) : MDB_SUCCESS;
  open_ = false; // already synced (or failed to); release() only closes
  release();
  if (rc != MDB_SUCCESS) {
    return make_error_code(rc);
  }
  return utils::outcome::success();
}

} // namespace tallowmere::db
