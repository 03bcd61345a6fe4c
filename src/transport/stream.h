#pragma once

/// Factories of the stream transports. Each returns a transport whose reference count is 1,
/// held by the returned pointer; they run on the network thread.
///
/// A TLS transport whose own certificate or key cannot be loaded is still returned: its first
/// operation then fails with the TLS library's error through the error callback, so the
/// failure reaches the owner like any other connection error.

#include "transport/base.h"

namespace tallowmere::transport {

/// With a TLS part: a TLS transport of the whole configuration; without: a plain transport,
/// which is also an upgradeable_stream_base_t. The socket is moved out of the configuration.
stream_sp_t create_stream(transport_config_t& config) noexcept;

/// The TLS client side of an outgoing connection whose socket is not yet connected.
stream_sp_t create_client_tls_stream(trellis::asio::supervisor_asio_t* supervisor,
                                     const utils::key_pair_t* key_pair,
                                     const model::device_id_t& expected_peer, const utils::URI& uri,
                                     bool sni_extension, std::string_view alpn) noexcept;

/// The TLS server side of an accepted connection. Any peer certificate that yields a device id
/// is accepted and reported to the handshake callback: whether the peer is welcome is the
/// caller's decision.
stream_sp_t create_accepted_tls_stream(trellis::asio::supervisor_asio_t* supervisor,
                                       const utils::key_pair_t* key_pair, tcp_socket_t sock,
                                       std::string_view alpn) noexcept;

} // namespace tallowmere::transport
