/*
 * Builds digest and validation requests directly, without actors or threads, and checks that the
 * constructor arguments reach the payload fields.
 */
#include "hasher/messages.h"

#include <gtest/gtest.h>

#include <string>

TEST(HashingMessages, CarryTheirFieldsUntouched) {
  using namespace tallowmere;
  auto custom = trellis::make_message<hasher::payload::digest_response_t>(nullptr);
  // The first three arguments belong to the request wrapper; the rest are passed on to the
  // payload.
  trellis::wrapped_request_t<hasher::payload::digest_request_t> digest(7, nullptr, nullptr, std::string("abc"), 42u,
                                                                        custom);
  EXPECT_EQ(digest.request_payload.data, "abc");
  EXPECT_EQ(digest.request_payload.block_index, 42u);
  EXPECT_EQ(digest.request_payload.custom, custom);

  // Must outlive the validation request, whose payload only points into it. Equal data pointers
  // below prove that no copy was made.
  std::string block = "bytes owned elsewhere";
  trellis::wrapped_request_t<hasher::payload::validation_request_ptr_t> validation(8, nullptr, nullptr,
                                                                                    std::string_view(block),
                                                                                    std::string(32, 'h'), custom);
  EXPECT_EQ(validation.request_payload->data.data(), block.data()); // a view, not a copy
  EXPECT_EQ(validation.request_payload->hash, std::string(32, 'h'));
  EXPECT_EQ(validation.request_payload->custom, custom);
}
