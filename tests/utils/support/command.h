#pragma once

#include <string>

namespace tallowmere::test {

/// Standard output of a shell command run under a 60 s time-out; a non-zero exit status is a
/// test failure. For command-line tools used as independent checkers.
std::string run_command(const std::string& command);

} // namespace tallowmere::test
