#pragma once

/// The scan actor brings the cluster model in line with the local disk. On request
/// (`fs::payload::scan_folder_t` at "fs::scanner") it scans one folder at a time, later requests
/// waiting in order: it drives a scan task one step per message, turns each step into diffs for
/// the network coordinator, hashes new and changed files through the hasher proxy, re-checks the
/// temporaries of interrupted downloads against the blocks they should hold, and reports file
/// errors as `model::payload::io_error_t`. It ends with `fs::payload::scan_completed_t` at the
/// coordinator's address.
///
/// Thread: the fs thread, one message at a time; the replica it reads changes only between its
/// messages, and it never changes it: every change goes out as a diff. Several files may be
/// hashed at once, with at most `requested_hashes_limit` digest requests in flight in all, each
/// holding one block in memory: the scan steps on to the next file once every block of the last
/// one has been requested and the limit has room, so small files do not each wait for a round
/// trip to the hashers. A file is committed once all its blocks are in, whatever the order of
/// the replies; the scan waits for every file being hashed before it re-checks a temporary and
/// before it completes. The blocks of a new or changed file are read by the hashing threads,
/// through a read-only descriptor they share: one reader here would cap them. A long file goes
/// out in runs of blocks, one request each (at most `run_bytes`, shorter toward its end), so
/// that the hashers have work queued while their answers cross the threads. A file that
/// changed under them is reported as a read here would be.
/// What a scan finds (new, changed, removed and unchanged files) goes out in batches: one
/// aggregate diff of at most `batch_limit` files, sent at the latest `batch_age` after its
/// first file, at once when its files hold `batch_bytes` (a peer waits for nothing that it could
/// be fetching: the commit is cheap beside the transfer), and always before the scan completes and before any other diff of ours, so the
/// store commits once per batch and a crash loses at most one batch, which the next scan finds
/// again.
/// Its handlers are in place before "fs::scanner" is registered; a request that comes before
/// the actor has started (it waits for the hasher proxy's start) is queued, not lost.
///
/// Refusals: nothing is committed without a block list that covers the whole file: a read error
/// drops the file, and with no hashing capacity (a limit of 0: no hashing threads) a non-empty
/// file is reported with "service not available" instead. A digest that fails or times out ends
/// the actor, and with it the fs side (it asks its supervisor to shut down when it ends).

#include "config/main.h"
#include "fs/chunk_iterator.h"
#include "fs/messages.h"
#include "fs/scan_task.h"
#include "hasher/messages.h"
#include "model/diff/aggregate.h"
#include "model/diff/base_diff.h"
#include "model/diff/block_diff.h"
#include "model/messages.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tallowmere::fs {

struct scan_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  config::fs_config_t fs_config;
  model::cluster_ptr_t cluster; ///< the fs thread's replica
  std::uint32_t requested_hashes_limit = 0;
};

template <typename Actor> class scan_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& fs_config(const config::fs_config_t& value) && noexcept {
    this->config.fs_config = value;
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
  builder_t&& requested_hashes_limit(std::uint32_t value) && noexcept {
    this->config.requested_hashes_limit = value;
    return std::move(this->self());
  }

  bool validate() noexcept override { return parent_t::validate() && this->config.cluster; }
};

class scan_actor_t : public trellis::actor_base_t {
public:
  using config_t = scan_actor_config_t;
  template <typename Actor> using config_builder_t = scan_actor_config_builder_t<Actor>;

  explicit scan_actor_t(config_t& config);

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_start() noexcept override;
  void shutdown_finish() noexcept override;

  [[nodiscard]] std::uint32_t get_requested_hashes_limit() const noexcept { return requested_hashes_limit_; }

  /// Files per batch of scan results, and how long the first of them may wait.
  static constexpr std::size_t batch_limit = 256;
  static constexpr std::chrono::milliseconds batch_age{200};
  static constexpr std::uint64_t batch_bytes = std::uint64_t{64} << 20;
  /// The most bytes one digest request names: no request waits longer for its answer than
  /// one of the largest blocks (16 MiB) does.
  static constexpr std::uint64_t run_bytes = std::uint64_t{16} << 20;

private:
  using rehash_message_t = trellis::message_t<chunk_iterator_t>;
  using hash_message_t = trellis::message_t<new_chunk_iterator_t>;
  using io_errors_t = std::vector<model::payload::io_error_t::item_t>;
  struct step_visitor_t;

