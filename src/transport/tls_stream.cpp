/*
 * Builds TLS transports: both factories fill a transport configuration, differing in role,
 * expected peer and socket, and hand it to make_tls_stream, which puts the new object in its
 * owning pointer.
 */
#include "transport/stream.h"

#include "transport/internal/stream_impl.h"

namespace tallowmere::transport {

stream_sp_t make_tls_stream(transport_config_t& config) noexcept { return stream_sp_t(new tls_stream_impl_t(config)); }

stream_sp_t create_client_tls_stream(trellis::asio::supervisor_asio_t* supervisor, const utils::key_pair_t* key_pair,
                                     const model::device_id_t& expected_peer, const utils::URI& uri,
                                     bool sni_extension, std::string_view alpn) noexcept {
  transport_config_t config{ssl_option_t{expected_peer, key_pair, sni_extension, alpn}, uri, supervisor, {}, true};
  return make_tls_stream(config);
}

stream_sp_t create_accepted_tls_stream(trellis::asio::supervisor_asio_t* supervisor, const utils::key_pair_t* key_pair,
                                       tcp_socket_t sock, std::string_view alpn) noexcept {
  // The expected peer stays empty: for the server role verify_peer_certificate accepts before it
  // would compare against it.
  transport_config_t config{ssl_option_t{{}, key_pair, false, alpn}, {}, supervisor, std::move(sock), false};
  return make_tls_stream(config);
}

} // namespace tallowmere::transport
