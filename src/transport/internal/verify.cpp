#include "transport/internal/base_impl.h"

#include <openssl/x509.h>
#include <spdlog/spdlog.h>

namespace tallowmere::transport {

bool verify_peer_certificate(base_impl_t<ssl_socket_t>& impl, X509_STORE_CTX* store) noexcept {
  // The library's own verdict is ignored: a self-signed certificate never passes its chain
  // check. The end-entity certificate is taken at every depth, never an issuer above it.
  auto log = spdlog::default_logger_raw();
  auto cert = X509_STORE_CTX_get0_cert(store);
  if (!cert) {
    log->warn("no peer certificate");
    return false;
  }
  auto der = utils::as_der(cert);
  if (!der) {
    log->warn("peer certificate cannot be serialized as der : {}", der.error().message());
    return false;
  }
  auto id = model::device_id_t::from_cert(der.value());
  if (!id) {
    log->warn("cannot get device_id from peer");
    return false;
  }
  if (!impl.actual_peer) {
    impl.actual_peer = *id;
    log->trace("tls, peer device_id = {}", impl.actual_peer.get_short());
  } else if (!(impl.actual_peer == *id)) {
    // A peer does not change its identity within one connection.
    log->warn("unexpected peer device_id. Got: {}, expected: {}", id->get_short(), impl.actual_peer.get_short());
    return false;
  }
  if (impl.role == boost::asio::ssl::stream_base::server)
    return true;
  if (impl.actual_peer == impl.expected_peer)
    return true;
  log->warn("unexpected peer device_id. Got: {}, expected: {}", impl.actual_peer.get_short(),
            impl.expected_peer.get_short());
  return false;
}

} // namespace tallowmere::transport