  // -- handlers ----------------------------------------------------------
  void on_scan_request(message::scan_folder_t& message) noexcept;
  void on_scan(message::scan_progress_t& message) noexcept;
  void on_rehash(rehash_message_t& message) noexcept;
  void on_hash(hasher::message::digest_response_t& response) noexcept;
  void on_hash_anew(hash_message_t& message) noexcept;
  void on_hash_new(hasher::message::digest_response_t& response) noexcept;

  void initiate_scan(const std::string& folder_id) noexcept;
  /// Acts on one step of the scan; one that must wait for the files being hashed is held.
  void act_on(const scan_task_ptr_t& task, scan_result_t& result) noexcept;
  /// The scan waits, for room in the limit or for the files being hashed.
  void park(const scan_task_ptr_t& task) noexcept { parked_ = task; }
  /// Lets a parked scan go on when what it waits for has come.
  void resume_scan() noexcept;
  void process_queue() noexcept;
  /// Sends the file's hashing iterator to ourselves; the errors of opening it otherwise. `basis`:
  /// the version of the record the file differs from, none for a file new to the model.
  [[nodiscard]] io_errors_t initiate_hash(const scan_task_ptr_t& task, const boost::filesystem::path& path,
                                          proto::FileInfo record, std::optional<model::version_t> basis) noexcept;
  /// Reads and sends blocks while the iterator has more and the limit allows.
  template <typename Message> void hash_next(Message& message, const trellis::address_ptr_t& reply_to) noexcept;
  /// Counts the reply in; the iterator's message it leads back to, null for a foreign `custom`.
  template <typename Message> Message* iterator_message(hasher::message::digest_response_t& response) noexcept;
  void commit_new_file(new_chunk_iterator_t& iterator) noexcept;
  void commit_removal(const model::file_info_t& file) noexcept;
  void send_scan_progress(const scan_task_ptr_t& task) noexcept;
  /// Sends the batch first: diffs reach the coordinator in the order they were made.
  void send_model_update(model::diff::cluster_diff_ptr_t diff) noexcept;
  /// A scan result for the batch, of a file with `bytes` of new data; sends it when full or old.
  void batch(model::diff::cluster_diff_ptr_t diff, std::uint64_t bytes = 0) noexcept;
  /// Sends the batch when its first result has waited `batch_age`.
  void flush_if_old() noexcept;
  void flush_batch() noexcept;
  void send_block_update(model::diff::block_diff_ptr_t diff) noexcept;
  void send_io_errors(io_errors_t errors) noexcept;
  /// Blocks in the next run of the file.
  [[nodiscard]] std::uint32_t run_length(const new_chunk_iterator_t& iterator) const noexcept;
  /// A block buffer to read into: one a digest brought back, else a new one.
  [[nodiscard]] std::string take_buffer() noexcept;
  /// Keeps the block buffer of a successful digest for the next read.
  void give_back(std::string& buffer) noexcept;
  [[nodiscard]] bool stopping() const noexcept { return get_state() > trellis::state_t::operational; }

  utils::logger_t log_;
  model::cluster_ptr_t cluster_;
  config::fs_config_t fs_config_;
  std::uint32_t requested_hashes_limit_;
  std::uint32_t requested_hashes_ = 0;
  /// New and changed files whose digests are still coming.
  std::uint32_t files_hashing_ = 0;
  /// The one file with blocks not yet requested; the scan does not pass it.
  const void* unsent_ = nullptr;
  scan_task_ptr_t parked_;
  /// A step that waits for every file being hashed: a temporary to re-check or the scan's end.
  std::optional<scan_result_t> held_;
  bool busy_ = false;
  std::deque<trellis::message_ptr_of_t<payload::scan_folder_t>> queue_;
  /// Block buffers back from the hashers, at most one per request in flight.
  std::vector<std::string> spare_buffers_;
  model::diff::aggregate_t::diffs_t batch_;
  std::chrono::steady_clock::time_point batch_started_;
  std::uint64_t batch_bytes_ = 0;
  trellis::address_ptr_t new_files_address_; ///< replies for new and changed files
  trellis::address_ptr_t hasher_proxy_;
  trellis::address_ptr_t coordinator_;
};

} // namespace tallowmere::fs
