#include "utils/error_code.h"
#include "utils/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

using namespace tallowmere;
namespace fs = boost::filesystem;

namespace {

// Saves the variables the directory lookup reads and puts them back afterwards.
class PlatformEnv : public ::testing::Test {
protected:
  void SetUp() override {
    for (auto& saved : saved_) {
      const char* value = std::getenv(saved.name);
      saved.value = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  void TearDown() override {
    for (auto& saved : saved_)
      put(saved.name, saved.value);
  }
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

private:
  struct saved_t {
    const char* name;
    std::optional<std::string> value;
  };
  saved_t saved_[2] = {{"XDG_CONFIG_HOME", {}}, {"HOME", {}}};
};

struct dir_case_t {
  const char* name;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::optional<std::string> expected_home; // nullopt: the lookup fails
};

TEST_F(PlatformEnv, DirectoryMatrix) {
  const dir_case_t cases[] = {
      {"xdg and home set", "/x/cfg", "/home/u", "/x/cfg"},
      {"only xdg set", "/x/cfg", std::nullopt, "/x/cfg"},
      {"empty xdg falls back to home", "", "/home/u", "/home/u/.config"},
      {"empty xdg and empty home", "", "", std::nullopt},
      {"only an empty home", std::nullopt, "", std::nullopt},
      {"only home set", std::nullopt, "/home/u", "/home/u/.config"},
      {"neither set", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("XDG_CONFIG_HOME", c.xdg);
    put("HOME", c.home);
    auto home = utils::get_home_dir();
    auto config = utils::get_default_config_dir();
    if (!c.expected_home) {
      ASSERT_FALSE(home);
      ASSERT_FALSE(config);
      EXPECT_EQ(home.error(), utils::make_error_code(utils::error_code_t::cant_determine_config_dir));
      EXPECT_EQ(config.error(), utils::make_error_code(utils::error_code_t::cant_determine_config_dir));
      continue;
    }
    ASSERT_TRUE(home);
    ASSERT_TRUE(config);
    EXPECT_EQ(home.value(), fs::path(*c.expected_home));
    EXPECT_EQ(config.value(), fs::path(*c.expected_home) / "tallowmere");
  }
}

TEST_F(PlatformEnv, DefaultConfigDirText) {
  put("XDG_CONFIG_HOME", std::nullopt);
  put("HOME", std::string("/home/u"));
  auto config = utils::get_default_config_dir();
  ASSERT_TRUE(config);
  EXPECT_EQ(config.value().string(), "/home/u/.config/tallowmere");
}

struct expand_case_t {
  const char* name;
  std::string text;
  bool home_known;
  std::string expected;
};

TEST(ExpandHome, Cases) {
  const expand_case_t cases[] = {
      {"tilde slash", "~/certs/cert.pem", true, "/h/cfg/certs/cert.pem"},
      {"tilde slash only", "~/", true, "/h/cfg"},
      {"backslashes become slashes", "~/a\\b\\c.pem", true, "/h/cfg/a/b/c.pem"},
      {"lone tilde", "~", true, "~"},
      {"tilde backslash", "~\\x", true, "~\\x"},
      {"tilde user", "~user/x", true, "~user/x"},
      {"absolute path untouched", "/etc/x\\y", true, "/etc/x\\y"},
      {"tilde not first", "a/~/b", true, "a/~/b"},
      {"empty text", "", true, ""},
      {"home unknown", "~/x", false, "~/x"},
  };
  const utils::outcome::result<fs::path> known = fs::path("/h/cfg");
  const utils::outcome::result<fs::path> unknown =
      utils::make_error_code(utils::error_code_t::cant_determine_config_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::expand_home(c.text, c.home_known ? known : unknown), c.expected);
  }
}

TEST(ExpandHome, BackslashesOfTheHomeDirectoryToo) {
  const utils::outcome::result<fs::path> home = fs::path("/h\\w");
  EXPECT_EQ(utils::expand_home("~/x", home), "/h/w/x");
}

TEST(PlatformStartup, IgnoresSigpipe) {
  utils::platform_startup();
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  // Survives a raised SIGPIPE.
  EXPECT_EQ(std::raise(SIGPIPE), 0);
  utils::platform_shutdown();
}

// Puts the default dispositions of SIGINT and SIGTERM back, so no later test is affected.
struct default_dispositions_t {
  ~default_dispositions_t() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
};

TEST(ShutdownHandler, EitherSignalSetsTheFlagAndTheProcessGoesOn) {
  default_dispositions_t restore;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    static std::atomic_bool flag{false};
    flag = false;
    ASSERT_TRUE(utils::install_shutdown_handler(flag));
    ASSERT_EQ(std::raise(sig), 0);
    EXPECT_TRUE(flag.load());
    // A second signal leaves it set.
    ASSERT_EQ(std::raise(sig), 0);
    EXPECT_TRUE(flag.load());
  }
}

TEST(ShutdownHandler, RestartsInterruptedCalls) {
  default_dispositions_t restore;
  static std::atomic_bool flag{false};
  ASSERT_TRUE(utils::install_shutdown_handler(flag));
  struct sigaction current {};
  for (int sig : {SIGINT, SIGTERM}) {
    ASSERT_EQ(sigaction(sig, nullptr, &current), 0);
    EXPECT_TRUE(current.sa_flags & SA_RESTART) << sig;
    EXPECT_NE(current.sa_handler, SIG_DFL) << sig;
  }
}

} // namespace
