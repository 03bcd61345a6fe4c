#pragma once

/// The only actor that writes synchronised files. After the fs supervisor has applied a diff to
/// the fs thread's replica, the file actor visits it and makes the disk match: a clone-file diff
/// removes a deleted file or makes a directory, a link, an empty file or a sized temporary; an
/// append-block or clone-block diff writes one block into the temporary; a finish-file diff moves
/// the temporary to its final name with the model's modification time and is answered with a
/// finish-file acknowledgement, unless the local file was pointed at another version than the one
/// the finish was decided for or the peer has replaced that version. Finished downloads are held
/// until the messages already queued are handled (at most `finishing_limit` of them), then
/// synced as one burst by the actor's sync threads while the actor goes on with other messages;
/// they are moved and acknowledged one by one, in the order they finished, across bursts.
/// Anything that touches such a path, and the actor's shutdown, first waits for them to be done.
/// Downloads stay open between blocks in a most-recently-used cache of `mru_size` files; a
/// clone that finds every slot taken makes its temporary without keeping it open, so it pushes
/// out no download being written. The actor also answers the
/// controllers' block reads from complete local files, never from a download's temporary.///
/// Thread: the fs thread; it reads the replica it shares with the fs supervisor and never
/// changes it. Registered as "fs::actor"; linked to "net::coordinator", whose model and block
/// updates it visits and to which it sends its acknowledgements.
///
/// Refused, without stopping the actor (a block transaction of a refused file counts an error,
/// so nothing unwritten is acknowledged; a refused clone or finish is answered with
/// `model::diff::modify::refuse_file_t` naming the peer's version, which for a clone without
/// blocks also takes back the local record it made): a name that fails the model's check or ends in the
/// temporary suffix, any path through a symbolic link below the folder root, and a record whose
/// name a local entry of another kind holds (a link or file over a directory, a link or
/// directory over a file), which is kept as it is. Only files the model knows are removed from
/// a deleted directory tree. A block read with a negative offset or size, or a size above the
/// file's block size, is answered with `error_code_t::invalid_block_request`, one beyond the
/// file's end with the system error 2, before anything is allocated. A block copied from a local
/// file is written only if its bytes still hash to the block: else nothing is written and the
/// transaction counts an error (`error_code_t::clone_mismatch` is logged), the actor goes on. A write, copy, creation or close that fails on disk stops the
/// actor with that error; its spawner makes a new one, which starts with an empty cache.
///
/// Given the fs supervisor's ledger, the actor takes back the error the supervisor counted on
/// each block transaction it visits, and first visits the clone-file and finish-file updates
/// that no file actor saw (while none ran), skipping a finish whose file changed meanwhile.

#include "fs/file.h"
#include "fs/internal/sync_pool.h"
#include "fs/messages.h"
#include "model/diff/block_visitor.h"
#include "model/diff/cluster_visitor.h"
#include "model/messages.h"
#include "model/mru_list.h"
#include "model/version.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::model::diff::modify {
struct block_transaction_t;
}

namespace tallowmere::fs {

namespace internal {
class dir_cache_t;
struct parent_t;
class visit_ledger_t;
struct kept_update_t;
} // namespace internal

struct file_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  model::cluster_ptr_t cluster;
  std::uint32_t mru_size = 128;
  /// The fs supervisor's record of the updates no file actor has seen; it outlives the actor.
  internal::visit_ledger_t* ledger = nullptr;
  /// How a finished download reaches the disk: 0 or an errno; empty means fsync(2). Tests stand
  /// a failing or stalling disk in here. Called on the sync threads.
  std::function<int(int fd)> sync;
};

template <typename Actor> class file_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
  builder_t&& mru_size(std::uint32_t value) && noexcept {
    this->config.mru_size = value;
    return std::move(this->self());
  }
  builder_t&& ledger(internal::visit_ledger_t* value) && noexcept {
    this->config.ledger = value;
    return std::move(this->self());
  }
  builder_t&& sync(std::function<int(int fd)> value) && noexcept {
    this->config.sync = std::move(value);
    return std::move(this->self());
  }
  bool validate() noexcept override { return this->config.cluster && parent_t::validate(); }
};

