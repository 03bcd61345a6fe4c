/*
 * Checks the error category of the model: the text for each code, the fallback for numbers outside
 * the known range, and the conversion from the enum into a Boost error code.
 */
#include "model/error.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace tallowmere;

namespace {

struct text_case_t {
  int code;
  std::string_view message;
};

// Numbers past 34 and negative numbers fall back to "unknown", but still show the number so that a
// log entry can be traced.
constexpr text_case_t text_cases[] = {
    {0, "success (0)"},
    {1, "peer device is unknown (1)"},
    {5, "invalid block key length (5)"},
    {8, "invalid device sha256 digest (8)"},
    {12, "invalid unknown folder prefix (12)"},
    {18, "invalid folder info key length prefix (18)"},
    {23, "ignored device deserialization failure (23)"},
    {26, "folder already exists (26)"},
    {27, "source device does not exist (27)"},
    {31, "device id is malformed (31)"},
    {33, "block size is invalid (i.e. greater than file size) (33)"},
    {34, "blocks are not expected (e.g. in deleted file) (34)"},
    {35, "unknown (35)"},
    {40, "unknown (40)"},
    {-1, "unknown (-1)"},
    {-3, "unknown (-3)"},
};

} // namespace

TEST(ModelError, MessagesCarryTextAndCode) {
  for (auto& c : text_cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(model::error_code_category().message(c.code), c.message);
  }
}

TEST(ModelError, EveryCodeHasItsOwnText) {
  for (int code = 1; code <= 34; ++code) {
    SCOPED_TRACE(code);
    auto message = model::error_code_category().message(code);
    // The test looks for the fallback at the start and with its bracket, because valid messages
    // such as "peer device is unknown (1)" contain the same word.
    EXPECT_FALSE(message.starts_with("unknown ("));
    EXPECT_TRUE(message.ends_with(" (" + std::to_string(code) + ")"));
  }
}

TEST(ModelError, EnumConvertsIntoTheModelCategory) {
  // The enum converts implicitly, so callers can return it wherever a Boost error code is
  // expected.
  boost::system::error_code ec = model::error_code_t::folder_already_exists;
  EXPECT_EQ(ec.value(), 26);
  EXPECT_STREQ(ec.category().name(), "model error");
  EXPECT_EQ(ec.message(), "folder already exists (26)");
  EXPECT_EQ(ec, model::make_error_code(model::error_code_t::folder_already_exists));
}

TEST(ModelError, SameValueOfAnotherCategoryDiffers) {
  boost::system::error_code model_ec = model::error_code_t::no_such_device;
  boost::system::error_code generic_ec{2, boost::system::generic_category()};
  // Error codes compare by category as well as by value, so a number alone does not identify an
  // error.
  EXPECT_NE(model_ec, generic_ec);
}
