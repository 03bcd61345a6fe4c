#pragma once

// The concrete stream transports. Include only where one is constructed: the operations are
// compiled there.

#include "transport/internal/interface.h"

namespace tallowmere::transport {

template <typename Sock, typename Base>
struct generic_steam_impl_t : base_impl_t<Sock>, interface_t<generic_steam_impl_t<Sock, Base>, Sock, Base> {
  explicit generic_steam_impl_t(transport_config_t& config) noexcept : base_impl_t<Sock>(config) {}
};

using tls_stream_impl_t = generic_steam_impl_t<ssl_socket_t, stream_base_t>;

struct tcp_stream_impl_t : generic_steam_impl_t<tcp_socket_t, upgradeable_stream_base_t> {
  using generic_steam_impl_t::generic_steam_impl_t;
  ~tcp_stream_impl_t() override;
  stream_sp_t upgrade(ssl_option_t& ssl, bool active) noexcept override;
};

/// A TLS stream transport of a configuration that has a TLS part.
stream_sp_t make_tls_stream(transport_config_t& config) noexcept;

} // namespace tallowmere::transport
