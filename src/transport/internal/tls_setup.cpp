#include "transport/internal/tls_setup.h"
#include "transport/internal/base_impl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tallowmere::transport {

namespace {

namespace ssl = boost::asio::ssl;

const char* name_of(aead_t aead) noexcept {
  return aead == aead_t::chacha20_poly1305 ? "ChaCha20-Poly1305" : "AES-256-GCM";
}

/// Seconds to encrypt `buffer` in place once; negative when the cipher is unavailable.
double encrypt_seconds(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, std::vector<unsigned char>& buffer) noexcept {
  // Speed does not depend on the key: zeros serve.
  static const unsigned char key[32]{};
  static const unsigned char iv[12]{};
  unsigned char tag[16];
  auto begun = std::chrono::steady_clock::now();
  int size = 0;
  int tail = 0;
  if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv) != 1 ||
      EVP_EncryptUpdate(ctx, buffer.data(), &size, buffer.data(), static_cast<int>(buffer.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, buffer.data() + size, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag) != 1) {
    ERR_clear_error();
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

aead_t measure_aead() noexcept {
  constexpr int rounds = 8;
  auto aes = utils::make_guard(EVP_CIPHER_fetch(nullptr, name_of(aead_t::aes_256_gcm), nullptr), EVP_CIPHER_free);
  auto chacha = utils::make_guard(EVP_CIPHER_fetch(nullptr, name_of(aead_t::chacha20_poly1305), nullptr), EVP_CIPHER_free);
  auto ctx = utils::make_guard(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  ERR_clear_error();
  auto log = spdlog::default_logger_raw();
  if (!aes || !chacha || !ctx) {
    log->debug("tls: {} unavailable, suite order left as it is", aes ? "ChaCha20-Poly1305" : "AES-256-GCM");
    return aead_t::aes_256_gcm;
  }
  std::vector<unsigned char> buffer(256 * 1024, 0x5a);
  // The best of a few interleaved rounds after a warm-up each: other load on the machine only
  // ever makes a round slower.
  double best_aes = -1;
  double best_chacha = -1;
  for (int i = 0; i <= rounds; ++i) {
    auto a = encrypt_seconds(ctx.get(), aes.get(), buffer);
    auto c = encrypt_seconds(ctx.get(), chacha.get(), buffer);
    if (a < 0 || c < 0) {
      log->debug("tls: an AEAD failed to encrypt, suite order left as it is");
      return aead_t::aes_256_gcm;
    }
    if (i == 0)
      continue;
    best_aes = best_aes < 0 ? a : std::min(best_aes, a);
    best_chacha = best_chacha < 0 ? c : std::min(best_chacha, c);
  }
  auto chosen = best_chacha < best_aes ? aead_t::chacha20_poly1305 : aead_t::aes_256_gcm;
  auto rate = [&](double seconds) { return seconds > 0 ? static_cast<double>(buffer.size()) / seconds / 1e6 : 0.0; };
  log->debug("tls: AES-256-GCM {:.0f} MB/s, ChaCha20-Poly1305 {:.0f} MB/s: {} suites first", rate(best_aes),
             rate(best_chacha), name_of(chosen));
  return chosen;
}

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
  // On failure the context keeps the suites it had, in OpenSSL's order.
  put_first(native, preferred_aead());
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

aead_t preferred_aead() noexcept {
  static const aead_t chosen = measure_aead();
  return chosen;
}

bool put_first(SSL_CTX* ctx, aead_t first) noexcept {
  auto all = SSL_CTX_get_ciphers(ctx);
  if (!all)
    return false;
  auto nid = first == aead_t::chacha20_poly1305 ? NID_chacha20_poly1305 : NID_aes_256_gcm;
  try {
    std::string tls13;
    std::string tls12;
    for (bool leading : {true, false}) {
      for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
        auto cipher = sk_SSL_CIPHER_value(all, i);
        // TLS 1.3 suites leave the key exchange open.
        auto kx = SSL_CIPHER_get_kx_nid(cipher);
        bool is_tls13 = kx == NID_kx_any;
        bool leads = SSL_CIPHER_get_cipher_nid(cipher) == nid && (is_tls13 || kx == NID_kx_ecdhe);
        if (leads != leading)
          continue;
        auto& list = is_tls13 ? tls13 : tls12;
        if (!list.empty())
          list.push_back(':');
        list.append(SSL_CIPHER_get_name(cipher));
      }
    }
    bool ok = tls13.empty() || SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) == 1;
    ok = ok && (tls12.empty() || SSL_CTX_set_cipher_list(ctx, tls12.c_str()) == 1);
    if (!ok)
      ERR_clear_error();
    return ok;
  } catch (...) {
    return false;
  }
}

std::string cipher_names(const SSL_CTX* ctx) {
  std::string names;
  auto all = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; all && i < sk_SSL_CIPHER_num(all); ++i) {
    if (!names.empty())
      names.push_back(':');
    names.append(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(all, i)));
  }
  return names;
}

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
