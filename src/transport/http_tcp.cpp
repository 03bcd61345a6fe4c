/*
 * Instantiates the HTTP transport over a plain TCP socket and returns its first reference.
 */
#include "transport/internal/http_impl.h"

namespace tallowmere::transport {

http_sp_t make_http_tcp(transport_config_t& config) noexcept { return http_sp_t(new http_impl_t<tcp_socket_t>(config)); }

} // namespace tallowmere::transport
