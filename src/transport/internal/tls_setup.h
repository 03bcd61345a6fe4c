#pragma once

// The order of the TLS record ciphers offered and accepted. Which AEAD is faster depends on the
// CPU and the OpenSSL build (without wide vector units AES-GCM usually wins, with them
// ChaCha20-Poly1305 often does), and on a fast link the record cipher is most of the receiving
// thread's work, so the process times both once and puts the faster one's suites first. Only
// the order changes: every suite the context accepted before stays accepted, and every context
// of the process (client and server alike) gets the same order.

#include <openssl/ssl.h>

#include <string>

namespace tallowmere::transport {

enum class aead_t { aes_256_gcm, chacha20_poly1305 };

/// The AEAD that encrypted fastest here, measured on first use (thread-safe, a few ms once).
aead_t preferred_aead() noexcept;

/// Moves the suites of `first` to the front of `ctx`'s TLS 1.3 suites and of its TLS 1.2 list
/// (there only those with ECDHE key exchange), the rest keeping their order. False when
/// OpenSSL refused a list; the context is then as it was or holds the same suites.
bool put_first(SSL_CTX* ctx, aead_t first) noexcept;

/// The cipher list of `ctx` as OpenSSL names joined by ':', TLS 1.3 suites first.
std::string cipher_names(const SSL_CTX* ctx);

} // namespace tallowmere::transport
