// Our TLS transports against the openssl command-line tool as an independent peer, and HTTPS
// without a key pair against a server certificate of a test CA. Loopback only.

#include "transport/support/fixture.h"
#include "transport/support/process.h"

#include "transport/http.h"
#include "transport/stream.h"
#include "utils/constants.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace transport_test {
namespace {

// Held as a string because it is used both inside expected output text and as one of the tool's
// arguments, and is also passed to our transports. It lives as long as the program, so a view of
// it cannot dangle.
const std::string alpn{tallowmere::constants::protocol_name};

// Gives each test two fresh identities, an event loop and a directory for the key files. Members
// are destroyed in reverse order, so `stream` goes before the key pairs it was given by pointer
// and before the loop whose supervisor it was created with.
class Interop : public ::testing::Test {
protected:
  void SetUp() override {
    // The command-line tool takes its certificate and key as file paths, so the in-memory pairs
    // are written out first. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(ours.pair.save((dir / "ours.pem").c_str(), (dir / "ours.key").c_str()).has_value());
    ASSERT_TRUE(theirs.pair.save((dir / "theirs.pem").c_str(), (dir / "theirs.key").c_str()).has_value());
  }

  /// Waits for the child to print `text` while the loop runs.
  bool wait_print(child_t& child, const std::string& text, std::chrono::milliseconds deadline = 10s) {
    // The loop keeps running while the output is polled, so our half of the connection makes
    // progress in the meantime. The result is false when the deadline passes first.
    return loop.run_until([&] { return child.printed(text); }, deadline);
  }

  /// An accepted TLS transport over the next connection to a fresh listener, and the listener's port.
  std::pair<transport::stream_sp_t, std::uint16_t> accept_one(child_t*& started, const std::vector<std::string>& client_args) {
    // The listener exists before the child is started, so the child's connect cannot come too
    // early.
    auto acceptor = loop.listen();
    auto port = acceptor.local_endpoint().port();
    std::optional<tcp::socket> accepted;
    acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket sock) {
      // After a timeout below, destroying the acceptor cancels the accept, and its handler may
      // still be run later with an error. Testing `ec` first keeps it away from `accepted`, which
      // is gone by then.
      if (!ec)
        accepted.emplace(std::move(sock));
    });
    auto args = client_args;
    args.push_back("-connect");
    args.push_back("127.0.0.1:" + std::to_string(port));
    // The child lives in the fixture, so it outlasts this call. A second call within a test
    // destroys the previous child, and a pointer handed out earlier through `started` is then no
    // longer valid.
    client.emplace(args);
    started = &*client;
    // On a timeout the returned pair holds a null stream and port 0, which is why callers assert
    // the stream before using it.
    if (!loop.run_until([&] { return accepted.has_value(); }))
      return {};
    return {transport::create_accepted_tls_stream(loop.sup.get(), &ours.pair, std::move(*accepted), alpn), port};
  }

  /// Our TLS client, expecting `expected`, connects to a local port and, once connected, runs
  /// its handshake. False when a step did not complete before the loop's deadline.
  bool client_handshake(std::uint16_t port, const decltype(identity_t::id)& expected, std::string_view offered,
                        outcome_t<tcp::endpoint>& connected, outcome_t<handshake_result_t>& hs) {
    auto uri = utils::parse("tcp://127.0.0.1:" + std::to_string(port) + "/");
    // Kept in the fixture and not in a local, because callers go on sending over the connection
    // after this returns.
    stream = transport::create_client_tls_stream(loop.sup.get(), &ours.pair, expected, *uri, false, offered);
    connect(*stream, loop.loopback(port), connected);
    if (!loop.run_until([&] { return connected.done(); }))
      return false;
    // A failed connect counts as a completed step: the result is true, the handshake is not
    // started and `hs` stays empty. Callers therefore have to look at `connected` or `hs` as well
    // as at the returned flag.
    if (!connected.value)
      return true;
    handshake(*stream, hs);
    return loop.run_until([&] { return hs.done(); });
  }

  /// Our client, expecting their identity and offering our protocol, completes a handshake with
  /// `server` on `port`; `hs` holds the result. A failure is fatal to the test.
  void handshake_with(child_t& server, std::uint16_t port, outcome_t<handshake_result_t>& hs) {
    outcome_t<tcp::endpoint> connected;
    // An ASSERT returns from the enclosing function and no further, so a failure here ends this
    // helper but not the test. Callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(client_handshake(port, theirs.id, alpn, connected, hs));
    ASSERT_TRUE(connected.value) << connected.error->message();
    ASSERT_TRUE(hs.value) << hs.error->message() << "\n" << server.output();
  }

  log_capture_t log;
  temp_dir_t dir;
  loop_t loop;
  identity_t ours{"ours"};
  identity_t theirs{"theirs"};
  std::optional<child_t> client;
  transport::stream_sp_t stream;
};

