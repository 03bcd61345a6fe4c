#include "utils/error_code.h"
#include "utils/tls.h"

#include "utils/support/command.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <boost/filesystem.hpp>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

using namespace tallowmere;
namespace bfs = boost::filesystem;

namespace {

struct temp_dir_t {
  bfs::path path;
  temp_dir_t() : path{bfs::temp_directory_path() / bfs::unique_path("tls-%%%%-%%%%-%%%%")} {
    bfs::create_directories(path);
  }
  ~temp_dir_t() {
    boost::system::error_code ec;
    bfs::remove_all(path, ec);
  }
  std::string file(const char* name) const { return (path / name).string(); }
};

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string run(const std::string& command) { return test::run_command(command); }

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::time_t parse_openssl_date(const std::string& text) {
  std::tm tm{};
  EXPECT_NE(::strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << text;
  return ::timegm(&tm);
}

std::string line_value(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0)
      return line.substr(key.size() + 1);
  }
  return {};
}

std::size_t count_lines_starting(const std::string& output, const std::string& prefix) {
  std::size_t n = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    n += line.rfind(prefix, 0) == 0;
  return n;
}

class Tls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto pair = utils::generate_pair("tallowmere");
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = new utils::key_pair_t(std::move(pair.value()));
  }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }

  void save() {
    auto r = pair_->save(cert_path.c_str(), key_path.c_str());
    ASSERT_TRUE(r) << r.error().message();
  }

  static utils::key_pair_t* pair_;
  temp_dir_t dir;
  std::string cert_path = dir.file("cert.pem");
  std::string key_path = dir.file("key.pem");
};

utils::key_pair_t* Tls::pair_ = nullptr;

TEST_F(Tls, GeneratedCertificateReadsBackWithOpensslTool) {
  save();
  auto text = run("openssl x509 -noout -text -in " + cert_path);
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Public-Key: (384 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("ASN1 OID: secp384r1"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:FALSE\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n"
                      "                Digital Signature, Key Encipherment\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("X509v3 Extended Key Usage: \n"
                      "                TLS Web Server Authentication, "
                      "TLS Web Client Authentication\n"),
            std::string::npos)
      << text;
  // Exactly those three extensions.
  EXPECT_EQ(count_lines_starting(text, "            X509v3 "), 3u) << text;
  // Both the signature field inside the signed part and the outer algorithm.
  EXPECT_EQ(count_lines_starting(text, "        Signature Algorithm: ecdsa-with-SHA256"), 1u);
  EXPECT_EQ(count_lines_starting(text, "    Signature Algorithm: ecdsa-with-SHA256"), 1u);

  auto fields = run("openssl x509 -noout -subject -issuer -serial -startdate -enddate "
                    "-nameopt RFC2253 -in " +
                    cert_path);
  EXPECT_EQ(line_value(fields, "subject"), "CN=tallowmere") << fields;
  EXPECT_EQ(line_value(fields, "issuer"), "CN=tallowmere") << fields;

  auto serial = line_value(fields, "serial");
  ASSERT_FALSE(serial.empty()) << fields;
  ASSERT_LE(serial.size(), 16u) << serial;
  auto serial_value = std::stoull(serial, nullptr, 16);
  EXPECT_GE(serial_value, 1u);
  EXPECT_LE(serial_value, 0x7fffffffffffffffull);

  auto not_before = parse_openssl_date(line_value(fields, "notBefore"));
  auto not_after = parse_openssl_date(line_value(fields, "notAfter"));
  EXPECT_EQ(not_after - not_before, 2524568399);
  EXPECT_LE(std::abs(std::time(nullptr) - not_before), 3600);

  // Self-signed: it verifies with its own public key.
  EXPECT_EQ(X509_verify(pair_->cert.get(), X509_get0_pubkey(pair_->cert.get())), 1);
  EXPECT_EQ(run("openssl verify -CAfile " + cert_path + " " + cert_path), cert_path + ": OK\n");
}

