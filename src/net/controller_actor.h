#pragma once

/// The synchronisation side of one online peer: everything about the peer's session that
/// depends on the model.
///
/// Made by the cluster supervisor when a session reports its peer online; it ends when that
/// session ends (or ends the session when it fails itself). At its start it asks the session
/// to read on and sends this device's ClusterConfig; it sends it again whenever a folder is
/// newly shared with the peer. The peer's ClusterConfig, Index and IndexUpdate become diffs
/// through the model, which refuses any record that fails its checks before a diff exists;
/// such a refusal ends this controller and its session, never the daemon. Once the peer's
/// ClusterConfig has been applied, the folders whose view the peer must rebuild get an empty
/// Index and the local files the peer lacks go out in IndexUpdates, within `tx_buff_limit`
/// bytes queued in the session; so do the local files that change afterwards.
///
/// The controller changes the model only by sending diffs to the coordinator (with itself as
/// `custom`), apart from in-memory marks on file infos; at its end it unlocks the files it
/// locked and clears every synchronizing mark it set.
///
/// Thread: the network thread (a child of the cluster supervisor on the coordinator's strand);
/// it shares the network thread's cluster with the coordinator and reads it between diffs.
/// Nothing is sent to the session once it has reported its termination.

#include "model/cluster.h"
#include "model/device.h"
#include "model/diff/block_visitor.h"
#include "model/diff/cluster_visitor.h"
#include "model/diff/updates_streamer.h"
#include "model/file_info.h"
#include "model/messages.h"
#include "net/messages.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <cstdint>
#include <unordered_set>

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

  // -- block visitor -----------------------------------------------------
  using model::diff::block_visitor_t::operator();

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

  // -- handlers ----------------------------------------------------------
  void on_forward(message::forwarded_message_t& message) noexcept;
  void on_termination(message::termination_t& message) noexcept;
  void on_transfer_push(message::transfer_push_t& message) noexcept;
  void on_transfer_pop(message::transfer_pop_t& message) noexcept;
  void on_model_update(model_update_t& message) noexcept;
  void on_block_update(block_update_t& message) noexcept;

  // -- the peer's messages -----------------------------------------------
  void on_message(proto::ClusterConfig& message) noexcept;
  void on_message(proto::Index& message) noexcept;
  void on_message(proto::IndexUpdate& message) noexcept;
  void on_message(proto::Request& message) noexcept;
  void on_message(proto::DownloadProgress& message) noexcept;
  template <typename Message> void process_index(Message& message, const char* kind) noexcept;

  // -- sending -----------------------------------------------------------
  void send_cluster_config() noexcept;
  void send_new_indices() noexcept;
  void push_index_updates() noexcept;
  /// Hands one message to the session as a frame and counts its bytes; nothing once the
  /// session has ended.
  template <typename Message> void send_frame(const Message& message) noexcept;
  void send_diff(model::diff::cluster_diff_ptr_t diff) noexcept;

  /// The local device's file of that folder and name, or null.
  [[nodiscard]] model::file_info_ptr_t local_file(std::string_view folder_id, std::string_view name) const noexcept;
  void fail(const std::error_code& ec) noexcept;

  model::cluster_ptr_t cluster_;
  model::device_ptr_t peer_;
  trellis::address_ptr_t coordinator_;
  trellis::address_ptr_t peer_addr_;
  trellis::address_ptr_t hasher_proxy_;
  trellis::address_ptr_t fs_addr_;
  std::uint32_t blocks_requested_ = 0;
  std::uint32_t tx_size_ = 0;
  std::uint32_t outgoing_buffer_max_;
  utils::logger_t log_;
  model::updates_streamer_t updates_streamer_;
};

} // namespace tallowmere::net
