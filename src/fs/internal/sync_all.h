#pragma once

// Syncs many descriptors to disk at once. On a disk whose every sync is a round trip of its own
// (a virtual disk, an ext4 without a journal), syncing small files one after another costs a
// wait each; several syncs in flight share those waits.
//
// The caller owns the descriptors and must not use them until the call returns; the threads
// touch nothing else. Called on the fs thread, which waits for every sync.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tallowmere::fs::internal {

/// Threads that run syncs besides the caller's own.
inline constexpr std::size_t sync_helpers = 7;

/// How one descriptor reaches the disk: 0 or an errno. Empty means fsync(2). Called on several
/// threads at once.
using sync_fn_t = std::function<int(int fd)>;

/// fsync(2) of `fd`: 0 or its errno (EIO when the call set none).
int sync_one(int fd) noexcept;

/// Starts the write-out of the dirty pages of `size` bytes at `offset` of `fd` and returns
/// without waiting for it: 0 (also for nothing to write) or the errno. Only a hint, so that a
/// later sync finds little left to write; that sync stays what makes the data durable and what
/// reports a failed write.
int start_writeback(int fd, std::uint64_t offset, std::uint64_t size) noexcept;

/// fsync of each descriptor, on the caller's thread and up to `helpers` short-lived threads:
/// 0 or the errno of each, in the order given. A thread that cannot be started leaves its share
/// to the others.
[[nodiscard]] std::vector<int> sync_all(std::span<const int> fds, std::size_t helpers = sync_helpers,
                                        const sync_fn_t& sync = {});

} // namespace tallowmere::fs::internal
