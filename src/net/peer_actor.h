#pragma once

/// The BEP session of one authenticated connection to a peer device.
///
/// Owns the connection's transport from its start: sends this device's Hello, reads the
/// peer's Hello and reports the device online to the coordinator (a peer-state diff), then
/// waits for its controller's `start_reading_t` before it reads on. From then on it forwards
/// ClusterConfig, Index, IndexUpdate, Request and DownloadProgress to the controller in the
/// order received (when the controller asks for it, paced: nothing after a ClusterConfig,
/// Index or IndexUpdate until its next `start_reading_t`, and no receive meanwhile), turns the controller's block requests into BEP Requests and answers each
/// from the peer's Response with the same id. It writes the frames it is given in order, one
/// write at a time, pings the peer every `tx_timeout` and ends when nothing has arrived for
/// `rx_timeout`. At its end it writes a Close (unless the connection failed), closes the
/// connection if that does not get written within half its shutdown time-out (a peer that
/// stops reading), answers every request still pending as cancelled and reports the device
/// offline, unless the device is online through another session.
///
/// The peer's Requests are answered through this queue: while the answers waiting in it hold
/// more than `answer_limit()` bytes, or more than `blocks_max_requested` + 1 Requests are not
/// answered yet, the session reads nothing more (the peer's later frames
/// wait in its buffer and in TCP), and it reads on once they are down to half of that. A
/// peer with at most `blocks_max_requested` + 1 requests out never reaches it, and of two
/// sessions that hold each other's answers at most one can be held back, so two daemons never
/// wait on each other.
///
/// Runs on the network thread (an asio supervisor); every completion of its transport comes
/// back there. Refuses: a first message other than Hello, a second Hello, a frame that does
/// not parse, a frame larger than its receive buffer, a Response to no pending request or of
/// the wrong size; each ends the session with its own error. The receive buffer always holds
/// a Response for the largest block, whatever `rx_buff_size` says.

#include "config/main.h"
#include "model/cluster.h"
#include "model/device_id.h"
#include "net/messages.h"
#include "proto/messages.h"
#include "transport/base.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace tallowmere::net {

struct peer_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  std::string device_name; ///< this device's, sent in the Hello
  model::device_id_t peer_device_id;
  config::bep_config_t bep_config;
  transport::stream_sp_t transport; ///< connected and verified; moved into the session
  trellis::address_ptr_t coordinator;
  model::cluster_ptr_t cluster;
  boost::asio::ip::tcp::endpoint peer_endpoint;
  std::string peer_proto; ///< "tcp" or "relay"
};

template <typename Actor> class peer_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& device_name(std::string value) && noexcept {
    this->config.device_name = std::move(value);
    return std::move(this->self());
  }
  builder_t&& peer_device_id(const model::device_id_t& value) && noexcept {
    this->config.peer_device_id = value;
    return std::move(this->self());
  }
  builder_t&& bep_config(const config::bep_config_t& value) && noexcept {
    this->config.bep_config = value;
    return std::move(this->self());
  }
  builder_t&& transport(transport::stream_sp_t value) && noexcept {
    this->config.transport = std::move(value);
    return std::move(this->self());
  }
  builder_t&& coordinator(const trellis::address_ptr_t& value) && noexcept {
    this->config.coordinator = value;
    return std::move(this->self());
  }
  builder_t&& cluster(const model::cluster_ptr_t& value) && noexcept {
    this->config.cluster = value;
    return std::move(this->self());
  }
  builder_t&& peer_endpoint(const boost::asio::ip::tcp::endpoint& value) && noexcept {
    this->config.peer_endpoint = value;
    return std::move(this->self());
  }
  builder_t&& peer_proto(std::string value) && noexcept {
    this->config.peer_proto = std::move(value);
    return std::move(this->self());
  }

  /// A session without a transport, a coordinator, a cluster or a peer is not made.
  bool validate() noexcept override {
    auto& c = this->config;
    return parent_t::validate() && c.transport && c.coordinator && c.cluster && c.peer_device_id;
  }
};

class peer_actor_t : public trellis::actor_base_t {
public:
  using config_t = peer_actor_config_t;
  template <typename Actor> using config_builder_t = peer_actor_config_builder_t<Actor>;

  /// Frame, header and body overhead around the data of the largest block's Response.
  static constexpr std::size_t response_overhead = 64;
  /// The receive buffer's size for a configured `rx_buff_size`: never below a Response for
  /// the largest block, so that no honest peer can wedge the session.
  [[nodiscard]] static std::size_t rx_buffer_size(std::uint32_t configured) noexcept;

  /// Memory of answers that always may wait, whatever their sizes.
  static constexpr std::size_t answer_floor = 1 << 20;

  explicit peer_actor_t(config_t& config);
  ~peer_actor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_start() noexcept override;
  void shutdown_finish() noexcept override;

  /// Memory held by the answers waiting to be written (the one being written included).
  [[nodiscard]] std::size_t get_answer_bytes() const noexcept { return answer_bytes_; }
  /// Above this the session stops reading: room for the requests a peer of ours keeps
  /// out at once, each answered as large as the largest answer so far.
  [[nodiscard]] std::size_t answer_limit() const noexcept;
  /// Reading stopped until the queued answers drain.
  [[nodiscard]] bool is_held_back() const noexcept { return held_back_; }

private:
  using block_request_ptr_t = trellis::request_ptr_t<payload::block_request_t>;
  /// Handles one parsed message; true to go on with the next frame.
  using reader_t = bool (peer_actor_t::*)(proto::bep_message_t& message) noexcept;

