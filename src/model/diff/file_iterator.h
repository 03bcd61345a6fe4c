#pragma once

/// What to fetch from a peer: the next peer file to synchronise, and within it the blocks this
/// device still lacks. The iterators read the model as it is when asked.
///
/// Model types kept with the diffs that drive them; one thread only, like the model.

#include "model/cluster.h"
#include "model/file_block.h"
#include "model/file_info.h"
#include "model/diff/internal/pointer_set.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tallowmere::model {

/// The blocks of one peer file that are neither present locally nor locked, in order.
class blocks_iterator_t : public boost::intrusive_ref_counter<blocks_iterator_t, boost::thread_unsafe_counter> {
public:
  explicit blocks_iterator_t(const file_info_ptr_t& peer_file);

  /// False once every block is passed or the file became unreachable.
  explicit operator bool() const noexcept { return static_cast<bool>(file_); }
  /// The block at the current position; with `advance` the iterator then moves past it.
  /// Only while the iterator still has its file.
  file_block_t next(bool advance);

private:
  void prepare() noexcept;

  std::uint32_t index_ = 0;
  file_info_ptr_t file_;
};

using blocks_iterator_ptr_t = boost::intrusive_ptr<blocks_iterator_t>;

/// Peer files to look at again, by folder id: some names, in the order they were touched (the
/// order of a peer's index, which a pass keeps), and perhaps the whole folder after them.
struct touched_folder_t {
  bool whole = false;
  std::unordered_set<std::string> names;
  std::vector<std::string> order; ///< may hold names since removed, or twice
  void add(std::string_view name);
  void remove(std::string_view name) { names.erase(std::string(name)); }
};
using touched_files_t = std::unordered_map<std::string, touched_folder_t>;

/// The peer's files to synchronise: partly present ones first, then updated, then missing.
class file_iterator_t : public boost::intrusive_ref_counter<file_iterator_t, boost::thread_unsafe_counter> {
public:
  /// Scans every folder shared with the peer whose index has been received in full.
  file_iterator_t(cluster_t& cluster, const device_ptr_t& peer);
  /// Scans only the touched files, and takes them out of `touched`. A folder whose index from
  /// the peer is still arriving stays there, as a whole: it is scanned once its index is complete.
  file_iterator_t(cluster_t& cluster, const device_ptr_t& peer, touched_files_t& touched);

  explicit operator bool() const noexcept { return static_cast<bool>(current_.file); }
  /// The peer's present version of the next file, or null when its index no longer holds it
  /// (the iteration may still go on).
  file_info_ptr_t next();
  /// Queues a peer file that arrived after the scan by the scan's rules, so a file brought by
  /// an index update needs no new scan of every peer file.
  void append(const file_info_ptr_t& peer_file);

private:
  // The folder info is held with the file: a file outlives a folder info that a new index
  // replaced only through the iterator, and must still be able to look itself up.
  struct item_t {
    file_info_ptr_t file;
    folder_info_ptr_t info;
  };
  // Files once queued; each is held so that its address cannot be reused by another file.
  struct seen_t {
    diff::internal::pointer_set_t addresses;
    std::vector<file_info_ptr_t> held;
    bool insert(const file_info_ptr_t& file);
  };

  void append(const file_info_ptr_t& peer_file, const folder_info_t& local_info);
  void push(std::deque<item_t>& queue, seen_t& seen, const file_info_ptr_t& file);
  void advance();

  cluster_t* cluster_;
  device_ptr_t peer_;
  item_t current_;
  std::deque<item_t> missing_, partial_, updated_;
  seen_t missing_seen_, partial_seen_, updated_seen_;
};

using file_iterator_ptr_t = boost::intrusive_ptr<file_iterator_t>;

} // namespace tallowmere::model
