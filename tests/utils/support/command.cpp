/*
 * Runs a shell command and returns its standard output, turning a failed start or exit status into
 * a test failure.
 */
#include "utils/support/command.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tallowmere::test {

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(("timeout 60 " + command).c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    out.append(buffer, n);
  // pclose waits for the command to end and yields its status.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

} // namespace tallowmere::test
