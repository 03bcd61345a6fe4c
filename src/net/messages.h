#pragma once

/// Payloads of the network services: name resolution requests, HTTP exchanges and their
/// answers, connections, discovery notices, the cluster load, and what a peer session and its
/// controller exchange.

#include "model/block_info.h"
#include "model/device_id.h"
#include "model/diff/base_diff.h"
#include "model/file_block.h"
#include "model/file_info.h"
#include "proto/bep.pb.h"
#include "transport/base.h"
#include "transport/http.h"
#include "utils/uri.h"

#include "trellis/message.h"
#include "trellis/request.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <string>
#include <utility>
#include <variant>

namespace tallowmere::net::payload {

/// The endpoints of one resolution, in the order the system returned them. Copies of the
/// list share it; one answer object serves every requester of the same key.
struct address_response_t : boost::intrusive_ref_counter<address_response_t, boost::thread_safe_counter> {
  explicit address_response_t(boost::asio::ip::tcp::resolver::results_type results_) noexcept
      : results{std::move(results_)} {}
  boost::asio::ip::tcp::resolver::results_type results;
};
using address_response_ptr_t = boost::intrusive_ptr<address_response_t>;

/// A host and port, resolved exactly as written.
struct address_request_t : boost::intrusive_ref_counter<address_request_t, boost::thread_safe_counter> {
  using response_t = address_response_ptr_t;
  address_request_t(std::string host_, std::string port_) noexcept : host{std::move(host_)}, port{std::move(port_)} {}
  std::string host;
  std::string port; ///< number or service name, as text
};
using address_request_ptr_t = boost::intrusive_ptr<address_request_t>;

/// One parsed HTTP response, moved out of the HTTP actor.
struct http_response_t : boost::intrusive_ref_counter<http_response_t, boost::thread_safe_counter> {
  http_response_t(transport::http_response_t response_, std::size_t bytes_,
                  std::optional<boost::asio::ip::address> local_addr_) noexcept
      : response{std::move(response_)}, bytes{bytes_}, local_addr{std::move(local_addr_)} {}
  transport::http_response_t response;
  std::size_t bytes; ///< consumed by the read of this response
  /// The local address recorded when the connection was opened for a request asking for it.
  std::optional<boost::asio::ip::address> local_addr;
};
using http_response_ptr_t = boost::intrusive_ptr<http_response_t>;

/// The complete serialised request; moved, never copied.
using http_data_t = fmt::basic_memory_buffer<char, 500>;
/// The requester's receive buffer, reused across its requests.
using rx_buff_ptr_t = std::shared_ptr<boost::beast::flat_buffer>;

struct http_request_t : boost::intrusive_ref_counter<http_request_t, boost::thread_safe_counter> {
  using response_t = http_response_ptr_t;
  http_request_t(utils::URI url_, http_data_t&& data_, rx_buff_ptr_t rx_buff_, std::size_t rx_buff_size_,
                 std::optional<transport::ssl_option_t> ssl_option_ = {}, bool local_ip_ = false,
                 trellis::message_ptr_t custom_ = {}) noexcept
      : url{std::move(url_)}, data{std::move(data_)}, rx_buff{std::move(rx_buff_)}, rx_buff_size{rx_buff_size_},
        ssl_option{std::move(ssl_option_)}, local_ip{local_ip_}, custom{std::move(custom_)} {}
  http_request_t(http_request_t&& other) noexcept
      : url{std::move(other.url)}, data{std::move(other.data)}, rx_buff{std::move(other.rx_buff)},
        rx_buff_size{other.rx_buff_size}, ssl_option{std::move(other.ssl_option)}, local_ip{other.local_ip},
        custom{std::move(other.custom)} {}

