#pragma once

/// Transports: the objects through which a network actor uses one TCP connection, plain or
/// under TLS.
///
/// Every asynchronous operation takes a success and an error callback by reference, moves both
/// out of the caller's objects (leaving them empty) and ends in exactly one of them while the
/// event loop runs. The callback runs on the strand of the owning actor's supervisor, and the
/// supervisor then processes its queue, so an actor handles a completion like a message.
///
/// Transports are created, used and released on the network thread only; their reference
/// counts are not atomic. Dropping the last reference closes the socket at once (no TLS
/// close-notify is sent). A pending operation keeps its transport alive.

#include "model/device_id.h"
#include "utils/tls.h"
#include "utils/uri.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace trellis::asio {
class supervisor_asio_t;
}

namespace tallowmere::transport {

using tcp = boost::asio::ip::tcp;
using tcp_socket_t = tcp::socket;
/// The resolver's result list; copies share one list.
using resolved_hosts_t = tcp::resolver::results_type;

using error_fn_t = std::function<void(const boost::system::error_code&)>;
using connect_fn_t = std::function<void(const tcp::endpoint&)>;
/// valid (always true), the peer's certificate (may be taken over), the peer's endpoint and
/// its device id (null for plain connections; empty when no key pair checked it).
using handshake_fn_t =
    std::function<void(bool, utils::x509_t&, const tcp::endpoint&, const model::device_id_t*)>;
using io_fn_t = std::function<void(std::size_t)>;

/// The byte-stream side of every transport.
struct stream_interface_t {
  /// Local IP address of the connected socket; the unspecified IPv4 address on failure.
  virtual boost::asio::ip::address local_address(boost::system::error_code& ec) noexcept = 0;
  /// Tries each endpoint in order; success passes the one that accepted.
  virtual void async_connect(const resolved_hosts_t& hosts, connect_fn_t& on_connect, error_fn_t& on_error) noexcept = 0;
  /// TLS handshake in the transport's role; a plain transport exchanges nothing.
  virtual void async_handshake(handshake_fn_t& on_handshake, error_fn_t& on_error) noexcept = 0;
  /// Writes the whole buffer, which the caller keeps alive until a callback has run.
  virtual void async_send(boost::asio::const_buffer buf, io_fn_t& on_write, error_fn_t& on_error) noexcept = 0;
  /// One read of at least one byte into the buffer, kept alive by the caller.
  virtual void async_recv(boost::asio::mutable_buffer buf, io_fn_t& on_read, error_fn_t& on_error) noexcept = 0;
  /// Aborts the pending operations (once until one of them has completed).
  virtual void cancel() noexcept = 0;
};

struct stream_base_t : stream_interface_t,
                       boost::intrusive_ref_counter<stream_base_t, boost::thread_unsafe_counter> {
  virtual ~stream_base_t() = default;
};
using stream_sp_t = boost::intrusive_ptr<stream_base_t>;

struct ssl_option_t;

struct upgradeable_stream_base_t : stream_base_t {
  /// A TLS transport over this transport's connected socket; this one then owns no connection.
  /// Only called while no operation is pending.
  virtual stream_sp_t upgrade(ssl_option_t& ssl, bool active) noexcept = 0;
};
using upgradeable_stream_sp_t = boost::intrusive_ptr<upgradeable_stream_base_t>;

/// The TLS part of a transport's configuration.
struct ssl_option_t {
  /// Device id that the server's certificate must have when this side is the TLS client.
  model::device_id_t expected_peer;
  /// Own certificate and key, not owned; must outlive the transport. Null: no own certificate
  /// and no device-id check; a client then checks the server's chain and host name.
  const utils::key_pair_t* key_pair = nullptr;
  /// Send the URI's host as TLS server name.
  bool sni_extension = false;
  /// The one application protocol to offer (at most 255 bytes); empty offers none.
  std::string_view alpn;
};

struct transport_config_t {
  std::optional<ssl_option_t> ssl; ///< absent: plain TCP
  utils::URI uri;
  trellis::asio::supervisor_asio_t* supervisor = nullptr;
  std::optional<tcp_socket_t> sock; ///< a connected socket to take over; absent: a new one
  bool active = false;             ///< true: this side is the TLS client
};

} // namespace tallowmere::transport