TEST_F(Interop, OurClientProvesOpensslServer) {
  auto port = free_port();
  // `-Verify` with a capital V makes the server demand a client certificate, which the subject
  // check at the end relies on. `-naccept 1` lets the process finish after one connection.
  child_t server{{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", dir / "theirs.pem",
                  "-key", dir / "theirs.key", "-Verify", "1", "-alpn", alpn, "-naccept", "1"}};
  // The tool prints ACCEPT once it is listening. Connecting before that could be refused.
  ASSERT_TRUE(wait_print(server, "ACCEPT")) << server.output();

  outcome_t<handshake_result_t> hs;
  ASSERT_NO_FATAL_FAILURE(handshake_with(server, port, hs));
  // The peer is tested before it is dereferenced in the comparison below.
  ASSERT_TRUE(hs.value->peer);
  EXPECT_EQ(*hs.value->peer, theirs.id);

  std::string text = "hello from tallowmere\n";
  outcome_t<std::size_t> sent;
  send(*stream, text, sent);
  ASSERT_TRUE(wait_print(server, "hello from tallowmere")) << server.output();
  // The write's completion may come after the server printed it; it must not outlive `sent`.
  ASSERT_TRUE(loop.run_until([&] { return sent.done(); }));
  EXPECT_TRUE(sent.value);
  // The tool prints this during the handshake, ahead of the application data already awaited
  // above, so the output is checked without another wait.
  EXPECT_TRUE(server.printed("ALPN protocols advertised by the client: " + alpn)) << server.output();
  // The server asked for and received our certificate.
  EXPECT_TRUE(server.printed("subject=CN = ours")) << server.output();
}

TEST_F(Interop, OurClientRejectsOpensslServerWithOtherId) {
  auto port = free_port();
  child_t server{{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", dir / "theirs.pem",
                  "-key", dir / "theirs.key", "-naccept", "1"}};
  ASSERT_TRUE(wait_print(server, "ACCEPT")) << server.output();
  outcome_t<tcp::endpoint> connected;
  outcome_t<handshake_result_t> hs;
  // The server proves `theirs` while the client is told to expect `ours`, so the certificate
  // itself is well formed and the id is what differs. If the connect had failed instead,
  // `hs.error` would stay empty and the next check would catch it.
  ASSERT_TRUE(client_handshake(port, ours.id, {}, connected, hs));
  EXPECT_TRUE(hs.error);
  auto warnings = log.warnings();
  // The count is asserted before the element is read, and it also shows that one refusal is logged
  // once.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "warning unexpected peer device_id. Got: " + std::string(theirs.id.get_short()) +
                             ", expected: " + std::string(ours.id.get_short()));
}

