// The peer session's receiving half over real TLS on loopback against a scripted peer: frames
// cut at every kind of boundary, the receive buffer's limits, forwarding order, block requests
// and their Responses, and each way a peer's input ends the session.

#include "net/support/session_fixture.h"

#include "proto/internal/byte_order.h"
#include "utils/error_code.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tallowmere::test::session {
namespace {

using PeerActorReading = session_fixture_t;

/// An Index frame of exactly `size` bytes.
std::string index_frame_of_size(std::size_t size) {
  auto name = static_cast<std::int64_t>(size) - 16;
  for (int i = 0; i < 8; ++i) {
    auto frame = frame_bytes(index_named(std::string(static_cast<std::size_t>(name), 'x')));
    if (frame.size() == size)
      return frame;
    name += static_cast<std::int64_t>(size) - static_cast<std::int64_t>(frame.size());
  }
  throw std::runtime_error("no index frame of that size");
}

/// A frame with any header type and body bytes, as a hostile peer may write it.
std::string raw_frame(int type, const std::string& body) {
  proto::Header header;
  header.set_type(static_cast<proto::MessageType>(type));
  auto head = header.SerializeAsString();
  std::string out(2, '\0');
  proto::internal::store_be16(reinterpret_cast<std::uint8_t*>(out.data()), static_cast<std::uint16_t>(head.size()));
  out += head;
  std::string length(4, '\0');
  proto::internal::store_be32(reinterpret_cast<std::uint8_t*>(length.data()), static_cast<std::uint32_t>(body.size()));
  return out + length + body;
}

std::vector<std::string> forwarded_folders(const controller_t& controller) {
  std::vector<std::string> out;
  for (auto& message : controller.forwarded)
    if (auto* index = std::get_if<1>(&message->payload))
      out.push_back((*index)->folder());
  return out;
}

/// The sum of the numbers that follow `marker` in the log lines.
std::size_t sum_after(const log_lines_t& log, const std::string& marker) {
  std::size_t sum = 0;
  for (auto& line : log.lines())
    if (auto at = line.find(marker); at != std::string::npos)
      sum += std::strtoull(line.c_str() + at + marker.size(), nullptr, 10);
  return sum;
}

TEST_F(PeerActorReading, FramesAtEveryBoundary) {
  bep.rx_buff_size = 1024; // below a Response for the largest block: the buffer holds one anyway
  const auto buffer = net::peer_actor_t::rx_buffer_size(bep.rx_buff_size);
  ASSERT_EQ(buffer, proto::max_block_size + net::peer_actor_t::response_overhead);
  struct case_t {
    const char* name;
    std::string bytes;
    std::size_t piece; ///< 0: one write
    std::size_t forwards;
    std::string code; ///< empty: the session goes on
  };
  std::string many;
  for (int i = 0; i < 300; ++i)
    many += frame_bytes(index_named("f" + std::to_string(i)));
  const case_t cases[] = {
      {"one frame over many reads", frame_bytes(index_named(std::string(300, 's'))), 7, 1, {}},
      {"many frames in one read", many, 0, 300, {}},
      {"a frame of exactly the buffer size", index_frame_of_size(buffer), 0, 1, {}},
      {"a frame one byte larger", index_frame_of_size(buffer + 1), 0, 0, "tallowmere_error/45"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller->forwarded.clear();
    controller->terminations.clear();
    auto reads = log.count("bytes, total = ");
    ASSERT_NO_FATAL_FAILURE(open_controlled());
    if (c.piece)
      peer->write_pieces(c.bytes, c.piece, 5ms);
    else
      peer->write(c.bytes);
    if (c.code.empty()) {
      ASSERT_TRUE(run_until([&] { return controller->forwarded.size() == c.forwards; }));
      EXPECT_EQ(session->get_state(), trellis::state_t::operational);
    } else {
      ASSERT_TRUE(wait_end());
      EXPECT_EQ(code_of(controller->terminations.back()), c.code);
      EXPECT_TRUE(log.has("read_more, rx buffer limit reached, " + std::to_string(buffer)));
      EXPECT_TRUE(controller->forwarded.empty());
    }
    if (c.piece) {
      EXPECT_GE(log.count("bytes, total = ") - reads, 10u);
      EXPECT_EQ(forwarded_folders(*controller)[0], std::string(300, 's'));
    }
    if (c.forwards == 300) {
      auto folders = forwarded_folders(*controller);
      for (std::size_t i = 0; i < folders.size(); ++i)
        ASSERT_EQ(folders[i], "f" + std::to_string(i));
    }
    if (c.forwards == 1 && !c.piece) {
      EXPECT_EQ(frame_bytes(*std::get<1>(controller->forwarded[0]->payload)).size(), buffer);
    }
    end_session();
  }
}

TEST_F(PeerActorReading, ThreeFramesAndHalfAFourthLeaveTheHalfAtTheFront) {
  ASSERT_NO_FATAL_FAILURE(open_controlled());
  std::string three;
  for (int i = 0; i < 3; ++i)
    three += frame_bytes(index_named("whole-" + std::to_string(i)));
  auto fourth = frame_bytes(index_named(std::string(200, 'h')));
  auto half = fourth.size() / 2;
  peer->write(three + fourth.substr(0, half));
  ASSERT_TRUE(run_until([&] { return controller->forwarded.size() == 3; }));
  run_for(50ms);
  EXPECT_EQ(controller->forwarded.size(), 3u);
  EXPECT_TRUE(log.has("read_more, " + std::to_string(half) + " bytes moved to the front"));
  EXPECT_TRUE(log.has("on_read, rx_idx = " + std::to_string(half) + " "));
  peer->write(fourth.substr(half));
  ASSERT_TRUE(run_until([&] { return controller->forwarded.size() == 4; }));
  EXPECT_EQ(forwarded_folders(*controller)[3], std::string(200, 'h'));
}

TEST_F(PeerActorReading, PacedItForwardsOneIndexPerStartAndTheRestWaitsInTheBuffer) {
  ASSERT_NO_FATAL_FAILURE(open());
  controller->start_reading(session->get_address(), true, true);
  deliver();
  run_for(20ms);
  proto::Request request;
  request.set_id(5);
  request.set_folder("asked");
  proto::ClusterConfig config;
  config.add_folders()->set_id("configured");
  // Requests pass; each message that becomes a diff stops the session until it is told again.
  peer->write(frame_bytes(index_named("first")) + frame_bytes(request) + frame_bytes(config) +
              frame_bytes(index_named("second")));
  auto kinds = [&] {
    std::vector<std::size_t> out;
    for (auto& m : controller->forwarded)
      out.push_back(m->payload.index());
    return out;
  };
  ASSERT_TRUE(run_until([&] { return controller->forwarded.size() == 1; }));
  run_for(50ms);
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{1}));
  controller->start_reading(session->get_address(), true, true);
  deliver();
  ASSERT_TRUE(run_until([&] { return controller->forwarded.size() == 3; }));
  run_for(50ms);
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{1, 3, 0}));
  controller->start_reading(session->get_address(), true, true);
  deliver();
  ASSERT_TRUE(run_until([&] { return controller->forwarded.size() == 4; }));
  EXPECT_EQ(forwarded_folders(*controller).back(), "second");
  // Not paced any more: everything that comes is forwarded.
  controller->start_reading(session->get_address(), true, false);
  deliver();
  peer->write(frame_bytes(index_named("third")) + frame_bytes(index_named("fourth")));
  ASSERT_TRUE(run_until([&] { return controller->forwarded.size() == 6; }));
  EXPECT_EQ(forwarded_folders(*controller).back(), "fourth");
}

