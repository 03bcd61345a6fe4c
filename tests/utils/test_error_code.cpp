/*
 * Pins the public face of the four error categories: their names, the message for each number, and
 * how codes compare and convert. The message table goes through the category objects directly,
 * whereas the later tests build codes from enumerators or adapt standard library codes. The last
 * two tests deal with adapted codes, whose category object has to stay valid for as long as a code
 * points at it.
 */
#include "utils/error_code.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tallowmere;

namespace {

// A row names its category because the same number has a different text in each one.
struct message_case_t {
  const boost::system::error_category& category;
  int value;
  const char* text;
};

TEST(ErrorCode, CategoryNames) {
  EXPECT_STREQ(utils::error_code_category().name(), "tallowmere_error");
  EXPECT_STREQ(utils::bep_error_code_category().name(), "tallowmere_bep_error");
  EXPECT_STREQ(utils::protocol_error_code_category().name(), "tallowmere_proto_error");
  EXPECT_STREQ(utils::request_error_code_category().name(), "tallowmere_request_error");
}

TEST(ErrorCode, MessagesCarryTextAndNumber) {
  const auto& g = utils::error_code_category();
  const auto& b = utils::bep_error_code_category();
  const auto& p = utils::protocol_error_code_category();
  const auto& r = utils::request_error_code_category();
  // Rows inside the numbering gaps, such as 11 to 28, and just past the ends expect "unknown",
  // still with the number appended. The value -2147483647 - 1 is the smallest int, written this
  // way because 2147483648 does not fit in an int.
  const message_case_t cases[] = {
      {g, 0, "success (0)"},
      {g, 1, "incomplete discovery reply (1)"},
      {g, 2, "no location (2)"},
      {g, 3, "no st (search target) (3)"},
      {g, 4, "no usn (4)"},
      {g, 5, "IGD (InternetGatewayDevice) mismatch (5)"},
      {g, 6, "Error parsing xml (6)"},
      {g, 7, "WAN device description was not found in the XML (7)"},
      {g, 8, "timeout occurred (8)"},
      {g, 9, "service not available (9)"},
      {g, 10, "config dir cannot be determined (10)"},
      {g, 11, "unknown (11)"},
      {g, 17, "unknown (17)"},
      {g, 27, "unknown (27)"},
      {g, 28, "unknown (28)"},
      {g, 29, "unexpected response code (29)"},
      {g, 30, "negative reannounce interval (30)"},
      {g, 31, "malformed json (31)"},
      {g, 32, "incorrect json (32)"},
      {g, 33, "malformed url (33)"},
      {g, 34, "malformed date (34)"},
      {g, 35, "transport is not available (35)"},
      {g, 36, "unknown (36)"},
      {g, 37, "unknown (37)"},
      {g, 38, "announce failed (38)"},
      {g, 39, "discovery failed (39)"},
      {g, 40, "endpoint failed (40)"},
      {g, 41, "port mapping failed (41)"},
      {g, 42, "cannot establish connection to the peer (42)"},
      {g, 43, "unknown (43)"},
      {g, 49, "unknown (49)"},
      {g, 50, "rx timeout (50)"},
      {g, 51, "tx timeout (51)"},
      {g, 52, "unknown (52)"},
      {g, 53, "unknown (53)"},
      {g, 54, "folder is already shared with the peer (54)"},
      {g, 55, "unknown sink (55)"},
      {g, 56, "default logger is missing or has no sinks (56)"},
      {g, 57, "peer is already connected (57)"},
      {g, 58, "cannot get public relays (58)"},
      {g, 59, "protocol error (59)"},
      {g, 60, "relay failure (60)"},
      {g, 61, "invalid device id (61)"},
      {g, 62, "too many messages in flight (62)"},
      {g, 63, "unknown (63)"},
      {g, -1, "unknown (-1)"},
      {g, -2147483647 - 1, "unknown (-2147483648)"},
      {b, 0, "success (0)"},
      {b, 1, "error parsing protobuf message (1)"},
      {b, 2, "unknown (2)"},
      {b, 3, "unexpected message (3)"},
      {b, 4, "response without request (4)"},
      {b, 5, "unknown (5)"},
      {b, -3, "unknown (-3)"},
      {p, 0, "success (0)"},
      {p, 1, "unknown folder (1)"},
      {p, 2, "digest mismatch (2)"},
      {p, 3, "unknown (3)"},
      {r, 0, "success (0)"},
      {r, 1, "generic error (1)"},
      {r, 2, "no such a file (2)"},
      {r, 3, "invalid file (3)"},
      {r, 4, "unknown (4)"},
  };
  for (const auto& c : cases) {
    // Numbers repeat between categories, so a failing row is identified by category name and value
    // together.
    SCOPED_TRACE(std::string(c.category.name()) + " " + std::to_string(c.value));
    EXPECT_EQ(c.category.message(c.value), c.text);
  }
}

TEST(ErrorCode, OnlyZeroIsSuccess) {
  EXPECT_FALSE(utils::make_error_code(utils::error_code_t::success).failed());
  EXPECT_TRUE(utils::make_error_code(utils::error_code_t::malformed_url).failed());
  EXPECT_TRUE(utils::make_error_code(utils::bep_error_code_t::protobuf_err).failed());
  EXPECT_FALSE(utils::make_error_code(utils::request_error_code_t::success).failed());
  auto ec = utils::make_error_code(utils::error_code_t::invalid_device_id);
  EXPECT_EQ(ec.value(), 61);
  // Addresses are compared because a Boost error code refers to its category by pointer, and the
  // accessor must hand out that same object.
  EXPECT_EQ(&ec.category(), &utils::error_code_category());
  // Initialising from a bare enumerator compiles only while the enum is registered with Boost as
  // an error code enum.
  boost::system::error_code implicit = utils::protocol_error_code_t::digest_mismatch;
  EXPECT_EQ(implicit, utils::make_error_code(utils::protocol_error_code_t::digest_mismatch));
  // The message table gives number 2 to both texts, so it is the category that has to keep these
  // codes apart.
  EXPECT_NE(implicit, utils::make_error_code(utils::request_error_code_t::no_such_file));
}

TEST(ErrorCode, AdaptKeepsValueAndMessage) {
  auto std_ec = std::make_error_code(std::errc::invalid_argument);
  auto ec = utils::adapt(std_ec);
  // 22 is the value of EINVAL on Linux, carried over unchanged.
  EXPECT_EQ(ec.value(), 22);
  EXPECT_TRUE(ec.failed());
  EXPECT_EQ(ec.message(), std_ec.message());
  EXPECT_STREQ(ec.category().name(), std_ec.category().name());
  // A standard code of zero means success and must still do so after it is adapted.
  EXPECT_FALSE(utils::adapt(std::error_code(0, std::generic_category())).failed());
}

TEST(ErrorCode, AdaptedCodeOutlivesItsThread) {
  auto same = utils::adapt(std::make_error_code(std::errc::io_error));
  auto again = utils::adapt(std::make_error_code(std::errc::timed_out));
  // Both codes come from the generic category, so adapting them must lead to one shared category
  // object. With a new object for each call, equal codes could compare unequal.
  EXPECT_EQ(&same.category(), &again.category());

  boost::system::error_code from_thread;
  // join() returns after the lambda has finished, so the write to the captured local is complete
  // before it is read below and needs no lock.
  std::thread([&] { from_thread = utils::adapt(std::make_error_code(std::errc::no_such_file_or_directory)); })
      .join();
  // The making thread is gone; its code must still be readable here.
  EXPECT_EQ(from_thread.message(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  // A category kept per thread would be destroyed with its thread and leave this code with a
  // dangling pointer. The equal address shows that the object is shared between threads.
  EXPECT_EQ(&from_thread.category(), &same.category());
}

} // namespace
