#pragma once
// The fixture of the peer session tests: the session rig with a scripted peer (its own
// certificate, raw frames) at the other end of the connection, and the log lines kept.

#include "net/support/session_rig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tallowmere::test::session {

struct session_fixture_t : ::testing::Test, session_rig_t {
  ~session_fixture_t() override { EXPECT_TRUE(end_session()); }

  /// A TLS connection to a new scripted peer.
  void connect() {
    peer = std::make_unique<bep_peer_t>(loop.io, remote.pair);
    ASSERT_EQ(dial(peer->port(), [&] { return peer->ready(); }), "");
  }

  /// A session that has said Hello both ways and reported the device online.
  void open(const std::string& with_hello = {}) {
    ASSERT_NO_FATAL_FAILURE(connect());
    peer->write(hello_bytes("remote-device") + with_hello);
    auto reports = coordinator->reports.size();
    ASSERT_TRUE(start_session());
    ASSERT_TRUE(run_until([&] { return peer->count(0) == 1 && coordinator->reports.size() > reports; }));
    ASSERT_EQ(coordinator->reports.back().state, model::device_state_t::online);
  }

  /// As open, and the controller has started the session's reading.
  void open_controlled(const std::string& with_hello = {}) {
    ASSERT_NO_FATAL_FAILURE(open(with_hello));
    controller->start_reading(session->get_address());
    deliver();
    run_for(20ms);
  }

  /// The reason of the one Close the peer received, or a text saying there was none.
  std::string close_reason() const {
    auto closes = peer->all<proto::Close>();
    if (closes.size() != 1)
      return "<" + std::to_string(closes.size()) + " closes>";
    return closes[0]->reason();
  }

  // Made before any session, which takes its logger when it is made.
  log_lines_t log;
  std::unique_ptr<bep_peer_t> peer;
};

} // namespace tallowmere::test::session