TEST_F(PeerActorReading, ManySmallFramesInOneReadMoveOnlyTheIncompleteRest) {
  ASSERT_NO_FATAL_FAILURE(open_controlled());
  std::string frames;
  constexpr int count = 20000;
  for (int i = 0; i < count; ++i)
    frames += frame_bytes(index_named("f" + std::to_string(i)));
  peer->write(frames);
  ASSERT_TRUE(run_until([&] { return controller->forwarded.size() == count; }));
  // Moving the rest of the buffer after each frame would move gigabytes here; moving only what
  // is left of an incomplete frame before each receive moves less than one frame a receive.
  auto moved = sum_after(log, "read_more, ");
  auto reads = log.count("bytes, total = ");
  EXPECT_GT(reads, 1u);
  EXPECT_LE(moved, reads * frame_bytes(index_named("f" + std::to_string(count))).size());
  auto folders = forwarded_folders(*controller);
  EXPECT_EQ(folders.front(), "f0");
  EXPECT_EQ(folders.back(), "f" + std::to_string(count - 1));
}

TEST_F(PeerActorReading, BlockRequestsBecomeRequestsAndResponsesMatchById) {
  ASSERT_NO_FATAL_FAILURE(open_controlled());
  constexpr std::int32_t size = 128 * 1024;
  auto file = peer_file("dir/a.bin", size, 4);
  std::vector<trellis::request_id_t> ids;
  for (std::uint32_t i = 0; i < 3; ++i)
    ids.push_back(controller->ask(session->get_address(), file, block_of(file, i + 1), 60s));
  deliver();
  ASSERT_TRUE(run_until([&] { return peer->count(4) == 3; }));
  auto requests = peer->all<proto::Request>();
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto& r = *requests[i];
    EXPECT_EQ(static_cast<trellis::request_id_t>(r.id()), ids[i]);
    EXPECT_EQ(r.folder(), "f1");
    EXPECT_EQ(r.name(), "dir/a.bin");
    EXPECT_EQ(r.offset(), std::int64_t{size} * (i + 1));
    EXPECT_EQ(r.size(), size);
    EXPECT_EQ(r.hash(), file->get_block(i + 1)->get_hash());
    EXPECT_FALSE(r.from_temporary());
    EXPECT_EQ(r.weak_hash(), 0u);
    EXPECT_TRUE(file->get_block(i + 1)->is_locked());
  }
  EXPECT_FALSE(file->get_block(0)->is_locked());
  // Each Request was announced to the controller and its write counted.
  auto request_size = frame_bytes(*requests[0]).size();
  EXPECT_GE(std::count(controller->pushes.begin(), controller->pushes.end(), request_size), 1);

  // Answered out of order, each matched by its id; one answered with "no such file".
  auto respond = [&](std::size_t i, char fill, proto::ErrorCode code = proto::NO_BEP_ERROR) {
    proto::Response response;
    response.set_id(requests[i]->id());
    if (code == proto::NO_BEP_ERROR)
      response.set_data(std::string(static_cast<std::size_t>(size), fill));
    response.set_code(code);
    peer->write(frame_bytes(response));
  };
  respond(2, 'c');
  respond(0, 'a');
  respond(1, 'x', proto::NO_SUCH_FILE);
  peer->write(frame_bytes(index_named("after")));
  ASSERT_TRUE(run_until([&] { return controller->answers.size() == 3 && controller->forwarded.size() == 1; }));
  EXPECT_EQ(controller->answers[0].id, ids[2]);
  EXPECT_EQ(controller->answers[0].data, std::string(static_cast<std::size_t>(size), 'c'));
  EXPECT_EQ(controller->answers[1].id, ids[0]);
  EXPECT_EQ(controller->answers[1].data, std::string(static_cast<std::size_t>(size), 'a'));
  ASSERT_EQ(controller->answers[2].id, ids[1]);
  EXPECT_EQ(code_of(controller->answers[2].error), "tallowmere_request_error/2");
  EXPECT_NE(controller->answers[2].error->message().find("no such a file"), std::string::npos);
  EXPECT_TRUE(log.has("block request error: no such a file (2)"));
  EXPECT_EQ(session->get_state(), trellis::state_t::operational);
  // Answered and dropped by the session and the controller: every lock is gone.
  controller->answers.clear();
  for (std::uint32_t i = 0; i < 4; ++i)
    EXPECT_FALSE(file->get_block(i)->is_locked());
}

