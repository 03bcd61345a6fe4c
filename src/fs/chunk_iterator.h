#pragma once

/// The two block readers through which the scan has files hashed:
/// - `new_chunk_iterator_t` cuts a new or changed file into blocks and collects the digest and
///   weak hash of each, from which the file's block list is committed;
/// - `chunk_iterator_t` re-checks the temporary of an interrupted download against the hashes
///   of the peer's file it is copied from, to find how much of the download is already good.
///
/// Each is the payload of a message that the scan actor sends to itself; that message is the
/// `custom` of every digest request made for it, so replies find their iterator again. Replies
/// may come in any order: both match them by block index. Both hold the scan task, which keeps
/// the scan alive while blocks are hashed.
///
/// Thread: the fs thread only (the scan actor's handlers); the requests that carry an
/// iterator's message to other threads change only the message's atomic count, and read
/// through the new file's shared source, which any thread may read and release. The iterators
/// read and never write. Sizes and offsets are 64-bit: files beyond 4 GiB read like any other.

#include "fs/file.h"
#include "fs/scan_task.h"
#include "hasher/read_source.h"
#include "model/fwd.h"
#include "model/version.h"
#include "proto/bep.pb.h"
#include "utils/outcome.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::fs {

/// One block read for hashing. Empty `data`: nothing to hash (a re-check met an all-zero block).
struct chunk_t {
  std::string data;
  std::uint32_t index = 0;
};

/// Re-checks the temporary of a download block by block against its source's hashes.
class chunk_iterator_t {
public:
  /// `source` is the peer's file the local `file` is copied from; its block list, block size
  /// and size are the reference. `backend` is the temporary, opened for reading.
  chunk_iterator_t(scan_task_ptr_t task, model::file_info_ptr_t file, model::file_info_ptr_t source,
                   file_ptr_t backend);

  [[nodiscard]] bool has_more_chunks() const noexcept;
  /// The next block, read into `buffer`'s memory (a buffer handed back from an earlier block
  /// is not cleared or allocated again). A read error stops reading. An all-zero block stops
  /// reading too, and it and every later block count as absent (a temporary has its full size
  /// from the start, so blocks not yet downloaded read as zeros).
  [[nodiscard]] utils::outcome::result<chunk_t> read(std::string buffer = {});
  /// For every reply, before anything else.
  void ack_hashing() noexcept;
  /// Whether the block's digest is its source block's hash (32 bytes); false marks the
  /// iterator invalid.
  bool ack_block(std::string_view digest, std::uint64_t index);

  [[nodiscard]] const scan_task_ptr_t& get_task() const noexcept { return task_; }
  [[nodiscard]] const model::file_info_ptr_t& get_file() const noexcept { return file_; }
  [[nodiscard]] const model::file_info_ptr_t& get_source() const noexcept { return source_; }
  [[nodiscard]] const file_ptr_t& get_backend() const noexcept { return backend_; }
  [[nodiscard]] const boost::filesystem::path& get_path() const noexcept { return backend_->get_path(); }
  /// Last index of the unbroken run of good blocks from block 0; -1 while there is none.
  [[nodiscard]] std::int64_t get_last_good() const noexcept { return last_good_; }
  /// Digest requests in flight.
  [[nodiscard]] std::uint32_t get_queued() const noexcept { return queued_; }
  /// Blocks still to be accounted for; 0 (without `is_invalid`) means blocks 0 to
  /// `get_last_good` are known to be in the temporary. Never reaches 0 after a read error.
  [[nodiscard]] std::uint32_t get_unhashed() const noexcept { return unhashed_; }
  [[nodiscard]] const std::set<std::uint64_t>& get_out_of_order() const noexcept { return out_of_order_; }
  [[nodiscard]] bool is_stopped() const noexcept { return stopped_; }
  [[nodiscard]] bool is_invalid() const noexcept { return invalid_; }

private:
  [[nodiscard]] std::uint64_t block_count() const noexcept;

  scan_task_ptr_t task_;
  model::file_info_ptr_t file_;
  model::file_info_ptr_t source_;
  file_ptr_t backend_;
  std::uint64_t next_index_ = 0;
  std::int64_t last_good_ = -1;
  std::uint32_t queued_ = 0;
  std::uint32_t unhashed_ = 0;
  std::set<std::uint64_t> out_of_order_; ///< good blocks above a gap
  bool stopped_ = false;
  bool invalid_ = false;
};

