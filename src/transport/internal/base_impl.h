#pragma once

// Connection state shared by the stream and HTTP transports, over a plain TCP socket or over
// a TLS stream.

#include "transport/base.h"
#include "transport/internal/tls_socket.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>

#include <vector>

namespace tallowmere::transport {

using strand_t = boost::asio::strand<boost::asio::io_context::executor_type>;
using ssl_socket_t = tls_socket_t;

template <typename Sock> struct base_impl_t;

template <> struct base_impl_t<tcp_socket_t> {
  explicit base_impl_t(transport_config_t& config) noexcept;
  base_impl_t(const base_impl_t&) = delete;
  base_impl_t& operator=(const base_impl_t&) = delete;

  trellis::asio::supervisor_asio_t* supervisor;
  strand_t& strand;
  tcp_socket_t sock;
  bool cancelling = false;
  utils::URI uri;
  /// One per pending operation, held by the operation's callback holder.
  std::vector<boost::asio::cancellation_signal*> pending_signals;

  tcp_socket_t& tcp_sock() noexcept { return sock; }
  boost::system::error_code setup_error() const noexcept { return {}; }
};

template <> struct base_impl_t<ssl_socket_t> {
  /// Never throws on bad key material: the failure is kept and ends the first operation.
  explicit base_impl_t(transport_config_t& config) noexcept;
  base_impl_t(const base_impl_t&) = delete;
  base_impl_t& operator=(const base_impl_t&) = delete;

  trellis::asio::supervisor_asio_t* supervisor;
  strand_t& strand;
  model::device_id_t expected_peer;
  model::device_id_t actual_peer;
  const utils::key_pair_t* key_pair;
  boost::system::error_code setup_failure; ///< set up before ctx, which reports into it
  boost::asio::ssl::context ctx;
  boost::asio::ssl::stream_base::handshake_type role;
  ssl_socket_t sock;
  bool cancelling = false;
  std::vector<boost::asio::cancellation_signal*> pending_signals;

  tcp_socket_t& tcp_sock() noexcept { return sock.next_layer(); }
  boost::system::error_code setup_error() const noexcept { return setup_failure; }
};

/// The strand of a supervisor (the supervisor header stays out of the transport headers).
strand_t& strand_of(trellis::asio::supervisor_asio_t* supervisor) noexcept;
/// Delivers what the callbacks sent.
void process(trellis::asio::supervisor_asio_t* supervisor) noexcept;
/// The configuration's socket, moved out, or a new one on the strand's io_context.
tcp_socket_t take_socket(transport_config_t& config, strand_t& strand) noexcept;
/// The verification step of a handshake with a key pair: proves the peer's device id.
bool verify_peer_certificate(base_impl_t<ssl_socket_t>& impl, X509_STORE_CTX* store) noexcept;

} // namespace tallowmere::transport