TEST_F(PeerActorReading, ResponseAfterTheRequestTimedOutIsStillMatched) {
  ASSERT_NO_FATAL_FAILURE(open_controlled());
  auto file = peer_file("a.bin", 128 * 1024, 1);
  auto id = controller->ask(session->get_address(), file, block_of(file, 0), 200ms);
  deliver();
  ASSERT_TRUE(run_until([&] { return controller->answers.size() == 1; }));
  EXPECT_EQ(code_of(controller->answers[0].error), "trellis_error/2");
  ASSERT_EQ(peer->count(4), 1u);
  proto::Response response;
  response.set_id(static_cast<std::int32_t>(id));
  response.set_data(std::string(128 * 1024, 'z'));
  peer->write(frame_bytes(response) + frame_bytes(index_named("after")));
  ASSERT_TRUE(run_until([&] { return controller->forwarded.size() == 1; }));
  run_for(50ms);
  // The session answered; the framework had forgotten the request and dropped the answer.
  EXPECT_EQ(controller->answers.size(), 1u);
  EXPECT_EQ(session->get_state(), trellis::state_t::operational);
  EXPECT_FALSE(log.has("response for unexpected request id"));
  // The time-out's error names the request; with it gone the block is free.
  controller->answers.clear();
  EXPECT_FALSE(file->get_block(0)->is_locked());
}

