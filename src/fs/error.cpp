/*
 * Gives the layer's error codes their category and readable messages.
 */
#include "fs/error.h"

#include <array>
#include <string>
#include <string_view>

namespace tallowmere::fs {
namespace {

// Indexed by the numeric value of `error_code_t`: a new code needs its text at the same position.
constexpr std::array<std::string_view, 10> texts = {
    "success",        "unsafe file name", "path outside the folder",  "not a download",
    "symbolic link in the path", "not a regular file", "invalid block request", "update before the model",
    "a local entry of another kind is in the way", "local copy does not match the block's hash"};

class category_t final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "tallowmere_fs_error"; }
  std::string message(int value) const override {
    std::string_view text = "unknown";
    // The sign is tested before the cast. 5 gives "not a regular file (5)", 42 gives "unknown
    // (42)".
    if (value >= 0 && static_cast<std::size_t>(value) < texts.size())
      text = texts[static_cast<std::size_t>(value)];
    return std::string(text) + " (" + std::to_string(value) + ")";
  }
};

} // namespace

// Categories like this one compare by address, so every code must refer to this single instance.
const boost::system::error_category& error_code_category() noexcept {
  static const category_t category;
  return category;
}

} // namespace tallowmere::fs