/// A certificate named as issued by `issuer` but signed by a key of its own: a chain
/// [forged, issuer] claims the issuer's identity without its key.
void write_forged(const utils::key_pair_t& issuer, const std::string& cert_path, const std::string& key_path) {
  auto key = utils::make_guard(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  auto cert = utils::make_guard(X509_new(), X509_free);
  ASSERT_TRUE(key && cert);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  // Issuer and subject names now match those of a real chain. The signature made below is what
  // does not fit, since it comes from the new key and not from the issuer's.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.cert.get()));
  // This pointer belongs to the certificate, so the entry is added in place and the name is
  // neither set back nor freed. In the call below, -1 as length takes the whole string, and -1 as
  // position appends the entry.
  auto name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("forged"), -1, -1, 0);
  // The validity runs from one hour ago to one day ahead, so a refusal cannot be put down to the
  // dates.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes after all the fields are set because the signature covers them. The call returns
  // the signature's size, or 0 on failure.
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  // The guards close both files when the function returns, so the contents are flushed before the
  // caller starts the tool that reads them.
  auto cert_file = utils::make_guard(std::fopen(cert_path.c_str(), "w"), std::fclose);
  auto key_file = utils::make_guard(std::fopen(key_path.c_str(), "w"), std::fclose);
  ASSERT_TRUE(cert_file && key_file);
  ASSERT_EQ(PEM_write_X509(cert_file.get(), cert.get()), 1);
  // No cipher and no passphrase are given, so the key is written unencrypted and the tool can load
  // it without prompting.
  ASSERT_EQ(PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

TEST_F(Interop, OurClientJudgesEndEntityNotChain) {
  write_forged(theirs.pair, dir / "forged.pem", dir / "forged.key");
  auto port = free_port();
  // `-cert_chain` makes the server send the genuine certificate after the forged one. The client
  // sees [forged, theirs], and code that matched the expected id against any element would accept
  // it.
  child_t server{{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", dir / "forged.pem",
                  "-key", dir / "forged.key", "-cert_chain", dir / "theirs.pem", "-naccept", "1"}};
  ASSERT_TRUE(wait_print(server, "ACCEPT")) << server.output();
  outcome_t<tcp::endpoint> connected;
  outcome_t<handshake_result_t> hs;
  ASSERT_TRUE(client_handshake(port, theirs.id, {}, connected, hs));
  EXPECT_TRUE(hs.error) << "a chain holding the expected certificate passed for its owner";
  auto warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // The forged certificate's id is not computed here, so the message is checked in parts: its
  // start, the expected id, and last that the id reported as received is not the expected one.
  EXPECT_EQ(warnings[0].find("warning unexpected peer device_id. Got: "), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("expected: " + std::string(theirs.id.get_short())), std::string::npos);
  EXPECT_EQ(warnings[0].find(std::string("Got: ") + std::string(theirs.id.get_short())), std::string::npos);
}

TEST_F(Interop, OurServerReportsOpensslClientId) {
  child_t* s_client = nullptr;
  // The local `stream` hides the fixture's member of the same name and is released at the end of
  // the test body. The accepting side is given no expected id; it reports whichever id the client
  // proves.
  auto [stream, port] = accept_one(s_client, {"openssl", "s_client", "-cert", dir / "theirs.pem", "-key",
                                              dir / "theirs.key", "-alpn", alpn});
  ASSERT_TRUE(stream);
  outcome_t<handshake_result_t> hs;
  handshake(*stream, hs);
  ASSERT_TRUE(loop.run_until([&] { return hs.done(); }));
  ASSERT_TRUE(hs.value) << hs.error->message() << "\n" << s_client->output();
  ASSERT_TRUE(hs.value->peer);
  EXPECT_EQ(*hs.value->peer, theirs.id);
  EXPECT_TRUE(hs.value->has_cert);

  std::string text = "hello from the accepting side\n";
  outcome_t<std::size_t> sent;
  send(*stream, text, sent);
  ASSERT_TRUE(wait_print(*s_client, "hello from the accepting side")) << s_client->output();
  ASSERT_TRUE(loop.run_until([&] { return sent.done(); }));
  EXPECT_TRUE(sent.value);
  // No selection callback: the accepting side chooses no protocol.
  EXPECT_TRUE(s_client->printed("No ALPN negotiated")) << s_client->output();
  EXPECT_TRUE(s_client->printed("subject=CN = ours")) << s_client->output();

  // This goes to the tool's standard input, which it forwards over the connection as application
  // data.
  s_client->write("and back\n");
  std::string buffer(64, '\0');
  outcome_t<std::size_t> received;
  recv(*stream, buffer, received);
  ASSERT_TRUE(loop.run_until([&] { return received.done(); }));
  ASSERT_TRUE(received.value);
  // The buffer keeps its 64 bytes whatever arrives, so it is cut to the received count: 9 here,
  // newline included.
  EXPECT_EQ(buffer.substr(0, *received.value), "and back\n");
}

TEST_F(Interop, OurServerRefusesOpensslClientWithoutCertificate) {
  child_t* s_client = nullptr;
  // Without `-cert` the tool has nothing to answer the certificate request with. The outcome is
  // judged on our side, because in TLS 1.3 a client can finish its own part before the server
  // rejects it.
  auto [stream, port] = accept_one(s_client, {"openssl", "s_client", "-alpn", alpn});
  ASSERT_TRUE(stream);
  outcome_t<handshake_result_t> hs;
  handshake(*stream, hs);
  ASSERT_TRUE(loop.run_until([&] { return hs.done(); }));
  EXPECT_TRUE(hs.error);
  // With no certificate there is no id to compare, so the refusal must not show up as an id
  // mismatch warning.
  EXPECT_TRUE(log.warnings().empty());
}

TEST_F(Interop, OurServerRefusesProtocolsBelowTls12) {
  child_t* s_client = nullptr;
  // The lowered security level lets the tool offer TLS 1.1 at all. At a stricter level it could
  // give up by itself, and our refusal would go untested.
  auto [stream, port] = accept_one(s_client, {"openssl", "s_client", "-cert", dir / "theirs.pem", "-key",
                                              dir / "theirs.key", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_TRUE(stream);
  outcome_t<handshake_result_t> hs;
  handshake(*stream, hs);
  ASSERT_TRUE(loop.run_until([&] { return hs.done(); }));
  ASSERT_TRUE(hs.error);
  // The alert reaches the child after our handshake has already ended, so it needs its own wait.
  // Its text shows that the version was the cause and not, say, the certificate.
  EXPECT_TRUE(wait_print(*s_client, "protocol version", 5s)) << s_client->output();
}

TEST_F(Interop, EverySuiteAloneHandshakesBothWays) {
  // The suites of both versions that an ECDSA identity can use, whatever order ours offer them in.
  struct case_t {
    const char* suite;
    bool tls13;
  } cases[] = {
      {"TLS_AES_256_GCM_SHA384", true},
      {"TLS_CHACHA20_POLY1305_SHA256", true},
      {"TLS_AES_128_GCM_SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", false},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", false},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", false},
      {"ECDHE-ECDSA-AES256-SHA384", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.suite);
    // Pins the tool to one version and one suite, for example `-tls1_3 -ciphersuites
    // TLS_AES_128_GCM_SHA256` or `-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256`. Two options are
    // needed because `-cipher` does not affect TLS 1.3 suites, and without the version a TLS 1.2
    // case would negotiate 1.3.
    std::vector<std::string> only{c.tls13 ? "-tls1_3" : "-tls1_2", c.tls13 ? "-ciphersuites" : "-cipher", c.suite};
    {
      auto port = free_port();
      std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                    dir / "theirs.pem", "-key", dir / "theirs.key", "-Verify", "1", "-naccept", "1"};
      args.insert(args.end(), only.begin(), only.end());
      child_t server{args};
      ASSERT_TRUE(wait_print(server, "ACCEPT")) << server.output();
      outcome_t<handshake_result_t> hs;
      ASSERT_NO_FATAL_FAILURE(handshake_with(server, port, hs));
      EXPECT_TRUE(wait_print(server, std::string("CIPHER is ") + c.suite)) << server.output();
      // The member would otherwise keep this connection open past the block, beyond the life of
      // the `server` object.
      stream.reset();
    }
    {
      child_t* s_client = nullptr;
      std::vector<std::string> args{"openssl", "s_client", "-cert", dir / "theirs.pem", "-key", dir / "theirs.key"};
      args.insert(args.end(), only.begin(), only.end());
      // Replaces the child left by the previous round. The transport is held by this local pair
      // and so ends with the block.
      auto accepted = accept_one(s_client, args);
      ASSERT_TRUE(accepted.first);
      outcome_t<handshake_result_t> hs;
      handshake(*accepted.first, hs);
      ASSERT_TRUE(loop.run_until([&] { return hs.done(); }));
      ASSERT_TRUE(hs.value) << hs.error->message() << "\n" << s_client->output();
      EXPECT_TRUE(wait_print(*s_client, std::string("Cipher is ") + c.suite)) << s_client->output();
    }
  }
}

/// A test CA, a server certificate for "localhost" signed by it, and an unrelated CA.
class Https : public ::testing::Test {
protected:
  void SetUp() override {
    // Runs `openssl req` to make a new P-256 key and, with it, either a self-signed certificate or
    // just a signing request.
    auto req = [&](const std::string& key, const std::string& out, const std::string& subject, bool self_signed) {
      std::vector<std::string> args{"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", dir / key, "-out", dir / out, "-subj", subject};
      if (self_signed) {
        // Position 2 is right after `openssl req`, so the option lands before `-newkey`. The
        // lifetime is added in this branch alone, as a signing request carries none.
        args.insert(args.begin() + 2, "-x509");
        args.insert(args.end(), {"-days", "2"});
      }
      return run_command(args);
    };
    ASSERT_TRUE(req("ca.key", "ca.pem", "/CN=tallowmere test ca", true));
    ASSERT_TRUE(req("other-ca.key", "other-ca.pem", "/CN=unrelated ca", true));
    ASSERT_TRUE(req("server.key", "server.csr", "/CN=localhost", false));
    {
      FILE* ext = std::fopen((dir / "ext.cnf").c_str(), "w");
      ASSERT_TRUE(ext);
      // The name must be supplied at signing time because `x509 -req` does not copy extensions
      // from the request by default. The file is closed before the tool reads it.
      std::fputs("subjectAltName=DNS:localhost\n", ext);
      std::fclose(ext);
    }
    ASSERT_TRUE(run_command({"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey",
                             dir / "ca.key", "-CAcreateserial", "-out", dir / "server.pem", "-days", "2", "-extfile",
                             dir / "ext.cnf"}));
    port = free_port();
    // `-www` makes the tool answer a GET with a status page. There is no `-naccept` here, since
    // one server process serves each case of the test in turn.
    server.emplace(std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                            dir / "server.pem", "-key", dir / "server.key", "-www"});
    ASSERT_TRUE(loop.run_until([&] { return server->printed("ACCEPT"); })) << server->output();
    // The value is copied into a string because a later setenv may invalidate the pointer. An
    // empty optional means the variable was not set, which differs from being set to nothing.
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old)
      saved_cert_file = old;
  }
  void TearDown() override {
    // The environment is shared by the whole process, so a changed value would leak into tests
    // that run later.
    if (saved_cert_file)
      setenv("SSL_CERT_FILE", saved_cert_file->c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }

  log_capture_t log;
  temp_dir_t dir;
  loop_t loop;
  std::uint16_t port = 0;
  std::optional<child_t> server;
  std::optional<std::string> saved_cert_file;
};

TEST_F(Https, ChecksServerChainAndHostWithoutKeyPair) {
  struct case_t {
    const char* name;
    std::string host;
    std::string roots;
    bool accepted;
  } cases[] = {
      {"test CA, right host", "localhost", "ca.pem", true},
      {"test CA, wrong host", "not-localhost.test", "ca.pem", false},
      {"unrelated CA", "localhost", "other-ca.pem", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trusted roots of a client without a key pair are the system's; the tool's variable
    // points them at the test CA.
    setenv("SSL_CERT_FILE", (dir / c.roots).c_str(), 1);
    // The host in the URI is the name the certificate is checked against. The connection goes to
    // the loopback address whatever the name, so `not-localhost.test` is not resolved.
    auto uri = utils::parse("https://" + c.host + ":" + std::to_string(port) + "/");
    ASSERT_TRUE(uri);
    transport::transport_config_t cfg{{}, *uri, loop.sup.get(), {}, true};
    auto http = transport::create_http(cfg);
    ASSERT_TRUE(http);
    outcome_t<tcp::endpoint> connected;
    connect(*http, loop.loopback(port), connected);
    ASSERT_TRUE(loop.run_until([&] { return connected.done(); }));
    ASSERT_TRUE(connected.value) << connected.error->message();
    outcome_t<handshake_result_t> hs;
    handshake(*http, hs);
    ASSERT_TRUE(loop.run_until([&] { return hs.done(); }));
    if (!c.accepted) {
      ASSERT_TRUE(hs.error);
      // An untrusted root and a wrong host are both reported as a verification failure, so one
      // text fits both rejected cases and rules out an unrelated error.
      EXPECT_NE(hs.error->message().find("certificate verify failed"), std::string::npos) << hs.error->message();
      continue;
    }
    ASSERT_TRUE(hs.value) << hs.error->message();
    ASSERT_TRUE(hs.value->peer);
    // Two levels are checked: the result does carry a peer entry, but the id inside it is empty.
    EXPECT_FALSE(*hs.value->peer) << "no device id without a key pair";

    std::string request = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    outcome_t<std::size_t> sent;
    // Write and read are both started before the loop runs again. The wait below covers both,
    // because each refers to locals of this iteration.
    send(*http, request, sent);
    boost::beast::flat_buffer buffer;
    transport::http_response_t response;
    outcome_t<std::size_t> reading;
    read(*http, buffer, response, reading);
    ASSERT_TRUE(loop.run_until([&] { return reading.done() && sent.done(); }));
    ASSERT_TRUE(reading.value) << reading.error->message();
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_NE(response.body().find("s_server"), std::string::npos);
  }
}

} // namespace
} // namespace transport_test
