#pragma once

// Shared helpers of the configuration tests: a scratch directory with the user's configuration
// home pointed into it, member-wise comparison, and an outside TOML checker.

#include "config/main.h"

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallowmere::test {

// Sets (or, with nullopt, unsets) an environment variable for the lifetime of the value.
class env_guard_t {
public:
  env_guard_t(const char* name, std::optional<std::string> value);
  env_guard_t(const env_guard_t&) = delete;
  env_guard_t& operator=(const env_guard_t&) = delete;
  ~env_guard_t();

private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A fresh directory that also serves as $XDG_CONFIG_HOME; removed at the end.
class ConfigDirTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  boost::filesystem::path root_;
  std::optional<env_guard_t> xdg_;
};

// Every member of two configurations, with the member's name in the failure.
void expect_same(const config::main_t& a, const config::main_t& b);

// Runs python3 with `script` and `arg` as sys.argv[1]; returns its exit code and puts its
// output in `output`.
int run_python(const std::string& script, const std::string& arg, std::string& output);

} // namespace tallowmere::test