  utils::URI url;
  http_data_t data;
  rx_buff_ptr_t rx_buff;
  std::size_t rx_buff_size; ///< free space reserved in rx_buff before the read
  std::optional<transport::ssl_option_t> ssl_option;
  bool local_ip = false; ///< record the local address of a connection opened for this request
  trellis::message_ptr_t custom; ///< the requester's own, returned untouched
};
using http_request_ptr_t = boost::intrusive_ptr<http_request_t>;

/// Stops every network operation of an HTTP actor for good.
struct http_close_connection_t {};

struct connect_response_t {
  transport::stream_sp_t transport;        ///< empty in an error response
  boost::asio::ip::tcp::endpoint remote_endpoint; ///< 0.0.0.0:0 in an error response
};

/// A verified TLS connection to a relay server.
struct connect_request_t {
  using response_t = connect_response_t;
  model::device_id_t device_id; ///< the server's expected id
  utils::URI uri;               ///< "tcp" scheme, the server's host and port
  std::string alpn;
};

/// One established and verified connection, handed to the initiator's sink.
struct peer_connected_t {
  transport::stream_sp_t transport;
  model::device_id_t peer_device_id;
  boost::asio::ip::tcp::endpoint remote_endpoint;
  std::string proto;             ///< "tcp" or "relay"
  trellis::message_ptr_t custom; ///< the initiator's, returned untouched
};

/// Global discovery has announced the device once.
struct announce_notification_t {
  trellis::address_ptr_t source;
};

/// A device to look up through global discovery.
struct discovery_notification_t {
  model::device_id_t device_id;
};

struct load_cluster_response_t {
  model::diff::cluster_diff_ptr_t diff; ///< null in an error response
};

struct load_cluster_request_t {
  using response_t = load_cluster_response_t;
};

/// The controller's next pull step.
struct pull_signal_t {};

struct termination_t {
  trellis::extended_error_ptr_t ee; ///< the sender's shutdown reason
};

struct start_reading_t {
  trellis::address_ptr_t controller;
  bool start = false;
  /// The session stops after each ClusterConfig, Index or IndexUpdate it forwards, the rest
  /// left in its receive buffer, until the next `start_reading_t` with `start`: the controller
  /// judges the peer's next message only against a model that holds the previous one.
  bool paced = false;
};

/// One serialised BEP frame; moved, never copied, so a small frame stays in the inline storage.
using frame_data_t = fmt::basic_memory_buffer<char, 500>;

struct transfer_data_t {
  frame_data_t data;
  /// A Response to one of the peer's Requests: the session stops reading while too many of
  /// these wait to be written.
  bool answer = false;
  /// The rest of the frame, written right after `data`: a block's bytes, which so reach the
  /// connection without being copied into the frame.
  std::string tail = {};
};

/// Bytes of a frame the session queued on its own.
struct transfer_push_t {
  std::uint32_t size = 0;
};

/// Bytes the transport has written.
struct transfer_pop_t {
  std::uint32_t size = 0;
};

/// One received message a session hands to its controller; the message owns it.
using forwarded_message_t =
    std::variant<std::unique_ptr<proto::ClusterConfig>, std::unique_ptr<proto::Index>,
                 std::unique_ptr<proto::IndexUpdate>, std::unique_ptr<proto::Request>,
                 std::unique_ptr<proto::DownloadProgress>>;

/// A peer's block as it arrived: exactly the block's size on success.
struct block_response_t {
  std::string data;
};

/// One block asked of the peer. The block stays locked while any holder of the request lives
/// (the requester's pending record, the session's list, the response): made, it locks the
/// block once; each copy locks it once more; each destruction unlocks it once.
struct block_request_t {
  using response_t = block_response_t;

  block_request_t(model::file_info_ptr_t file_, const model::file_block_t& block_)
      : file{std::move(file_)}, block{block_}, holder_{block_.block} {
    if (holder_)
      holder_->lock();
  }
  block_request_t(const block_request_t& other) : file{other.file}, block{other.block}, holder_{other.holder_} {
    if (holder_)
      holder_->lock();
  }
  block_request_t& operator=(const block_request_t&) = delete;
  ~block_request_t() {
    if (holder_)
      holder_->unlock();
  }

  model::file_info_ptr_t file; ///< the peer's file
  model::file_block_t block;   ///< its block, file and index

private:
  // The file block points at the block without a count: the block may leave the file (an
  // index update) while the request is out, and its lock must still be undone on a live block.
  model::block_info_ptr_t holder_;
};

} // namespace tallowmere::net::payload

namespace tallowmere::net::message {

using resolve_request_t = trellis::request_message_t<payload::address_request_ptr_t>;
using resolve_response_t = trellis::response_message_t<payload::address_request_ptr_t>;
using resolve_cancel_t = trellis::message_t<trellis::cancellation_t<payload::address_request_t>>;
using http_request_t = trellis::request_message_t<payload::http_request_ptr_t>;
using http_response_t = trellis::response_message_t<payload::http_request_ptr_t>;
using http_cancel_t = trellis::message_t<trellis::cancellation_t<payload::http_request_t>>;
using http_close_connection_t = trellis::message_t<payload::http_close_connection_t>;
using connect_request_t = trellis::request_message_t<payload::connect_request_t>;
using connect_response_t = trellis::response_message_t<payload::connect_request_t>;
using peer_connected_t = trellis::message_t<payload::peer_connected_t>;
using announce_notification_t = trellis::message_t<payload::announce_notification_t>;
using discovery_notification_t = trellis::message_t<payload::discovery_notification_t>;
using load_cluster_request_t = trellis::request_message_t<payload::load_cluster_request_t>;
using load_cluster_response_t = trellis::response_message_t<payload::load_cluster_request_t>;
using pull_signal_t = trellis::message_t<payload::pull_signal_t>;
using termination_t = trellis::message_t<payload::termination_t>;
using start_reading_t = trellis::message_t<payload::start_reading_t>;
using transfer_data_t = trellis::message_t<payload::transfer_data_t>;
using transfer_push_t = trellis::message_t<payload::transfer_push_t>;
using transfer_pop_t = trellis::message_t<payload::transfer_pop_t>;
using forwarded_message_t = trellis::message_t<payload::forwarded_message_t>;
using block_request_t = trellis::request_message_t<payload::block_request_t>;
using block_response_t = trellis::response_message_t<payload::block_request_t>;

} // namespace tallowmere::net::message
