#pragma once
// The fixture of the relay tests over real sockets: two devices that know each other, each
// with its network side on one event loop, and the test relay. Logs are captured at trace level
// from the start; at the end both sides are shut down and the log is searched for every session
// key the relay handed out.

#include "net/support/connection_stand_ins.h"
#include "net/support/relay_server.h"

#include <gtest/gtest.h>

#include <optional>

namespace tallowmere::test::conn {

struct relayed_pair_t : ::testing::Test {
  relayed_pair_t();
  void SetUp() override;
  void TearDown() override;

  std::optional<log_capture_t> log{std::in_place}; // first: the actors take their loggers when made
  boost::asio::io_context io;
  side_t a{io, "alpha"};
  side_t b{io, "beta"};
  relay::relay_server_t server{io};
};

} // namespace tallowmere::test::conn
