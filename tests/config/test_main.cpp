/*
 * Runs config::generate_config on paths under a temporary root and compares the returned settings,
 * the directories it makes and the log text it writes. The fixture swaps the process-wide spdlog
 * logger for one that writes into a string, so a test can compare log output exactly, and puts the
 * old logger back afterwards. Some tests create the target directory first and others leave it
 * missing, because that decides whether a log line is expected. The device id is checked by a
 * separate Python script instead of the project's own code.
 */
#include "config/main.h"
#include "config/support/config_test.h"
#include "utils/error_code.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace tallowmere;
namespace bfs = boost::filesystem;

namespace {

// Independent check of a device id text: 8 dash-joined groups of 7, base32 with a Luhn mod 32
// check character after every 13 data characters.
constexpr const char* device_id_check = R"(
import sys
A = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
text = sys.argv[1]
groups = text.split("-")
assert len(text) == 63 and len(groups) == 8 and all(len(g) == 7 for g in groups), text
raw = "".join(groups)
for i in range(4):
    chunk = raw[i * 14:(i + 1) * 14]
    total, factor = 0, 1
    for c in chunk[:-1]:
        add = factor * A.index(c)
        total += add // 32 + add % 32
        factor = 3 - factor
    assert A[(32 - total % 32) % 32] == chunk[-1], chunk
print("ok")
)";