TEST_F(Tls, SavedKeyIsUnencryptedSec1MatchingTheCertificate) {
  save();
  auto key_pem = read_file(key_path);
  EXPECT_EQ(key_pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << key_pem;
  EXPECT_EQ(key_pem.find("ENCRYPTED"), std::string::npos);
  // The tool re-encodes the SEC 1 structure (curve and public key included) identically.
  EXPECT_EQ(run("openssl ec -in " + key_path + " 2>/dev/null"), key_pem);

  auto text = run("openssl ec -noout -text -in " + key_path + " 2>/dev/null");
  EXPECT_NE(text.find("Private-Key: (384 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("ASN1 OID: secp384r1"), std::string::npos) << text;
  EXPECT_NE(text.find("NIST CURVE: P-384"), std::string::npos) << text;

  EXPECT_EQ(run("openssl ec -pubout -in " + key_path + " 2>/dev/null"),
            run("openssl x509 -noout -pubkey -in " + cert_path));

  auto cert_pem = read_file(cert_path);
  EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << cert_pem;
}

TEST_F(Tls, DerFormsMatchOpensslTool) {
  save();
  EXPECT_EQ(run("openssl x509 -outform DER -in " + cert_path), pair_->cert_data);
  EXPECT_EQ(run("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + key_path), pair_->key_data);
  auto der = utils::as_der(pair_->cert.get());
  ASSERT_TRUE(der);
  EXPECT_EQ(der.value(), pair_->cert_data);
}

TEST_F(Tls, KeyFileIsOwnerOnly) {
  struct stat st {};
  save();
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing readable file is narrowed too, before the key goes in.
  ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);
  save();
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Tls, SaveThenLoadRoundTrips) {
  save();
  auto loaded = utils::load_pair(cert_path.c_str(), key_path.c_str());
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto& pair = loaded.value();
  ASSERT_TRUE(pair.cert);
  ASSERT_TRUE(pair.private_key);
  EXPECT_EQ(pair.cert_data, pair_->cert_data);
  EXPECT_EQ(pair.key_data, pair_->key_data);
  EXPECT_EQ(EVP_PKEY_eq(pair.private_key.get(), pair_->private_key.get()), 1);
  auto cn = utils::get_common_name(pair.cert.get());
  ASSERT_TRUE(cn);
  EXPECT_EQ(cn.value(), "tallowmere");

  // The DER fields belong to the objects in the same pair.
  auto der = utils::as_der(pair.cert.get());
  ASSERT_TRUE(der);
  EXPECT_EQ(der.value(), pair.cert_data);
}

TEST_F(Tls, SaveToMissingDirectoryFails) {
  auto missing = dir.file("none/cert.pem");
  auto r = pair_->save(missing.c_str(), key_path.c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), boost::system::error_code(ENOENT, boost::system::generic_category()));

  auto r2 = pair_->save(cert_path.c_str(), dir.file("none/key.pem").c_str());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), boost::system::error_code(ENOENT, boost::system::generic_category()));
  EXPECT_TRUE(bfs::exists(cert_path)); // written before the key failed; left in place
}

// Runs `body` in a child process that has no controlling terminal and a pass phrase waiting
// on its standard input, as a daemon started from a script might. Returns what the body gave,
// followed by " (input read)" when anything consumed that input.
std::string without_terminal(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0)
    return "no pipe";
  auto pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    int in[2];
    if (::setsid() < 0 || ::pipe(in) != 0 || ::write(in[1], "secret\n", 7) != 7 || ::dup2(in[0], 0) < 0)
      ::_exit(2);
    ::close(in[1]);
    auto text = body();
    int left = 0;
    if (::ioctl(0, FIONREAD, &left) != 0 || left != 7)
      text += " (input read)";
    auto written = ::write(out[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed";
  return text;
}

std::string describe(const boost::system::error_code& ec) {
  return std::to_string(ec.value()) + " " + ec.category().name();
}

TEST_F(Tls, LoadFailuresCarryTheirCodes) {
  save();
  auto no_cn_cert = dir.file("no-cn.pem");
  auto no_cn_key = dir.file("no-cn-key.pem");
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /O=Example -keyout " +
      no_cn_key + " -out " + no_cn_cert + " 2>/dev/null");
  auto garbage = dir.file("garbage.txt");
  write_file(garbage, "this is no PEM block\n");
  auto missing = dir.file("missing.pem");
  auto encrypted = dir.file("encrypted.pem");
  run("openssl pkey -in " + key_path + " -aes256 -passout pass:secret -out " + encrypted);
  auto encrypted_legacy = dir.file("encrypted-legacy.pem");
  run("openssl ec -in " + key_path + " -aes256 -passout pass:secret -out " + encrypted_legacy + " 2>/dev/null");
  ASSERT_NE(read_file(encrypted_legacy).find("ENCRYPTED"), std::string::npos);
  auto other = utils::generate_pair("other");
  ASSERT_TRUE(other);
  auto other_cert = dir.file("other-cert.pem");
  auto other_key = dir.file("other-key.pem");
  ASSERT_TRUE(other.value().save(other_cert.c_str(), other_key.c_str()));

  const auto& generic = boost::system::generic_category();
  const auto& system = boost::system::system_category();
  const auto& ours = utils::error_code_category();
  struct case_t {
    const char* name;
    std::string cert;
    std::string key;
    bool common_name; // the failure shows when the name is read, not at load
    int value;
    const boost::system::error_category& category;
  };
  const case_t cases[] = {
      {"missing cert", missing, key_path, false, ENOENT, system},
      {"missing key", cert_path, missing, false, ENOENT, generic},
      {"cert without PEM", garbage, key_path, false, 22, ours},
      {"key file as cert", key_path, key_path, false, 22, ours},
      {"key without PEM", cert_path, garbage, false, 24, ours},
      {"cert as key", cert_path, cert_path, false, 24, ours},
      {"no CN", no_cn_cert, no_cn_key, true, 27, ours},
      // never a prompt, nor a pass phrase read from the input
      {"encrypted key", cert_path, encrypted, false, 24, ours},
      {"encrypted legacy key", cert_path, encrypted_legacy, false, 24, ours},
      // a pair that could never make a connection
      {"key of another pair", cert_path, other_key, false, 24, ours},
      {"cert of another pair", other_cert, key_path, false, 24, ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = without_terminal([&] {
      auto loaded = utils::load_pair(c.cert.c_str(), c.key.c_str());
      if (!c.common_name)
        return loaded ? std::string("loaded") : describe(loaded.error());
      if (!loaded)
        return "not loaded: " + describe(loaded.error());
      auto cn = utils::get_common_name(loaded.value().cert.get());
      return cn ? std::string("has a name") : describe(cn.error());
    });
    EXPECT_EQ(outcome, std::to_string(c.value) + " " + c.category.name());
  }
}

TEST(TlsName, LongCommonNameIsCutTo255Bytes) {
  auto cert = utils::make_guard(X509_new(), X509_free);
  ASSERT_TRUE(cert);
  std::string name(300, 'n');
  name[254] = 'x';
  name[255] = 'y';
  // Raw UTF8String entry: the ASCII path would refuse a name over the 64-byte upper bound.
  ASSERT_EQ(X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName,
                                       V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(name.data()),
                                       static_cast<int>(name.size()), -1, 0),
            1);
  auto cn = utils::get_common_name(cert.get());
  ASSERT_TRUE(cn);
  EXPECT_EQ(cn.value(), name.substr(0, 255));
}

TEST(TlsName, OverlongAsciiNameFailsCertificateCreation) {
  auto pair = utils::generate_pair(std::string(65, 'n').c_str());
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error(), utils::make_error_code(utils::error_code_t::tls_cert_failure));
}

