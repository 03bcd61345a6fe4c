#pragma once

// Syncs many descriptors to disk at once. On a disk whose every sync is a round trip of its own
// (a virtual disk, an ext4 without a journal), syncing small files one after another costs a
// wait each; several syncs in flight share those waits.
//
// The caller owns the descriptors and must not use them until the call returns; the threads
// touch nothing else. Called on the fs thread, which waits for every sync.

#include <cstddef>
#include <span>
#include <vector>

namespace tallowmere::fs::internal {

/// Threads that run syncs besides the caller's own.
inline constexpr std::size_t sync_helpers = 7;

/// fsync of each descriptor, on the caller's thread and up to `helpers` short-lived threads:
/// 0 or the errno of each, in the order given. A thread that cannot be started leaves its share
/// to the others.
[[nodiscard]] std::vector<int> sync_all(std::span<const int> fds, std::size_t helpers = sync_helpers);

} // namespace tallowmere::fs::internal
