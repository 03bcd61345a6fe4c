#include "utils/tls.h"

#include "utils/error_code.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>

namespace tallowmere::utils {

namespace {

using ec_t = error_code_t;

// ~80 years; needs a 64-bit long.
constexpr long validity_seconds = 2524568399L;
static_assert(sizeof(long) >= 8, "the certificate validity span needs a 64-bit long");

// A failed call leaves entries on the thread's OpenSSL error queue; TLS code running later on
// the same thread would read them as its own errors.
boost::system::error_code fail(ec_t code) noexcept {
  ERR_clear_error();
  return make_error_code(code);
}

boost::system::error_code errno_generic() noexcept {
  return {errno, boost::system::generic_category()};
}

guard_t<FILE> open_file(const char* path, const char* mode) {
  return make_guard(std::fopen(path, mode), std::fclose);
}

// fclose flushes what the PEM writer buffered, so its failure means a short file.
outcome::result<void> close_file(guard_t<FILE>& file) {
  if (std::fclose(file.release()) != 0)
    return errno_generic();
  return outcome::success();
}

template <typename T, typename Writer>
outcome::result<std::string> as_der_impl(T* object, Writer&& write) {
  auto bio = make_guard(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get(), object) != 1)
    return fail(ec_t::tls_serialization_failure);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  if (length < 0)
    return fail(ec_t::tls_serialization_failure);
  return std::string(data, static_cast<std::size_t>(length));
}

// A daemon never asks for a pass phrase: without this callback OpenSSL prompts on the terminal
// (or reads standard input) for an encrypted key and blocks start-up.
int refuse_pass_phrase(char*, int, int, void*) noexcept { return -1; }

bool add_extension(X509V3_CTX* ctx, X509* cert, int nid, const char* value) {
  auto ext = make_guard(X509V3_EXT_conf_nid(nullptr, ctx, nid, value), X509_EXTENSION_free);
  if (!ext)
    return false;
  return X509_add_ext(cert, ext.get(), -1) == 1;
}

} // namespace

// The internal overload: PKCS#8 PrivateKeyInfo of a private key.
static outcome::result<std::string> as_der(const EVP_PKEY* key) {
  auto info = make_guard(EVP_PKEY2PKCS8(key), PKCS8_PRIV_KEY_INFO_free);
  if (!info)
    return fail(ec_t::tls_serialization_failure);
  return as_der_impl(info.get(), [](BIO* bio, PKCS8_PRIV_KEY_INFO* p) {
    return i2d_PKCS8_PRIV_KEY_INFO_bio(bio, p);
  });
}

namespace {

std::int64_t draw_serial() {
  std::random_device device("default");
  std::mt19937 generator(device());
  std::uniform_int_distribution<std::int64_t> range(1, std::numeric_limits<std::int64_t>::max());
  return range(generator);
}

outcome::result<key_pair_t> make_pair(guard_t<X509> cert, guard_t<EVP_PKEY> key) {
  BOOST_OUTCOME_TRY(auto cert_der, as_der(cert.get()));
  BOOST_OUTCOME_TRY(auto key_der, as_der(key.get()));
  return key_pair_t{std::move(cert), std::move(key), std::move(cert_der), std::move(key_der)};
}

// The SEC 1 ECPrivateKey PEM form ("EC PRIVATE KEY") with curve and public key, unencrypted.
bool write_ec_private_key(const EVP_PKEY* key, FILE* file) {
  if (!key || !EVP_PKEY_is_a(key, "EC"))
    return false;
  auto ctx = make_guard(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM",
                                                      "type-specific", nullptr),
                        OSSL_ENCODER_CTX_free);
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0)
    return false;
  return OSSL_ENCODER_to_fp(ctx.get(), file) == 1;
}

} // namespace

void x509_deleter_t::operator()(X509* cert) const noexcept { X509_free(cert); }

outcome::result<key_pair_t> generate_pair(const char* common_name) {
  auto param_ctx = make_guard(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr), EVP_PKEY_CTX_free);
  if (!param_ctx)
    return fail(ec_t::tls_context_init_failure);
  if (EVP_PKEY_paramgen_init(param_ctx.get()) != 1)
    return fail(ec_t::tls_param_init_failure);
  if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(param_ctx.get(), NID_secp384r1) != 1)
    return fail(ec_t::tls_curve_failure);

  EVP_PKEY* raw_params = nullptr;
  int generated = EVP_PKEY_paramgen(param_ctx.get(), &raw_params);
  auto params = make_guard(raw_params, EVP_PKEY_free);
  if (generated == 0)
    return fail(ec_t::tls_param_gen_failure);

  auto key_ctx = make_guard(params ? EVP_PKEY_CTX_new(params.get(), nullptr) : nullptr,
                            EVP_PKEY_CTX_free);
  if (!key_ctx || EVP_PKEY_keygen_init(key_ctx.get()) != 1)
    return fail(ec_t::tls_key_init_failure);

  EVP_PKEY* raw_key = nullptr;
  int keyed = EVP_PKEY_keygen(key_ctx.get(), &raw_key);
  auto key = make_guard(raw_key, EVP_PKEY_free);
  if (keyed != 1 || !key)
    return fail(ec_t::tls_key_gen_failure);

  auto cert = make_guard(X509_new(), X509_free);
  if (!cert)
    return fail(ec_t::tls_cert_failure);

  std::int64_t serial;
  try {
    serial = draw_serial();
  } catch (const std::exception&) { // no random device
    return fail(ec_t::tls_cert_failure);
  }

  if (X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return fail(ec_t::tls_cert_failure);
  if (ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), serial) != 1)
    return fail(ec_t::tls_cert_failure);

  // One clock reading for both ends, so the span is exact even across a second boundary.
  std::time_t now = std::time(nullptr);
  X509_time_adj(X509_getm_notBefore(cert.get()), 0, &now);
  X509_time_adj(X509_getm_notAfter(cert.get()), validity_seconds, &now);

  if (X509_set_pubkey(cert.get(), key.get()) != 1)
    return fail(ec_t::tls_cert_failure);

  X509_NAME* name = X509_get_subject_name(cert.get());
  auto cn = reinterpret_cast<const unsigned char*>(common_name);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1)
    return fail(ec_t::tls_cert_failure);
  if (X509_set_issuer_name(cert.get(), name) != 1)
    return fail(ec_t::tls_cert_failure);

  X509V3_CTX ext_ctx;
  X509V3_set_ctx(&ext_ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  struct extension_t {
    int nid;
    const char* value;
  };
  static constexpr extension_t extensions[] = {
      {NID_basic_constraints, "critical, CA:false"},
      {NID_key_usage, "critical, Digital Signature, Key Encipherment"},
      {NID_ext_key_usage, "TLS Web Server Authentication, TLS Web Client Authentication"},
  };
  for (const auto& ext : extensions) {
    if (!add_extension(&ext_ctx, cert.get(), ext.nid, ext.value))
      return fail(ec_t::tls_cert_ext_failure);
  }

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return fail(ec_t::tls_cert_sign_failure);

  return make_pair(std::move(cert), std::move(key));
}

