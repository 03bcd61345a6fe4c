/*
 * Builds plain or TLS transports from one configuration.
 */
#include "transport/stream.h"

#include "transport/internal/stream_impl.h"

namespace tallowmere::transport {

tcp_stream_impl_t::~tcp_stream_impl_t() = default;

stream_sp_t tcp_stream_impl_t::upgrade(ssl_option_t& ssl, bool active) noexcept {
  // The socket leaves this object here, so no I/O may go through it after the upgrade.
  transport_config_t config{ssl, uri, supervisor, std::move(sock), active};
  return make_tls_stream(config);
}

stream_sp_t create_stream(transport_config_t& config) noexcept {
  if (config.ssl)
    return make_tls_stream(config);
  return stream_sp_t(new tcp_stream_impl_t(config));
}

} // namespace tallowmere::transport
