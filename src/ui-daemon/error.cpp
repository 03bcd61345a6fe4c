#include "ui-daemon/error.h"

#include <array>
#include <string_view>

namespace tallowmere::daemon {
namespace {

// Word for word as operators and scripts have always seen them, "is is" included.
constexpr std::array<std::string_view, 10> texts = {
    "success",
    "command is missing",
    "", // unknown_command has no text of its own
    "invalid device id",
    "device label is missing",
    "folder label is missing",
    "folder is missing",
    "device is is missing",
    "folder path is missing",
    "specified argument is not a number",
};

} // namespace

namespace detail {

const char* error_code_category::name() const noexcept { return "tallowmere_daemon_error"; }

std::string error_code_category::message(int value) const {
  std::string_view text = "unknown";
  if (value >= 0 && static_cast<std::size_t>(value) < texts.size() && !texts[static_cast<std::size_t>(value)].empty())
    text = texts[static_cast<std::size_t>(value)];
  std::string out(text);
  out += " (";
  out += std::to_string(value);
  out += ')';
  return out;
}

} // namespace detail

const boost::system::error_category& error_code_category() noexcept {
  static const detail::error_code_category category;
  return category;
}

} // namespace tallowmere::daemon
