/*
 * Matches the URI's scheme exactly to pick the plain or the TLS transport; no match yields null.
 */
#include "transport/http.h"

#include "transport/internal/http_impl.h"

namespace tallowmere::transport {

http_sp_t create_http(transport_config_t& config) noexcept {
  if (config.uri.proto == "http")
    return make_http_tcp(config);
  if (config.uri.proto == "https")
    return make_http_tls(config);
  return {};
}

} // namespace tallowmere::transport
