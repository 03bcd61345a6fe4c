#pragma once

/// A long list of records decoded on a few threads and applied on the calling one.
///
/// The list is cut into chunks. Worker threads decode chunks ahead of their turn, each into a
/// slot of its own, touching only what nothing changes meanwhile; the calling thread applies the
/// chunks one after the other in list order, so every change of shared structures stays on one
/// thread and comes in the order a single thread would make it. At most `window` chunks are
/// decoded ahead of the one being applied, so the slots' memory does not grow with the list.
/// While the chunk due next is not decoded, the calling thread decodes the next chunk nobody
/// has taken itself: with no workers (or none scheduled) the run is a plain single-threaded one.

#include <cstddef>
#include <functional>

namespace tallowmere::model::diff::load {

/// Threads besides the calling one for the daemon's loads: a few, where the machine has the cores.
[[nodiscard]] std::size_t default_workers() noexcept;

/// How a list is spread over threads.
struct spread_t {
  std::size_t workers = default_workers(); ///< threads besides the calling one
  std::size_t chunk = 0;                   ///< records per chunk; 0: the list's own choice
};

/// Calls `decode(chunk, slot)` for each chunk on some thread, and `apply(chunk, slot)` for each
/// chunk in order on this thread after its decode; `slot` is `chunk % window`, so the caller
/// keeps `window` slots. `apply` returns false to stop: chunks after it are not applied. An
/// exception of a decode is thrown here in its chunk's turn; every worker has ended by the time
/// this returns or throws. A worker that cannot be started leaves its share to the others.
void run_chunks(std::size_t chunks, std::size_t workers, std::size_t window,
                const std::function<void(std::size_t chunk, std::size_t slot)>& decode,
                const std::function<bool(std::size_t chunk, std::size_t slot)>& apply);

} // namespace tallowmere::model::diff::load