  struct tx_item_t {
    payload::frame_data_t data;
    bool final = false;
    std::size_t answer = 0; ///< memory counted in `answer_bytes_`, 0 for other frames
    std::string tail = {};  ///< written after `data`, as the same frame
    bool head_written = false;
  };
  using tx_item_ptr_t = std::unique_ptr<tx_item_t>;

  // -- handlers ----------------------------------------------------------
  void on_start_reading(message::start_reading_t& message) noexcept;
  void on_termination(message::termination_t& message) noexcept;
  void on_block_request(message::block_request_t& request) noexcept;
  void on_transfer(message::transfer_data_t& message) noexcept;

  // -- sending -----------------------------------------------------------
  void push_write(payload::frame_data_t&& data, bool notify, bool final, bool answer = false,
                  std::string&& tail = std::string()) noexcept;
  /// True (and reading held back) while the queued answers are over the limit.
  bool hold_back() noexcept;
  void process_tx_queue() noexcept;
  /// Writes the current item's next part: its data, then its tail.
  void write_item() noexcept;
  /// Each completion releases the unit of its operation as its last act on the session: that
  /// release may end the shutdown, and the transport with it.
  void on_write(std::size_t bytes) noexcept;
  /// After a frame is written whole: the next item, and reading on once the answers drained.
  void next_write() noexcept;
  void on_io_error(const boost::system::error_code& ec, std::uint32_t operation) noexcept;
  /// Cancels the pending operations, if any; `finished` names the one whose handler runs.
  void cancel_io(std::optional<std::uint32_t> finished = std::nullopt) noexcept;

  // -- timers ------------------------------------------------------------
  using timer_fn_t = void (peer_actor_t::*)(trellis::request_id_t id, bool cancelled) noexcept;
  /// Starts a timer in `timer` (cancelling the one it holds), while operational.
  void start_own_timer(std::optional<trellis::request_id_t>& timer, std::uint32_t unit, std::uint32_t milliseconds,
                       timer_fn_t handler) noexcept;
  void reset_tx_timer() noexcept;
  void on_tx_timeout(trellis::request_id_t id, bool cancelled) noexcept;
  void send_ping() noexcept;
  void reset_rx_timer() noexcept;
  void on_rx_timeout(trellis::request_id_t id, bool cancelled) noexcept;
  /// The Close (or the frame before it) was not written within half the shutdown time-out.
  void on_close_timeout(trellis::request_id_t id, bool cancelled) noexcept;

  // -- reading -----------------------------------------------------------
  void read_more() noexcept;
  void on_read(std::size_t bytes) noexcept;
  void process_frames() noexcept;
  bool read_hello(proto::bep_message_t& message) noexcept;
  bool read_controlled(proto::bep_message_t& message) noexcept;
  void accept_hello(const proto::Hello& hello) noexcept;
  void handle_ping() noexcept;
  void handle_close(const proto::Close& close) noexcept;
  void handle_response(proto::Response& response) noexcept;
  template <typename T> void send_forwarded(std::unique_ptr<T>& message) noexcept;

  void report_state(model::device_state_t state, std::string client_name) noexcept;
  /// Shuts the session down with an error of its own.
  void fail(const boost::system::error_code& ec) noexcept;

  model::cluster_ptr_t cluster_;
  utils::logger_t log_;
  std::string device_name_;
  config::bep_config_t bep_config_;
  trellis::address_ptr_t coordinator_;
  model::device_id_t peer_device_id_;
  transport::stream_sp_t transport_;
  std::optional<trellis::request_id_t> tx_timer_request_;
  std::optional<trellis::request_id_t> rx_timer_request_;
  std::optional<trellis::request_id_t> close_timer_request_;
  std::deque<tx_item_ptr_t> tx_queue_;
  /// The frame being written; after the final frame it stays, so nothing follows it.
  tx_item_ptr_t tx_item_;
  std::size_t rx_size_;
  std::unique_ptr<char[]> rx_buff_;
  /// Held bytes are [rx_start_, rx_idx_): frames are taken from the front without moving the
  /// rest, which moves to the start once, before the next receive.
  std::size_t rx_start_ = 0;
  std::size_t rx_idx_ = 0;
  bool io_error_ = false;
  /// This session sent the online report: only then is an online device its own to report offline.
  bool reported_online_ = false;
  std::string cert_name_;
  boost::asio::ip::tcp::endpoint peer_endpoint_;
  std::string peer_proto_;
  reader_t reader_ = nullptr;
  trellis::address_ptr_t controller_;
  bool paced_ = false; ///< stop after each message that becomes a diff, until told to read on
  std::deque<block_request_ptr_t> block_requests_;
  std::size_t answer_bytes_ = 0;
  std::size_t largest_answer_ = 0;
  /// Requests forwarded to the controller and not answered yet.
  std::size_t requests_owed_ = 0;
  bool held_back_ = false;
};

} // namespace tallowmere::net
