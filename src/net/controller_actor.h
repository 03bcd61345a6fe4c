#pragma once

/// The synchronisation side of one online peer: everything about the peer's session that
/// depends on the model.
///
/// Made by the cluster supervisor when a session reports its peer online; it ends when that
/// session ends (or ends the session when it fails itself). At its start it asks the session
/// to read on and sends this device's ClusterConfig; it sends it again whenever a folder is
/// newly shared with the peer. The peer's ClusterConfig, Index and IndexUpdate become diffs
/// through the model, which refuses any record that fails its checks before a diff exists;
/// such a refusal ends this controller and its session, never the daemon. One such diff is in
/// flight at a time: the next message is judged only once the previous diff has come back
/// from the coordinator (applied, or refused by it), so it is judged against a model that
/// holds the previous one. The session is paced to forward no further such message meanwhile;
/// what reaches the controller all the same waits in order, at most `held_max` of them, and
/// more end the controller with "too many messages in flight". Once the peer's
/// ClusterConfig has been applied, the folders whose view the peer must rebuild get an empty
/// Index and the local files the peer lacks go out in IndexUpdates, within `tx_buff_limit`
/// bytes queued in the session; so do the local files that change afterwards.
///
/// Pulling: the peer's files that this device lacks are cloned into local files, locked, and
/// their missing blocks taken one per pull step: a block held in another local file is copied,
/// any other is asked of the session, at most `blocks_max_requested` + 1 requests and about
/// `request_pool` bytes at a time. Every received block is checked by the hasher proxy; a good
/// one becomes a block write that waits for one of the cluster's write slots, a bad one (or a
/// peer's error answer, or the fs side's refusal of the record) makes the file unreachable from
/// this peer while other files go on. The acknowledgement that completes a file finishes it.
///
/// Serving: the peer's Requests are checked against the local file (shared folder, regular
/// file, offset and size within the file and its block size) before anything is read, at most
/// 3 x `blocks_max_requested` + 1 reads at the file actor; everything else is refused at once.
///
/// The controller changes the model only by sending diffs to the coordinator (with itself as
/// `custom`; block writes carry a token no other controller ever has), apart from in-memory
/// marks on file infos. Its shutdown waits for its session, its hash checks and the block
/// writes it started, so every write slot comes back; block writes still queued are dropped as
/// not written. At its end it unlocks the files it locked and clears every synchronizing mark
/// it set.
///
/// Links: the file actor that asks to be let go while a hash check or a block write is in
/// flight is held until none is (a checked block still becomes a write); the controller ends
/// meanwhile. Once the file actor or the hasher proxy has been let go, a block that comes is
/// dropped unchecked and no queued write is sent: either would wait for an answer that never
/// comes (the block is fetched again by a later session).
///
/// Thread: the network thread (a child of the cluster supervisor on the coordinator's strand);
/// it shares the network thread's cluster with the coordinator and reads it between diffs.
/// Nothing is sent to the session once it has reported its termination.

#include "model/cluster.h"
#include "model/device.h"
#include "model/diff/block_visitor.h"
#include "model/diff/cluster_visitor.h"
#include "model/diff/file_iterator.h"
#include "model/diff/modify/block_diffs.h"
#include "model/diff/updates_streamer.h"
#include "model/file_info.h"
#include "model/messages.h"
#include "fs/messages.h"
#include "hasher/messages.h"
#include "net/messages.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

namespace tallowmere::net {

struct controller_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  // The pull loop's bounds: its receive budget in bytes, the time-out of one block request and
  // the number of block requests in flight.
  std::int64_t request_pool = 0;
  model::cluster_ptr_t cluster;
  model::device_ptr_t peer;
  trellis::address_ptr_t peer_addr; ///< the peer's session
  trellis::duration_t request_timeout{};
  std::uint32_t blocks_max_requested = 0;
  std::uint32_t outgoing_buffer_max = 0; ///< bytes queued in the session that index updates respect
};

