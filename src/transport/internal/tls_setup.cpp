#include "transport/internal/base_impl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ssl/error.hpp>

#include <string>

namespace tallowmere::transport {

namespace {

namespace ssl = boost::asio::ssl;

/// The last OpenSSL error of this thread as an error code (the queue is emptied).
boost::system::error_code last_ssl_error() noexcept {
  auto code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0)
    return boost::asio::error::invalid_argument;
  return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

const ssl_option_t& ssl_of(const transport_config_t& config) noexcept {
  static const ssl_option_t none{};
  return config.ssl ? *config.ssl : none;
}

/// Own certificate and key from their DER forms.
boost::system::error_code load_identity(SSL_CTX* ctx, const utils::key_pair_t& key_pair) noexcept {
  auto cert_bytes = reinterpret_cast<const unsigned char*>(key_pair.cert_data.data());
  auto cert = utils::make_guard(d2i_X509(nullptr, &cert_bytes, static_cast<long>(key_pair.cert_data.size())), X509_free);
  if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1)
    return last_ssl_error();
  auto key_bytes = reinterpret_cast<const unsigned char*>(key_pair.key_data.data());
  auto key = utils::make_guard(d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(key_pair.key_data.size())),
                               EVP_PKEY_free);
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return last_ssl_error();
  return {};
}

/// Everything the engine copies from its context at creation; a failure is kept in `failure`.
ssl::context make_context(const ssl_option_t& option, boost::system::error_code& failure) noexcept {
  ssl::context ctx{ssl::context::tls};
  auto native = ctx.native_handle();
  // Older protocol versions are unsafe; peers speak 1.2 or 1.3.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_ALL);
  if (option.key_pair) {
    if (auto ec = load_identity(native, *option.key_pair)) {
      failure = ec;
      return ctx;
    }
  }
  if (!option.alpn.empty() && option.alpn.size() <= 255) {
    std::string list;
    list.reserve(option.alpn.size() + 1);
    list.push_back(static_cast<char>(option.alpn.size()));
    list.append(option.alpn);
    // Nothing checks what the peer selects, so the outcome of offering is not examined.
    SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(list.data()),
                            static_cast<unsigned>(list.size()));
  }
  return ctx;
}

int verify_with_key_pair(int, X509_STORE_CTX* store) noexcept {
  auto engine = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto impl = engine ? static_cast<base_impl_t<ssl_socket_t>*>(SSL_get_app_data(engine)) : nullptr;
  return impl && verify_peer_certificate(*impl, store) ? 1 : 0;
}

} // namespace

base_impl_t<ssl_socket_t>::base_impl_t(transport_config_t& config) noexcept
    : supervisor{config.supervisor}, strand{strand_of(config.supervisor)}, expected_peer{ssl_of(config).expected_peer},
      key_pair{ssl_of(config).key_pair}, ctx{make_context(ssl_of(config), setup_failure)},
      role{config.active ? ssl::stream_base::client : ssl::stream_base::server}, sock{take_socket(config, strand), ctx} {
  if (setup_failure)
    return;
  const auto& option = ssl_of(config);
  auto engine = sock.native_handle();
  if (!engine) {
    setup_failure = boost::asio::error::no_memory;
    return;
  }
  if (option.sni_extension && !SSL_set_tlsext_host_name(engine, config.uri.host.c_str())) {
    auto ec = last_ssl_error();
    spdlog::default_logger_raw()->error("http_actor_t:: Set SNI Hostname : {}", ec.message());
  }

  // The transport's own object: the verification step reaches it through the engine.
  SSL_set_app_data(engine, this);
  boost::system::error_code ec;
  if (key_pair) {
    // Self-signed certificates never chain: identity rests on the certificate digest alone.
    SSL_set_verify(engine, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, verify_with_key_pair);
    SSL_set_verify_depth(engine, 1);
  } else if (role == ssl::stream_base::client) {
    // No identity of our own (a public server): its chain must reach a trusted root and its
    // certificate must name the host we asked for.
    if (SSL_CTX_set_default_verify_paths(ctx.native_handle()) != 1)
      ec = last_ssl_error();
    else if (config.uri.host.empty())
      ec = boost::asio::error::invalid_argument;
    else if (SSL_set1_host(engine, config.uri.host.c_str()) != 1)
      ec = last_ssl_error();
    else
      SSL_set_verify(engine, SSL_VERIFY_PEER, nullptr);
  }
  setup_failure = ec;
}

} // namespace tallowmere::transport
