/*
 * Turns the numbers of model errors into readable text. make_error_code pairs an enumerator's
 * number with the one category object handed out here, and asking such a code for its text leads
 * to message(), which uses the number as an index into a constant table. The table and the enum
 * therefore have to keep the same order.
 */
#include "error.h"

#include <array>
#include <string>
#include <string_view>

namespace tallowmere::model {

namespace {

// The position is the error number, so a new enumerator needs its text at the same index and the
// array size raised with it. A size raised without a text would compile and leave an empty string
// there.
constexpr std::array<std::string_view, 35> texts = {
    "success",                                              // 0
    "peer device is unknown",                               // 1
    "no such device",                                       // 2
    "no such folder",                                       // 3
    "invalid block key prefix",                             // 4
    "invalid block key length",                             // 5
    "block deserialization failure",                        // 6
    "invalid device key prefix",                            // 7
    "invalid device sha256 digest",                         // 8
    "device deserialization failure",                       // 9
    "invalid folder key length",                            // 10
    "invalid folder prefix",                                // 11
    "invalid unknown folder prefix",                        // 12
    "folder deserialization failure",                       // 13
    "unknown folder deserialization failure",               // 14
    "file info deserialization failure",                    // 15
    "invalid file info key length",                         // 16
    "invalid file info prefix",                             // 17
    "invalid folder info key length prefix",                // 18
    "invalid folder info prefix",                           // 19
    "folder info deserialization failure",                  // 20
    "invalid ignored device key length",                    // 21
    "invalid ignored device prefix",                        // 22
    "ignored device deserialization failure",               // 23
    "invalid ignored folder prefix",                        // 24
    "ignored folder deserialization failure",               // 25
    "folder already exists",                                // 26
    "source device does not exist",                         // 27
    "folder does not exist",                                // 28
    "device does not exist",                                // 29
    "folder is already shared",                             // 30
    "device id is malformed",                               // 31
    "folder is not shared",                                 // 32
    "block size is invalid (i.e. greater than file size)",  // 33
    "blocks are not expected (e.g. in deleted file)",       // 34
};

} // namespace

const char* detail::error_code_category_t::name() const noexcept { return "model error"; }

std::string detail::error_code_category_t::message(int value) const {
  // The cast sends negative numbers past the end of the table, so one comparison covers both
  // bounds: 3 gives "no such folder (3)", -1 becomes 4294967295 and gives "unknown (-1)".
  auto index = static_cast<unsigned>(value);
  std::string text{index < texts.size() ? texts[index] : std::string_view{"unknown"}};
  text += " (";
  text += std::to_string(value);
  text += ")";
  return text;
}

const boost::system::error_category& error_code_category() noexcept {
  // Error codes refer to their category by address, so there has to be one object that lasts; it
  // is built on the first call.
  static const detail::error_code_category_t category;
  return category;
}

} // namespace tallowmere::model
