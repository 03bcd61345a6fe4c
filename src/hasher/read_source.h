#pragma once

/// A file opened for reading that the hashing threads share while its blocks are hashed: each
/// read names its offset (pread), so no position is shared and any number of threads read at
/// once. The descriptor is its own (a duplicate), closed when the last reference goes, on
/// whichever thread that is. It reads and never writes.

#include "utils/outcome.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace tallowmere::hasher {

class read_source_t;
using read_source_ptr_t = boost::intrusive_ptr<read_source_t>;

class read_source_t : public boost::intrusive_ref_counter<read_source_t, boost::thread_safe_counter> {
public:
  /// A source reading through a duplicate of `fd`, which stays the caller's.
  [[nodiscard]] static utils::outcome::result<read_source_ptr_t> duplicate(int fd);

  read_source_t(const read_source_t&) = delete;
  read_source_t& operator=(const read_source_t&) = delete;
  ~read_source_t();

  /// Exactly `into.size()` bytes at `offset`; fewer (the file ended) is the system error 2,
  /// as for the fs thread's own reads.
  [[nodiscard]] utils::outcome::result<void> read(std::uint64_t offset, std::span<char> into) const noexcept;
  /// The same into `buffer`, resized to `size`: memory it already has is reused, not cleared.
  [[nodiscard]] utils::outcome::result<void> read(std::uint64_t offset, std::size_t size, std::string& buffer) const;

private:
  explicit read_source_t(int fd) noexcept : fd_{fd} {}
  int fd_;
};

} // namespace tallowmere::hasher