class file_actor_t final : public trellis::actor_base_t,
                           public model::diff::block_visitor_t,
                           public model::diff::cluster_visitor_t {
public:
  using config_t = file_actor_config_t;
  template <typename Actor> using config_builder_t = file_actor_config_builder_t<Actor>;
  using result_t = utils::outcome::result<void>;

  explicit file_actor_t(config_t& config);
  ~file_actor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_start() noexcept override;
  void shutdown_finish() noexcept override;

  // -- visits ------------------------------------------------------------
  result_t operator()(const model::diff::modify::clone_file_t& diff, void* custom) override;
  result_t operator()(const model::diff::modify::finish_file_t& diff, void* custom) override;
  result_t operator()(const model::diff::modify::append_block_t& diff, void* custom) override;
  result_t operator()(const model::diff::modify::clone_block_t& diff, void* custom) override;

private:
  using cache_t = model::mru_list_t<file_ptr_t>;

  // -- handlers ----------------------------------------------------------
  void on_model_update(trellis::message_t<model::payload::model_update_t>& message) noexcept;
  void on_block_update(trellis::message_t<model::payload::block_update_t>& message) noexcept;
  void on_block_request(message::block_request_t& message) noexcept;
  struct flush_t {};
  void on_flush(trellis::message_t<flush_t>& message) noexcept;
  /// Sent by a sync thread once a burst is done.
  struct synced_t {};
  void on_synced(trellis::message_t<synced_t>& message) noexcept;
  /// Visits the kept updates that passed every file actor by, before `current` (null at start).
  void catch_up(const trellis::message_base_t* current) noexcept;
  void visit(const model::diff::cluster_diff_t& diff) noexcept;
  utils::outcome::result<std::string> read_block(const proto::Request& request);

  using action_t = result_t (file_actor_t::*)(const model::file_info_ptr_t&);
  /// Runs an action on a local file whose name may reach the disk; a refusal of its name or of
  /// a path on the way is logged, stops nothing and is kept in `refusal`.
  result_t guarded(const model::file_info_ptr_t& file, std::string_view what, action_t action,
                   boost::system::error_code& refusal);
  /// Tells the coordinator, and so the peer's controller, that a version of a peer's record
  /// was refused.
  void refuse(std::string folder_id, std::string device_id, std::string file_name, model::version_t version,
              const boost::system::error_code& ec);

  // -- disk --------------------------------------------------------------
  /// The download handle of a model file, from the cache or newly opened (parents made), in
  /// `parent` when the caller has just opened the directory holding it.
  utils::outcome::result<file_ptr_t> open_file(const model::file_info_ptr_t& file,
                                               const internal::parent_t* parent = nullptr);
  /// What `open_file` makes of a model file's download on disk, with its checks, but closed.
  result_t prepare(const model::file_info_t& file, const internal::parent_t& parent);
  /// A reading handle of `path`, not cached: closed when the caller drops it.
  utils::outcome::result<file_ptr_t> open_file(const model::file_info_t& file, const boost::filesystem::path& path);
  /// Makes the disk match a local model file named by a clone-file diff.
  result_t reflect(const model::file_info_ptr_t& file);
  result_t remove_deleted(const model::file_info_t& file);
  result_t make_link(const model::file_info_t& file, const internal::parent_t& parent);
  result_t touch_empty(const model::file_info_t& file, const internal::parent_t& parent);
  /// Writes `data`, or copies the block `clone` names, into a block of `file`; anything short of
  /// the block on disk counts an error on the transaction.
  result_t write_block(const model::diff::modify::block_transaction_t& diff, const model::file_info_ptr_t& file,
                       const std::string* data, const model::diff::modify::clone_block_t* clone);
  result_t finish(const model::file_info_ptr_t& file);
  /// Hands the finished downloads held back so far to the sync threads as one burst, then puts
  /// in place those of the bursts done so far; the first failure other than a refusal is
  /// returned (it stops the actor).
  [[nodiscard]] boost::system::error_code flush_finishes() noexcept;
  /// Renames and acknowledges the downloads of the oldest bursts, in order: the first `waited`
  /// bursts once their syncs are back, then the next ones while theirs are done already. The
  /// first failure other than a refusal is returned, the others are still put in place.
  [[nodiscard]] boost::system::error_code put_in_place(std::size_t waited) noexcept;
  static constexpr std::size_t all_bursts = static_cast<std::size_t>(-1);
  /// Waits first for every finish held back or syncing when one of them is the named entry,
  /// lies under it or above it: whatever touches that path sees the disk as if the finish had
  /// been done at once.
  void settle(std::string_view folder_id, std::string_view name) noexcept;

  // -- model -------------------------------------------------------------
  model::file_info_ptr_t find_file(std::string_view folder_id, std::string_view device,
                                   std::string_view name) const noexcept;
  /// A refusal stops nothing: it is logged and its block transactions count an error.
  bool refused(const boost::system::error_code& ec, std::string_view what, std::string_view name) const;

  model::cluster_ptr_t cluster_;
  utils::logger_t log_;
  trellis::address_ptr_t coordinator_;
  /// Parent directories of recent names; before the handles, which use it until they go.
  std::unique_ptr<internal::dir_cache_t> dirs_;
  cache_t files_cache_;
  std::uint32_t mru_size_;
  internal::visit_ledger_t* ledger_;
  /// Finished downloads whose sync waits for the messages already queued: their syncs then wait
  /// on the disk side by side, which costs far less than one sync after another.
  struct finishing_t {
    std::string folder_id;
    std::string name;
    std::string path;
    std::int64_t size;
    file_ptr_t handle; ///< null when the file is in place already
    model::diff::cluster_diff_ptr_t ack;
    std::string source_device; ///< the peer whose version was written, empty for none
    model::version_t source_version;
  };
  static constexpr std::size_t finishing_limit = 64;
  /// Bursts syncing at once; one more waits for the oldest (a bound on open descriptors).
  static constexpr std::size_t bursts_limit = 4;
  /// Syncs waiting on the disk at once: a virtual disk answers many side by side about as fast
  /// as one.
  static constexpr std::size_t sync_threads = 32;
  std::vector<finishing_t> finishing_;
  struct burst_t {
    std::vector<finishing_t> files;
    internal::sync_pool_t::burst_ptr_t syncs;
  };
  /// Handed to the sync threads, oldest first; put in place from the front only.
  std::deque<burst_t> bursts_;
  std::function<int(int fd)> sync_;
  /// Started with the actor, stopped once the bursts are in place at shutdown.
  std::unique_ptr<internal::sync_pool_t> syncs_;
  bool flush_queued_ = false;
  /// The kept update being visited again, while it is.
  const internal::kept_update_t* replaying_ = nullptr;
};

} // namespace tallowmere::fs