TEST_F(PeerActorReading, ResponseForTheLargestBlockWhateverRxBuffSizeSays) {
  bep.rx_buff_size = 1024;
  ASSERT_NO_FATAL_FAILURE(open_controlled());
  constexpr std::int32_t size = 16 * 1024 * 1024;
  auto file = peer_file("big.bin", size, 1);
  auto id = controller->ask(session->get_address(), file, block_of(file, 0), 60s);
  deliver();
  ASSERT_TRUE(run_until([&] { return peer->count(4) == 1; }));
  proto::Response response;
  response.set_id(static_cast<std::int32_t>(id));
  response.set_data(std::string(static_cast<std::size_t>(size), 'B'));
  response.set_code(proto::NO_BEP_ERROR);
  peer->write(frame_bytes(response));
  ASSERT_TRUE(run_until([&] { return controller->answers.size() == 1; }, 60s));
  EXPECT_FALSE(controller->answers[0].error);
  EXPECT_EQ(controller->answers[0].data.size(), static_cast<std::size_t>(size));
  EXPECT_EQ(controller->answers[0].data.find_first_not_of('B'), std::string::npos);
  EXPECT_EQ(session->get_state(), trellis::state_t::operational);
}

// What the peer sends once the session reads on; how the session ends.
struct error_case_t {
  const char* name;
  std::string bytes;   ///< written after the Hello, once the controller has started reading
  bool with_request;   ///< one block of 128 KiB is asked for first
  std::string code;    ///< of the shutdown reason the controller hears
  std::string context; ///< of the reason's innermost error; empty: not checked
  std::string warning; ///< empty: none expected
};

