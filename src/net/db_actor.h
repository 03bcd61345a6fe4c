#pragma once

/// The store's only owner, "net::db": the first child of the network coordinator, on the
/// network thread. It opens the LMDB environment in `db_dir`, brings the store to the current
/// schema version, answers the coordinator's load request with one load diff of every stored
/// record, and from then on saves every model update the coordinator has applied.
///
/// Saving:
/// - the visit stays on the network thread (it reads the cluster) and turns each model update
///   into an owned list of writes; the store's writing thread (`db::writer_t`) owns the one
///   read-write transaction and applies the lists in order, so a commit's disk flush never
///   holds up the network thread;
/// - clone-file and finish-file acknowledgements are batched up to `uncommitted_threshold`,
///   every other saved change and the shutdown commit at once; a model update (an aggregate
///   included) is saved whole, in one transaction, or not at all; "at once" is a group
///   commit: the commit is asked for once the updates already queued behind the forcing one
///   are listed too, and the writer lets lists already waiting for it share the commit (a
///   failed save loses them with the batch), so a burst of peer index updates or scan
///   batches costs one durable write, not one each;
/// - a save that fails (on either thread) aborts the pending transaction (its batched changes
///   are lost, as in a crash) and shuts the actor down with the error; nothing half-saved is
///   ever committed, and nothing more is listed;
/// - what is listed but not yet committed by the writer is lost when the process is killed,
///   as a pending batch is;
/// - nothing is written once the cluster is tainted;
/// - a block record goes only when its hash has left the cluster's block map, and every block
///   a saved file names is stored with it, so the store always loads.
///
/// The load's read transaction travels inside the load diff and may end on another thread
/// after this actor has shut down: the environment is shared with it and closes when the last
/// of them lets go.
///
/// Refuses: a store of a later schema version (left untouched), a store another process has
/// open.

#include "config/main.h"
#include "db/environment.h"
#include "db/transaction.h"
#include "db/writer.h"
#include "model/cluster.h"
#include "model/diff/cluster_visitor.h"
#include "model/messages.h"
#include "net/messages.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tallowmere::net {

struct db_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  std::string db_dir; ///< UTF-8 path of the store's directory
  config::db_config_t db_config;
  model::cluster_ptr_t cluster; ///< the coordinator's
  /// Runs on the writing thread before each commit of the store; tests count commits or hold
  /// the writer there.
  std::function<void()> before_commit;
};

template <typename Actor> class db_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& db_dir(std::string value) && noexcept {
    this->config.db_dir = std::move(value);
    return std::move(this->self());
  }
  builder_t&& db_config(const config::db_config_t& value) && noexcept {
    this->config.db_config = value;
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
  builder_t&& before_commit(std::function<void()> value) && noexcept {
    this->config.before_commit = std::move(value);
    return std::move(this->self());
  }
};

class db_actor_t : public trellis::actor_base_t, private model::diff::cluster_visitor_t {
public:
  using config_t = db_actor_config_t;
  template <typename Actor> using config_builder_t = db_actor_config_builder_t<Actor>;

  /// Throws std::runtime_error (with LMDB's text) when the environment cannot be created.
  explicit db_actor_t(config_t& config);
  ~db_actor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_finish() noexcept override;

  /// Test hook: blocks until the writer has applied (and committed, where asked) every list
  /// made so far, and any failure of it is queued to this actor; true when there was anything
  /// to wait for. Called on the actor's thread.
  bool wait_written() noexcept;

private:
  using result_t = utils::outcome::result<void>;
  using model_update_t = trellis::message_t<model::payload::model_update_t>;
  struct commit_t {};
  struct write_failed_t {
    boost::system::error_code ec;
  };

  // -- handlers ----------------------------------------------------------
  void on_commit(trellis::message_t<commit_t>& message) noexcept;
  void on_write_failed(trellis::message_t<write_failed_t>& message) noexcept;
  void on_cluster_load(message::load_cluster_request_t& request) noexcept;
  void on_model_update(model_update_t& message) noexcept;

  // -- saving, one operation per saved kind of diff ------------------------
  result_t operator()(const model::diff::modify::create_folder_t& diff, void*) override;
  result_t operator()(const model::diff::modify::share_folder_t& diff, void*) override;
  result_t operator()(const model::diff::modify::update_peer_t& diff, void*) override;
  result_t operator()(const model::diff::modify::clone_file_t& diff, void*) override;
  result_t operator()(const model::diff::modify::finish_file_ack_t& diff, void*) override;
  result_t operator()(const model::diff::modify::refuse_file_t& diff, void*) override;
  result_t operator()(const model::diff::modify::local_update_t& diff, void*) override;
  result_t operator()(const model::diff::peer::cluster_update_t& diff, void*) override;
  result_t operator()(const model::diff::peer::cluster_remove_t& diff, void*) override;
  result_t operator()(const model::diff::peer::update_folder_t& diff, void*) override;

  // -- store ---------------------------------------------------------------
  /// Opens and migrates; false (the actor shutting down) on failure.
  bool open() noexcept;
  /// The writer, started when there is none.
  db::writer_t& writer() noexcept;
  /// Hands the update's writes to the writer, asking for a commit or not.
  void submit(bool commit) noexcept;
  /// Asks for a commit of what is pending; logs it.
  void commit() noexcept;
  /// Ends the current update's save: counted (batched) or forced.
  /// `awaited`: a forced change of our own, durable before the network thread goes on.
  void note_change(bool force, bool awaited = true) noexcept;
  void put(std::string_view key, std::string value);
  /// The records of every block the file names that the store lacks.
  void put_blocks(const model::file_info_t& file);
  /// Deletes the stored block unless the cluster still holds its hash.
  void drop_block(std::string_view hash);
  void erase(std::string_view key, bool strict = true);
  /// Deletes the stored offers of the folder by the peer (32-byte digest) that the cluster
  /// no longer lists.
  void drop_taken_offers(std::string_view peer, std::string_view folder_id);
  /// A save failed: nothing more is saved, the actor shuts down with the error.
  void fail(const std::error_code& ec) noexcept;

  trellis::address_ptr_t coordinator_;
  utils::logger_t log_;
  std::shared_ptr<db::environment_t> env_;
  std::string db_dir_;
  config::db_config_t db_config_;
  model::cluster_ptr_t cluster_;
  std::function<void()> before_commit_;
  std::unique_ptr<db::writer_t> writer_;
  db::write_list_t list_; ///< the writes of the update being saved
  bool pending_ = false;  ///< writes handed over since the last commit asked for
  std::uint32_t uncommitted_ = 0;
  bool changed_ = false; ///< the update being saved wrote something
  bool forced_ = false;  ///< ... of a kind that commits at once
  bool stopped_ = false; ///< a save failed: nothing more is saved
  bool commit_queued_ = false; ///< a forced commit waits behind the updates queued before it
  bool await_commit_ = false;  ///< the queued commit holds a change of our own
};

} // namespace tallowmere::net