outcome::result<void> key_pair_t::save(const char* cert_path, const char* key_path) const {
  {
    auto file = open_file(cert_path, "wb");
    if (!file)
      return errno_generic();
    if (PEM_write_X509(file.get(), cert.get()) != 1)
      return fail(ec_t::tls_serialization_failure);
    BOOST_OUTCOME_TRY(close_file(file));
  }

  // The key is stored unencrypted: only the owner may read it, from its first byte on.
  int fd = ::open(key_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0)
    return errno_generic();
  // An existing file keeps its mode under O_CREAT; narrow it before anything is written.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    auto ec = errno_generic();
    ::close(fd);
    return ec;
  }
  auto file = make_guard(::fdopen(fd, "wb"), std::fclose);
  if (!file) {
    auto ec = errno_generic();
    ::close(fd);
    return ec;
  }
  if (!write_ec_private_key(private_key.get(), file.get()))
    return fail(ec_t::tls_key_save_failure);
  return close_file(file);
}

outcome::result<key_pair_t> load_pair(const char* cert_path, const char* key_path) {
  auto cert_file = open_file(cert_path, "rb");
  if (!cert_file)
    return boost::system::error_code{errno, boost::system::system_category()};
  // Only checks that the file is seekable.
  if (std::fseek(cert_file.get(), 0, SEEK_END) != 0)
    return errno_generic();
  if (std::ftell(cert_file.get()) < 0)
    return errno_generic();
  std::rewind(cert_file.get());

  auto cert = make_guard(PEM_read_X509(cert_file.get(), nullptr, refuse_pass_phrase, nullptr), X509_free);
  if (!cert)
    return fail(ec_t::tls_cert_read_failure);

  auto key_file = open_file(key_path, "rb");
  if (!key_file)
    return errno_generic();
  auto key = make_guard(PEM_read_PrivateKey(key_file.get(), nullptr, refuse_pass_phrase, nullptr), EVP_PKEY_free);
  if (!key)
    return fail(ec_t::tls_key_read_failure);
  // A key of another pair would only fail later, on every connection.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return fail(ec_t::tls_key_read_failure);

  return make_pair(std::move(cert), std::move(key));
}

outcome::result<std::string> as_der(const X509* cert) {
  return as_der_impl(cert, [](BIO* bio, const X509* c) { return i2d_X509_bio(bio, c); });
}

namespace {

enum class sha256_status_t { done, unknown, failed };

// The one SHA-256 of both entry points. A lookup and a fresh context per call cost a few percent
// per block and contend on OpenSSL's method store across hashing threads: the algorithm is
// fetched once and each thread keeps one context.
sha256_status_t sha256(const void* data, std::size_t length, unsigned char* out) noexcept {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md)
    return sha256_status_t::unknown;
  struct context_t {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~context_t() { EVP_MD_CTX_free(ctx); }
  };
  thread_local context_t context;
  unsigned int written = 0;
  if (!context.ctx || EVP_DigestInit_ex(context.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, data, length) != 1 || EVP_DigestFinal_ex(context.ctx, out, &written) != 1)
    return sha256_status_t::failed;
  return sha256_status_t::done;
}

} // namespace

outcome::result<std::string> sha256_digest(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  switch (sha256(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()))) {
  case sha256_status_t::done:
    return out;
  case sha256_status_t::unknown:
    return fail(ec_t::tls_digest_unknown);
  case sha256_status_t::failed:
    break;
  }
  return fail(ec_t::tls_digest_failure);
}

void digest(const unsigned char* data, std::size_t length, unsigned char* out) noexcept {
  // This one cannot fail: should the kept context be unusable, the one-shot call tries afresh.
  if (sha256(data, length, out) != sha256_status_t::done) {
    ERR_clear_error();
    SHA256(data, length, out);
  }
}

outcome::result<std::string> get_common_name(const X509* cert) {
  char buffer[256] = {};
  int length = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer,
                                         sizeof(buffer));
  if (length < 0)
    return fail(ec_t::no_common_name);
  return std::string(buffer, static_cast<std::size_t>(length));
}

} // namespace tallowmere::utils