TEST_F(PeerActorReading, EachBadInputEndsTheSessionWithItsOwnError) {
  auto response_of = [](std::int32_t id, std::size_t size) {
    proto::Response response;
    response.set_id(id);
    response.set_data(std::string(size, 'd'));
    return frame_bytes(response);
  };
  proto::Close bye;
  bye.set_reason("bye");
  const error_case_t cases[] = {
      {"body that does not parse", raw_frame(proto::INDEX, "\xff\xff\xff"), false, "tallowmere_bep_error/1", {},
       "on_read, error parsing message: error parsing protobuf message (1)"},
      {"unknown message type", raw_frame(42, ""), false, "tallowmere_bep_error/3", {},
       "on_read, error parsing message: unexpected message (3)"},
      {"second hello", hello_bytes("again"), false, "tallowmere_bep_error/3", {}, "hello, unexpected_message"},
      {"response to no request", response_of(12345, 10), false, "tallowmere_bep_error/5", {},
       "response for unexpected request id 12345"},
      {"response one byte short", {}, true, "tallowmere_bep_error/6", {}, "got 131071 bytes, but requested 131072"},
      {"the peer's close", frame_bytes(bye), false, "trellis_shutdown/0", "bye", {}},
      {"the peer's close without reason", frame_bytes(proto::Close{}), false, "trellis_shutdown/0",
       "no reason specified", {}},
  };
  auto file = peer_file("a.bin", 128 * 1024, 1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller->terminations.clear();
    controller->answers.clear();
    auto warnings = log.warnings().size();
    ASSERT_NO_FATAL_FAILURE(open_controlled());
    auto bytes = c.bytes;
    if (c.with_request) {
      auto id = controller->ask(session->get_address(), file, block_of(file, 0), 60s);
      deliver();
      ASSERT_TRUE(run_until([&] { return peer->count(4) == 1; }));
      bytes = response_of(static_cast<std::int32_t>(id), 128 * 1024 - 1);
    }
    peer->write(bytes);
    ASSERT_TRUE(wait_end());
    ASSERT_FALSE(controller->terminations.empty());
    auto& reason = controller->terminations.back();
    EXPECT_EQ(code_of(reason), c.code);
    if (!c.context.empty()) {
      EXPECT_EQ(reason->root()->context, c.context);
    }
    auto now = log.warnings();
    if (c.warning.empty()) {
      EXPECT_EQ(now.size(), warnings);
    } else {
      ASSERT_GT(now.size(), warnings);
      EXPECT_NE(now[warnings].find(c.warning), std::string::npos) << now[warnings];
    }
    if (c.with_request) {
      // Mis-sized: not answered with the data, but as cancelled at the end.
      ASSERT_EQ(controller->answers.size(), 1u);
      EXPECT_EQ(code_of(controller->answers[0].error), "trellis_error/1");
    } else {
      EXPECT_TRUE(controller->answers.empty());
    }
    // The session still says why it goes.
    ASSERT_TRUE(run_until([&] { return peer->closed(); }));
    EXPECT_EQ(peer->count(8), 1u);
    end_session();
  }
}

// A peer that asks for blocks and does not read the answers: once the answers waiting to be
// written pass the session's bound it reads nothing more, so its queue stays within the bound
// (and TCP holds the peer back); once the peer reads, every Request is forwarded and answered.
TEST_F(PeerActorReading, AnswersThePeerDoesNotReadHoldReadingBackUntilItDoes) {
  ASSERT_NO_FATAL_FAILURE(open_controlled());
  constexpr std::int32_t block = 128 << 10;
  // 79 MB of answers, far more than loopback's socket buffers take (at most 4 MiB sent and
  // 32 MiB received here): most answers must wait in the session.
  constexpr int requests = 600;
  const std::string data(block, 'a');
  std::size_t most = 0;
  auto sample = [&] { most = std::max(most, session->get_answer_bytes()); };
  controller->on_forward = [&](net::message::forwarded_message_t& message) {
    sample();
    if (auto* request = std::get_if<3>(&message.payload)) {
      proto::Response response;
      response.set_id((*request)->id());
      response.set_data(data);
      controller->transfer(session->get_address(), frame_bytes(response), true);
    }
  };
  peer->pause_reading();
  // One Request per write, so one per TLS record and per receive: each is answered before
  // the next is read.
  for (int i = 0; i < requests; ++i) {
    proto::Request request;
    request.set_id(i + 1);
    request.set_folder("f");
    request.set_name("a");
    request.set_size(block);
    peer->write(frame_bytes(request));
  }
  ASSERT_TRUE(run_until([&] {
    sample();
    return session->is_held_back();
  }));
  // TCP may take a little more meanwhile, and the session reads on for it; never all of it.
  run_until([&] {
    sample();
    return controller->forwarded.size() == static_cast<std::size_t>(requests);
  }, 500ms);
  EXPECT_LT(controller->forwarded.size(), static_cast<std::size_t>(requests));

  peer->resume_reading();
  ASSERT_TRUE(run_until([&] {
    sample();
    return peer->count(5) == static_cast<std::size_t>(requests);
  }, 120s)) << peer->count(5) << " answers";
  EXPECT_EQ(controller->forwarded.size(), static_cast<std::size_t>(requests));
  EXPECT_FALSE(session->is_held_back());
  EXPECT_EQ(session->get_answer_bytes(), 0u);
  // Over the bound by at most the answer to the one Request that crossed it.
  auto limit = session->answer_limit();
  EXPECT_GT(limit, 3u * block);
  EXPECT_LE(most, limit + block + 1024);
  EXPECT_FALSE(peer->garbled());
}

} // namespace
} // namespace tallowmere::test::session
