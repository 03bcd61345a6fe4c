/*
 * Sets up the state of a plain TCP connection and reaches the supervisor for its strand and its
 * queue.
 */
#include "transport/internal/base_impl.h"

#include "trellis/asio/supervisor_asio.h"

namespace tallowmere::transport {

strand_t& strand_of(trellis::asio::supervisor_asio_t* supervisor) noexcept { return supervisor->get_strand(); }

void process(trellis::asio::supervisor_asio_t* supervisor) noexcept { supervisor->do_process(); }

tcp_socket_t take_socket(transport_config_t& config, strand_t& strand) noexcept {
  if (!config.sock)
    return tcp_socket_t{strand.get_inner_executor()};
  tcp_socket_t sock{std::move(*config.sock)};
  // Moving from the optional's socket leaves the optional engaged; the reset makes the
  // configuration read as having none.
  config.sock.reset();
  return sock;
}

base_impl_t<tcp_socket_t>::base_impl_t(transport_config_t& config) noexcept
    : supervisor{config.supervisor}, strand{strand_of(config.supervisor)}, sock{take_socket(config, strand)},
      uri{config.uri} {}

} // namespace tallowmere::transport