/// Cuts a new or changed file into blocks and collects their hashes. Blocks are read here
/// (`read`), or, with a shared source, only placed here (`next_block`) and read by the hashing
/// threads; a failed read there comes back through `fail`.
class new_chunk_iterator_t {
public:
  struct block_result_t {
    std::string digest;
    std::uint32_t weak = 0;
    std::uint32_t length = 0;
  };
  /// Where the next block lies, for a reader elsewhere; for a run, where its first block
  /// lies, `size` the size of each block but the last, which is `last_size`.
  struct block_place_t {
    std::uint32_t index = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t count = 1;
    std::uint32_t last_size = 0;
  };

  /// `backend` is the file opened for reading, null when the record is not a regular file
  /// (then nothing is read and the iterator is complete at once). `source`, when set, reads
  /// the same file on other threads. `basis`: the version of the model's record that the file
  /// was found to differ from; none for an entry the model had no record of.
  new_chunk_iterator_t(scan_task_ptr_t task, proto::FileInfo metadata, file_ptr_t backend,
                       hasher::read_source_ptr_t source = {}, std::optional<model::version_t> basis = {});

  [[nodiscard]] bool has_more_chunks() const noexcept { return unread_bytes_ > 0 && !invalid_; }
  /// The next block, read into `buffer`'s memory; an error marks the iterator invalid (a file
  /// that shrank gives a short read).
  [[nodiscard]] utils::outcome::result<chunk_t> read(std::string buffer = {});
  /// The next block without reading it: counted as read and in flight.
  [[nodiscard]] block_place_t next_block();
  /// The next blocks in a row, at most `most` (at least one), each placed as by `next_block`;
  /// each is then acknowledged or failed on its own.
  [[nodiscard]] block_place_t next_run(std::uint32_t most);
  /// Records the reply of one block.
  void ack(std::uint32_t index, std::string digest, std::uint32_t weak, std::uint32_t length);
  /// A block placed by `next_block` could not be read: the iterator is invalid, the block no
  /// longer in flight.
  void fail(std::uint32_t index) noexcept;
  [[nodiscard]] bool is_complete() const noexcept {
    return unread_blocks_ == 0 && unread_bytes_ == 0 && in_flight_.empty() && !invalid_;
  }

  [[nodiscard]] const scan_task_ptr_t& get_task() const noexcept { return task_; }
  [[nodiscard]] const proto::FileInfo& get_metadata() const noexcept { return metadata_; }
  [[nodiscard]] proto::FileInfo& get_metadata() noexcept { return metadata_; }
  [[nodiscard]] const file_ptr_t& get_backend() const noexcept { return backend_; }
  [[nodiscard]] const hasher::read_source_ptr_t& get_source() const noexcept { return source_; }
  /// The opened file's path; the record's name when nothing was opened.
  [[nodiscard]] boost::filesystem::path get_path() const;
  [[nodiscard]] std::uint32_t get_block_size() const noexcept { return block_size_; }
  [[nodiscard]] std::uint32_t get_unread_blocks() const noexcept { return unread_blocks_; }
  [[nodiscard]] const std::set<std::uint32_t>& get_in_flight() const noexcept { return in_flight_; }
  [[nodiscard]] const std::vector<block_result_t>& get_results() const noexcept { return results_; }
  [[nodiscard]] bool is_invalid() const noexcept { return invalid_; }
  [[nodiscard]] const std::optional<model::version_t>& get_basis() const noexcept { return basis_; }

private:
  scan_task_ptr_t task_;
  proto::FileInfo metadata_;
  std::optional<model::version_t> basis_;
  file_ptr_t backend_;
  hasher::read_source_ptr_t source_;
  std::uint32_t unread_blocks_ = 0;
  std::uint32_t block_size_ = 0;
  std::uint64_t unread_bytes_ = 0;
  std::uint32_t next_index_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  std::set<std::uint32_t> in_flight_;
  std::vector<block_result_t> results_;
  bool invalid_ = false;
};

} // namespace tallowmere::fs