template <typename Actor> class controller_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& request_pool(std::int64_t value) && noexcept {
    this->config.request_pool = value;
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
  builder_t&& peer(model::device_ptr_t value) && noexcept {
    this->config.peer = std::move(value);
    return std::move(this->self());
  }
  builder_t&& peer_addr(trellis::address_ptr_t value) && noexcept {
    this->config.peer_addr = std::move(value);
    return std::move(this->self());
  }
  builder_t&& request_timeout(trellis::duration_t value) && noexcept {
    this->config.request_timeout = value;
    return std::move(this->self());
  }
  builder_t&& blocks_max_requested(std::uint32_t value) && noexcept {
    this->config.blocks_max_requested = value;
    return std::move(this->self());
  }
  builder_t&& outgoing_buffer_max(std::uint32_t value) && noexcept {
    this->config.outgoing_buffer_max = value;
    return std::move(this->self());
  }

  /// A controller without its cluster, its peer or the peer's session is not made.
  bool validate() noexcept override {
    auto& c = this->config;
    return parent_t::validate() && c.cluster && c.peer && c.peer_addr;
  }
};

class controller_actor_t : public trellis::actor_base_t,
                           public model::diff::cluster_visitor_t,
                           public model::diff::block_visitor_t {
public:
  using config_t = controller_actor_config_t;
  template <typename Actor> using config_builder_t = controller_actor_config_builder_t<Actor>;
  using files_t = std::unordered_set<model::file_info_ptr_t>;

  explicit controller_actor_t(config_t& config);
  ~controller_actor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_start() noexcept override;
  void shutdown_finish() noexcept override;

  // -- cluster visitor ---------------------------------------------------
  using model::diff::cluster_visitor_t::operator();
  utils::outcome::result<void> operator()(const model::diff::peer::cluster_update_t& diff, void* custom) override;
  utils::outcome::result<void> operator()(const model::diff::modify::finish_file_ack_t& diff, void* custom) override;
  utils::outcome::result<void> operator()(const model::diff::modify::share_folder_t& diff, void* custom) override;
  utils::outcome::result<void> operator()(const model::diff::modify::local_update_t& diff, void* custom) override;
  utils::outcome::result<void> operator()(const model::diff::modify::clone_file_t& diff, void* custom) override;
  utils::outcome::result<void> operator()(const model::diff::modify::lock_file_t& diff, void* custom) override;
  utils::outcome::result<void> operator()(const model::diff::modify::mark_reachable_t& diff, void* custom) override;
  /// The fs side refused a record of this peer: given up as unreachable, as a bad block is.
  utils::outcome::result<void> operator()(const model::diff::modify::refuse_file_t& diff, void* custom) override;
  // Diffs that may make a peer file worth pulling again: its name is looked at on the next pass.
  utils::outcome::result<void> operator()(const model::diff::peer::update_folder_t& diff, void* custom) override;
  utils::outcome::result<void> operator()(const model::diff::modify::finish_file_t& diff, void* custom) override;
  utils::outcome::result<void> operator()(const model::diff::modify::file_availability_t& diff, void* custom) override;
  // Diffs that change which folders are shared or whose index is complete: every file is.
  utils::outcome::result<void> operator()(const model::diff::peer::cluster_remove_t& diff, void* custom) override;
  utils::outcome::result<void> operator()(const model::diff::peer::peer_state_t& diff, void* custom) override;
  utils::outcome::result<void> operator()(const model::diff::modify::create_folder_t& diff, void* custom) override;
  utils::outcome::result<void> operator()(const model::diff::modify::update_peer_t& diff, void* custom) override;

  // -- block visitor -----------------------------------------------------
  using model::diff::block_visitor_t::operator();
  utils::outcome::result<void> operator()(const model::diff::modify::block_ack_t& diff, void* custom) override;
  utils::outcome::result<void> operator()(const model::diff::modify::block_rej_t& diff, void* custom) override;

  /// The `custom` value of this controller's block updates: unique in the process, so an
  /// acknowledgement never reaches a later controller that happens to get the same address.
  [[nodiscard]] void* get_token() const noexcept { return token_; }
  [[nodiscard]] std::uint32_t get_blocks_requested() const noexcept { return blocks_requested_; }
  [[nodiscard]] std::uint32_t get_served_requests() const noexcept { return served_requests_; }

  /// Bytes of frames queued in the session and not yet written, as far as this controller knows.
  [[nodiscard]] std::uint32_t get_tx_size() const noexcept { return tx_size_; }

protected:
  /// Peer files this controller has locked: unlocked at its end.
  files_t locked_files_;
  /// Peer files marked synchronizing by this controller: unmarked at its end.
  files_t synchronizing_files_;

private:
  using model_update_t = trellis::message_t<model::payload::model_update_t>;
  using block_update_t = trellis::message_t<model::payload::block_update_t>;
  using block_write_ptr_t = boost::intrusive_ptr<model::diff::modify::block_transaction_t>;
  static constexpr std::uint32_t iterating_files = 1;
  static constexpr std::uint32_t iterating_blocks = 2;
  // What the shutdown waits for: the session (held from the start until it reports its end),
  // one unit per hash check in flight, one per block write sent and not yet acknowledged.
  static constexpr std::uint32_t session_unit = 0;
  static constexpr std::uint32_t validation_unit = 1;
  static constexpr std::uint32_t write_unit = 2;

public:
  /// The peer's messages held while its diff is in flight, at most.
  static constexpr std::size_t held_max = 16;

private:

  // -- handlers ----------------------------------------------------------
  void on_forward(message::forwarded_message_t& message) noexcept;
  void on_termination(message::termination_t& message) noexcept;
  void on_transfer_push(message::transfer_push_t& message) noexcept;
  void on_transfer_pop(message::transfer_pop_t& message) noexcept;
  void on_model_update(model_update_t& message) noexcept;
  void on_block_update(block_update_t& message) noexcept;
  void on_pull_ready(message::pull_signal_t& message) noexcept;
  void on_block(message::block_response_t& message) noexcept;
  void on_validation(hasher::message::validation_response_t& message) noexcept;
  void on_block_response(fs::message::block_response_t& message) noexcept;

  // -- pulling -----------------------------------------------------------
  void pull_signal() noexcept;
  model::file_info_ptr_t next_file(bool reset) noexcept;
  /// The peer's file of that name is looked at again on the next pass over the peer's files.
  void touch(std::string_view folder_id, std::string_view name) noexcept;
  /// Every peer file is looked at again on the next pass.
  void touch_all() noexcept;
  /// A file not begun for want of a write slot: it is taken up first once one is free.
  void wait_for_slot(const model::file_info_ptr_t& file) noexcept;
  /// Makes the first waiting file that still needs its blocks the current one.
  bool take_waiting() noexcept;
  /// Takes up again a locked file whose missing blocks can be fetched or copied now.
  bool resume() noexcept;
  /// Requests from the peer the next block whose local copy failed; false when there is none.
  bool refetch() noexcept;
  model::file_block_t next_block(bool reset) noexcept;
  void request_block(const model::file_block_t& block) noexcept;
  void push_block_write(block_write_ptr_t diff) noexcept;
  void process_block_write() noexcept;
  [[nodiscard]] model::diff::modify::dispose_callback_t make_callback() noexcept;
  /// Gives the file up for this peer: no further block of it is written or asked for.
  void mark_unreachable(model::file_info_t& file, const std::string& why) noexcept;
  /// Unlocks and finishes a locked file whose blocks are all written.
  void finalize(const model::file_info_ptr_t& file) noexcept;
  /// Back from a block write: its slot returns and the loop goes on.
  void on_write_done() noexcept;

  // -- the peer's messages -----------------------------------------------
  void on_message(proto::ClusterConfig& message) noexcept;
  void on_message(proto::Index& message) noexcept;
  void on_message(proto::IndexUpdate& message) noexcept;
  void on_message(proto::Request& message) noexcept;
  void on_message(proto::DownloadProgress& message) noexcept;
  void reply(const proto::Request& request, proto::ErrorCode code) noexcept;
  template <typename Message> void process_index(Message& message, const char* kind) noexcept;
  /// Judges the message now, or keeps it for when the peer's diff in flight is back.
  template <typename Message> void admit(std::unique_ptr<Message>& message) noexcept;
  /// Back from the coordinator: the next held message is judged, or the session reads on.
  void on_peer_diff_back() noexcept;

  // -- sending -----------------------------------------------------------
  void send_cluster_config() noexcept;
  void send_new_indices() noexcept;
  void push_index_updates() noexcept;
  /// Hands one message to the session as a frame and counts its bytes; nothing once the
  /// session has ended.
  template <typename Message> void send_frame(const Message& message) noexcept;
  void send_diff(model::diff::cluster_diff_ptr_t diff) noexcept;
  /// Sends a diff made from the peer's message and waits for it.
  void send_peer_diff(model::diff::cluster_diff_ptr_t diff) noexcept;

  /// The local device's file of that folder and name, or null.
  [[nodiscard]] model::file_info_ptr_t local_file(std::string_view folder_id, std::string_view name) const noexcept;
  [[nodiscard]] model::file_info_ptr_t find_file(std::string_view folder_id, std::string_view device_id,
                                                 std::string_view name) const noexcept;
  void fail(const std::error_code& ec) noexcept;
  /// Says at debug level what the shutdown still waits for.
  void log_pending(const char* when) noexcept;
  /// Whether the server has not been let go (its unlink request is not answered).
  [[nodiscard]] bool linked(const trellis::address_ptr_t& server) const noexcept;
  /// Releases a hash check or write unit; the last of them first lets the held file actor go.
  void release_unit(std::uint32_t unit) noexcept;

  model::cluster_ptr_t cluster_;
  model::device_ptr_t peer_;
  trellis::address_ptr_t coordinator_;
  trellis::address_ptr_t peer_addr_;
  trellis::address_ptr_t hasher_proxy_;
  trellis::address_ptr_t fs_addr_;
  trellis::duration_t request_timeout_;
  std::uint32_t blocks_requested_ = 0;
  std::uint32_t served_requests_ = 0;
  std::uint32_t tx_size_ = 0;
  /// Bytes the session reported written, and the count at which the last IndexUpdate sent is.
  std::uint64_t written_ = 0;
  std::uint64_t index_update_written_at_ = 0;
  std::uint32_t outgoing_buffer_max_;
  std::int64_t request_pool_;
  std::uint32_t blocks_max_requested_;
  utils::logger_t log_;
  model::file_info_ptr_t file_;
  model::file_iterator_ptr_t file_iterator_;
  /// What changed since the current pass began: a fresh pass looks only at these files, so an
  /// idle loop woken by every applied diff does not scan every peer file each time.
  model::touched_files_t touched_;
  std::deque<model::file_info_ptr_t> waiting_;
  files_t waiting_set_;
  model::blocks_iterator_ptr_t block_iterator_;
  model::updates_streamer_t updates_streamer_;
  std::uint32_t substate_ = 0;
  std::deque<block_write_ptr_t> block_write_queue_;
  /// Locked files left with blocks that were locked when their iterator passed them.
  std::vector<model::file_info_ptr_t> revisit_;
  /// Blocks of locked files whose local copy failed, to be fetched from the peer.
  struct missed_block_t {
    model::file_info_ptr_t file;
    std::uint32_t block_index;
    model::version_t version;
  };
  std::deque<missed_block_t> refetch_;
  /// Block writes sent to the coordinator and not yet acknowledged: each holds a write slot.
  std::uint32_t writes_in_flight_ = 0;
  /// The diff of the peer's message sent and not yet back: compared by address, never
  /// dereferenced (the coordinator's message holds it until every subscriber has seen it).
  const void* peer_diff_in_flight_ = nullptr;
  /// The peer's messages that came while a diff was in flight, in order; the session is
  /// paced, so these are only what it forwarded before it knew.
  std::deque<payload::forwarded_message_t> held_;
  bool failed_ = false; ///< ending on an error of its own: nothing more is judged
  /// The file actor's unlink request, held while hash checks or block writes are in flight.
  trellis::request_ptr_t<trellis::payload::unlink_request_t> fs_unlink_;
  trellis::plugin::link_client_plugin_t* link_ = nullptr;
  void* token_;
};

} // namespace tallowmere::net
