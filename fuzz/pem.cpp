// Loads hostile certificate and key files as the daemon loads its identity at start-up. The
// input up to its first NUL byte is the certificate file, the rest the key file; without a NUL
// both files hold the whole input (one file with both blocks). A pair that loads gives DER forms
// that decode to the same objects and a device id; a pair with an EC key saves as the daemon
// saves its own and loads back to the same DER.
#include "seeds.h"

#include "model/device_id.h"
#include "utils/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

using namespace tallowmere;

namespace {

void must(bool ok) {
  if (!ok)
    __builtin_trap();
}

/// A file in memory, named through /proc; the descriptor closes with the object.
struct memory_file_t {
  explicit memory_file_t(std::string_view bytes = {}) : fd{::memfd_create("fuzz-pem", MFD_CLOEXEC)} {
    must(fd >= 0);
    must(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~memory_file_t() { ::close(fd); }
  memory_file_t(const memory_file_t&) = delete;
  memory_file_t& operator=(const memory_file_t&) = delete;

  int fd;
  std::string path;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void check_der(const utils::key_pair_t& pair) {
  auto* bytes = reinterpret_cast<const unsigned char*>(pair.cert_data.data());
  auto cert = utils::make_guard(d2i_X509(nullptr, &bytes, static_cast<long>(pair.cert_data.size())), X509_free);
  must(cert && X509_cmp(cert.get(), pair.cert.get()) == 0);
  bytes = reinterpret_cast<const unsigned char*>(pair.key_data.data());
  auto key = utils::make_guard(d2i_AutoPrivateKey(nullptr, &bytes, static_cast<long>(pair.key_data.size())),
                               EVP_PKEY_free);
  must(key && EVP_PKEY_eq(key.get(), pair.private_key.get()) == 1);
  must(model::device_id_t::from_cert(pair.cert_data).has_value());
  (void)utils::get_common_name(pair.cert.get());
}

// Files the daemon writes for a new identity: apart, and the two joined in one file.
fuzz::seeds_t make_seeds() {
  auto pair = utils::generate_pair("tallowmere");
  must(static_cast<bool>(pair));
  memory_file_t cert, key;
  must(static_cast<bool>(pair.value().save(cert.path.c_str(), key.path.c_str())));
  auto cert_text = contents(cert.path);
  auto key_text = contents(key.path);
  return {{"apart", cert_text + std::string(1, '\0') + key_text}, {"joined", cert_text + key_text}};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_if_asked(make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find('\0');
  auto cert_text = input.substr(0, split);
  auto key_text = split == input.npos ? input : input.substr(split + 1);
  memory_file_t cert_file(cert_text), key_file(key_text);
  ERR_clear_error();
  auto pair = utils::load_pair(cert_file.path.c_str(), key_file.path.c_str());
  if (!pair) {
    // Whatever failed, nothing is left on the thread's error queue for later TLS code to misread.
    if (auto left = ERR_peek_error()) {
      char text[256];
      ERR_error_string_n(left, text, sizeof(text));
      std::fprintf(stderr, "a failed load left on the error queue: %s\n", text);
      __builtin_trap();
    }
    return 0;
  }
  ERR_clear_error(); // a certificate with a damaged extension loads, with a note left there
  check_der(pair.value());
  if (!EVP_PKEY_is_a(pair.value().private_key.get(), "EC"))
    return 0; // only EC keys are written in the daemon's own form
  memory_file_t saved_cert, saved_key;
  if (!pair.value().save(saved_cert.path.c_str(), saved_key.path.c_str())) {
    ERR_clear_error();
    return 0; // an explicit-parameters curve has no named form to write
  }
  auto again = utils::load_pair(saved_cert.path.c_str(), saved_key.path.c_str());
  must(again && again.value().cert_data == pair.value().cert_data && again.value().key_data == pair.value().key_data);
  return 0;
}