TEST(TlsName, FreshPairsDiffer) {
  auto a = utils::generate_pair("a");
  auto b = utils::generate_pair("a");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.value().key_data, b.value().key_data);
  EXPECT_NE(a.value().cert_data, b.value().cert_data);
}

TEST(Sha256, MatchesSha256sum) {
  temp_dir_t dir;
  std::string big(5 * 1024 * 1024 + 3, '\0');
  std::mt19937 gen(7);
  for (auto& c : big)
    c = static_cast<char>(gen());
  struct case_t {
    const char* name;
    std::string data;
  };
  const case_t cases[] = {
      {"empty", ""},
      {"abc", "abc"},
      {"binary", std::string("\0\xff\x80 zero\0inside", 16)},
      {"one block boundary", std::string(64, 'a')},
      {"several MiB", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.file("input.bin");
    write_file(path, c.data);
    auto expected = run("sha256sum " + path).substr(0, 64);

    auto digest = utils::sha256_digest(c.data);
    ASSERT_TRUE(digest);
    ASSERT_EQ(digest.value().size(), 32u);
    EXPECT_EQ(hex(digest.value()), expected);

    unsigned char raw[32];
    utils::digest(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size(), raw);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(raw), 32)), expected);
  }
}

TEST(Guard, ReleasesOnScopeExitAndPassesOwnershipOnMove) {
  int released = 0;
  int value = 0;
  {
    auto g = utils::make_guard(&value, [&](int*) { ++released; });
    auto moved = std::move(g);
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  {
    auto empty = utils::make_guard(static_cast<int*>(nullptr), [&](int*) { ++released; });
  }
  EXPECT_EQ(released, 1); // an empty owner releases nothing
}

TEST(X509Handle, FreesOwnedCertificate) {
  utils::x509_t empty;
  EXPECT_FALSE(empty);
  utils::x509_t owned{X509_new()};
  EXPECT_TRUE(owned);
}

} // namespace
