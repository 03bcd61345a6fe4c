#pragma once

/// The device's identity: an EC key on secp384r1 with its self-signed certificate, their PEM
/// files and DER forms, and the SHA-256 entry points that device ids and block hashes rest on.
///
/// Every function is re-entrant, keeps no shared state and may run on any thread. Failures come
/// back as error codes (the certificate and key codes of error_code.h, or errno values); nothing
/// here throws except on memory exhaustion, and every OpenSSL object made before a failure is
/// released.

#include "utils/outcome.h"

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tallowmere::utils {

/// Owner of an OpenSSL object or a C FILE with the call that releases it.
template <typename T> using guard_t = std::unique_ptr<T, std::function<void(T*)>>;

/// Takes ownership of `ptr` (which may be null) at once, so every exit path releases it.
template <typename T, typename F> guard_t<T> make_guard(T* ptr, F&& release) {
  return guard_t<T>(ptr, std::function<void(T*)>(std::forward<F>(release)));
}

/// The device certificate and its private key, with the DER forms of both. Every pair handed
/// out holds both objects, and the byte strings are the encodings of exactly those objects.
struct key_pair_t {
  guard_t<X509> cert;
  guard_t<EVP_PKEY> private_key;
  std::string cert_data; ///< DER of the certificate
  std::string key_data;  ///< DER of the key as unencrypted PKCS#8 PrivateKeyInfo

  key_pair_t() = default;
  key_pair_t(guard_t<X509> cert, guard_t<EVP_PKEY> key, std::string cert_der, std::string key_der)
      : cert{std::move(cert)}, private_key{std::move(key)}, cert_data{std::move(cert_der)},
        key_data{std::move(key_der)} {}
  key_pair_t(key_pair_t&&) noexcept = default;
  key_pair_t& operator=(key_pair_t&&) noexcept = default;
  key_pair_t(const key_pair_t&) = delete;
  key_pair_t& operator=(const key_pair_t&) = delete;

  /// Writes the certificate (PEM "CERTIFICATE") and the key (unencrypted PEM "EC PRIVATE KEY").
  /// The key file is created readable by its owner only. A failure after the certificate was
  /// written leaves that file in place.
  outcome::result<void> save(const char* cert_path, const char* key_path) const;
};

struct x509_deleter_t {
  void operator()(X509* cert) const noexcept;
};

/// An owned certificate handle, possibly empty (a peer's certificate after a handshake).
using x509_t = std::unique_ptr<X509, x509_deleter_t>;

/// Creates a new key on secp384r1 and a self-signed v3 certificate for it whose subject and
/// issuer are the single entry CN=`common_name` (ASCII), valid from now for 2524568399 s.
outcome::result<key_pair_t> generate_pair(const char* common_name);

/// Reads the first PEM certificate and a PEM private key of any kind. A missing certificate
/// file gives errno in the system category, every other file error errno in the generic one.
/// Never asks for a pass phrase: an encrypted key, like a key that is not the certificate's,
/// fails with `error_code_t::tls_key_read_failure`.
outcome::result<key_pair_t> load_pair(const char* cert_path, const char* key_path);

/// DER encoding of a certificate.
outcome::result<std::string> as_der(const X509* cert);

/// The raw 32-byte SHA-256 digest (not hex) of `data`. Fails with `tls_digest_unknown` when
/// OpenSSL offers no SHA-256, with `tls_digest_failure` when hashing fails.
outcome::result<std::string> sha256_digest(std::string_view data);

/// Writes the SHA-256 digest of `length` bytes at `data` into the 32 bytes at `out`: the same
/// hashing as `sha256_digest`, which cannot fail here (it retries with a one-shot call).
void digest(const unsigned char* data, std::size_t length, unsigned char* out) noexcept;

/// The first common-name entry of the certificate's subject, cut to 255 bytes.
outcome::result<std::string> get_common_name(const X509* cert);

} // namespace tallowmere::utils