class GenerateConfig : public test::ConfigDirTest {
protected:
  void SetUp() override {
    ConfigDirTest::SetUp();
    // The default logger is global to the process, so the old one is kept for TearDown to restore.
    // Otherwise later tests would log through a sink that refers to a destroyed stream.
    previous_ = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    auto logger = std::make_shared<spdlog::logger>("", sink);
    // spdlog drops messages below info by default; at trace level, an unexpected debug message
    // would also show up in the exact comparisons.
    logger->set_level(spdlog::level::trace);
    // Level and text alone, without a timestamp, give predictable lines such as "info creating
    // directory /x".
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  void TearDown() override {
    spdlog::set_default_logger(previous_);
    ConfigDirTest::TearDown();
  }

  // The sink holds a reference to this stream, so the stream must outlive the time its logger is
  // the default one.
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(GenerateConfig, FillsEveryDefault) {
  // A directory other than root_/tallowmere makes the key and certificate paths come out in full,
  // not relative to the home directory.
  auto dir = root_ / "elsewhere";
  bfs::create_directories(dir);
  auto r = config::generate_config(dir / "tallowmere.toml");
  ASSERT_TRUE(r) << r.error().message();
  const auto& c = r.value();

  EXPECT_EQ(c.config_path, dir / "tallowmere.toml");
  // The shared data location follows the configuration home, not the directory of the file passed
  // in.
  EXPECT_EQ(c.default_location, root_ / "tallowmere" / "shared_data");
  EXPECT_EQ(c.timeout, 5000u);
  EXPECT_EQ(c.hasher_threads, 3u);
  std::string host;
  // Python gives an independent answer for the host name; end='' drops the newline that would
  // break the comparison.
  ASSERT_EQ(test::run_python("import socket; print(socket.gethostname(), end='')", "", host), 0);
  EXPECT_EQ(c.device_name, host);

  ASSERT_EQ(c.log_configs.size(), 1u);
  EXPECT_EQ(c.log_configs[0].name, "default");
  EXPECT_EQ(c.log_configs[0].level, 2);
  EXPECT_EQ(c.log_configs[0].sinks, std::vector<std::string>{"stdout"});

  EXPECT_TRUE(c.local_discovery_config.enabled);
  EXPECT_EQ(c.local_discovery_config.port, 21027);
  EXPECT_EQ(c.local_discovery_config.frequency, 30000u);

  const auto& gd = c.global_discovery_config;
  EXPECT_TRUE(gd.enabled);
  EXPECT_EQ(gd.announce_url.proto, "https");
  EXPECT_EQ(gd.announce_url.port, 443);
  EXPECT_EQ(gd.announce_url.path, "/");
  // The host is only required to be present, so the server can change without touching this test.
  EXPECT_FALSE(gd.announce_url.host.empty());
  EXPECT_EQ(gd.cert_file, dir.string() + "/cert.pem");
  EXPECT_EQ(gd.key_file, dir.string() + "/key.pem");
  EXPECT_EQ(gd.rx_buff_size, 32768u);
  EXPECT_EQ(gd.timeout, 3000u);
  std::string checked;
  // The id becomes the script's argument, and a failed assert gives a nonzero exit. Without its 7
  // dashes the 63-character text has 56 characters, or 4 chunks of 13 data characters plus a check
  // character. A doubled value such as 40 adds 40 / 32 + 40 % 32 = 1 + 8 = 9 to the sum.
  EXPECT_EQ(test::run_python(device_id_check, gd.device_id, checked), 0) << checked;

  EXPECT_TRUE(c.upnp_config.enabled);
  EXPECT_EQ(c.upnp_config.max_wait, 1u);
  EXPECT_EQ(c.upnp_config.external_port, 22001);
  EXPECT_EQ(c.upnp_config.rx_buff_size, 65536u);
  EXPECT_FALSE(c.upnp_config.debug);

  EXPECT_TRUE(c.relay_config.enabled);
  // Unlike the announce address, this one is stored as text, so it is parsed here before its parts
  // are compared.
  auto relay = utils::parse(c.relay_config.discovery_url);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->proto, "https");
  EXPECT_EQ(relay->path, "/endpoint");
  EXPECT_FALSE(relay->host.empty());
  EXPECT_EQ(c.relay_config.rx_buff_size, 1048576u);

  const auto& b = c.bep_config;
  EXPECT_EQ(b.rx_buff_size, 16777216u);
  EXPECT_EQ(b.tx_buff_limit, 8388608u);
  EXPECT_EQ(b.connect_timeout, 5000u);
  EXPECT_EQ(b.request_timeout, 60000u);
  EXPECT_EQ(b.tx_timeout, 90000u);
  EXPECT_EQ(b.rx_timeout, 300000u);
  EXPECT_EQ(b.blocks_max_requested, 16u);
  EXPECT_EQ(b.blocks_simultaneous_write, 32u);

  EXPECT_TRUE(c.dialer_config.enabled);
  EXPECT_EQ(c.dialer_config.redial_timeout, 300000u);
  EXPECT_EQ(c.fs_config.temporally_timeout, 86400000u);
  EXPECT_EQ(c.fs_config.mru_size, 128u);
  // This is 2^34, which does not fit in 32 bits, so it also shows that the field is wide enough.
  EXPECT_EQ(c.db_config.upper_limit, 17179869184LL);
  EXPECT_EQ(c.db_config.uncommitted_threshold, 150u);

  EXPECT_EQ(log_.str(), ""); // the directory existed
}

TEST_F(GenerateConfig, CreatesMissingDirectoriesForTheOwnerOnly) {
  auto dir = root_ / "a" / "b" / "c";
  ASSERT_TRUE(config::generate_config(dir / "tallowmere.toml"));
  // Three missing levels produce one log line, naming the deepest directory.
  EXPECT_EQ(log_.str(), "info creating directory " + dir.string() + "\n");
  ASSERT_TRUE(bfs::is_directory(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u); // it will hold the private key

  // Emptying the capture lets the second call be judged alone: the directory now exists, so
  // nothing is logged.
  log_.str("");
  ASSERT_TRUE(config::generate_config(dir / "tallowmere.toml"));
  EXPECT_EQ(log_.str(), "");
}

TEST_F(GenerateConfig, DefaultDirectoryKeepsHomeRelativeKeyPaths) {
  auto r = config::generate_config(root_ / "tallowmere" / "tallowmere.toml");
  ASSERT_TRUE(r);
  EXPECT_EQ(config::home_config_dir, "~/tallowmere");
  EXPECT_EQ(r.value().global_discovery_config.cert_file, "~/tallowmere/cert.pem");
  EXPECT_EQ(r.value().global_discovery_config.key_file, "~/tallowmere/key.pem");
}

TEST_F(GenerateConfig, FailsWithoutConfigHomeAfterCreatingTheDirectory) {
  test::env_guard_t no_xdg{"XDG_CONFIG_HOME", std::nullopt};
  test::env_guard_t no_home{"HOME", std::nullopt};
  auto dir = root_ / "new";
  auto r = config::generate_config(dir / "tallowmere.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), utils::make_error_code(utils::error_code_t::cant_determine_config_dir));
  // The directory is made before the configuration home is looked up, so a failed call still
  // leaves it behind. The log lines below confirm that order.
  EXPECT_TRUE(bfs::is_directory(dir));
  EXPECT_EQ(log_.str(), "info creating directory " + dir.string() +
                            "\nwarning cannot get config dir: config dir cannot be determined (10)\n");
}

TEST_F(GenerateConfig, ReportsDirectoryThatCannotBeCreated) {
  // The temporary stream closes at the end of this statement, so the file exists before the call.
  // A regular file cannot have children, which makes creating "sub" fail.
  std::ofstream{(root_ / "plain").string()} << "a file";
  auto r = config::generate_config(root_ / "plain" / "sub" / "tallowmere.toml");
  ASSERT_FALSE(r);
  EXPECT_NE(log_.str().find("error cannot create dirs: " + r.error().message()), std::string::npos) << log_.str();
}

} // namespace
