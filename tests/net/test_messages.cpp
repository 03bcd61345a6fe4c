// Messages between the network actors through the runtime: each payload delivered to a typed
// handler, what a message takes with it when it goes, and request payloads answered.

#include "net/messages.h"

#include "support/catcher.h"
#include "support/free_watch.h"

#include "trellis/error_code.h"

#include <gtest/gtest.h>

namespace tallowmere::net {
namespace {

using test::free_watch_t;
using test::test_root_t;

// Gives an equal id on every call, so tests can compare a received id with a fresh one. The 32
// bytes are the length of a SHA-256 digest.
model::device_id_t some_device() { return *model::device_id_t::from_sha256(std::string(32, '\x5a')); }

// Each catcher takes one message type and keeps what it receives in `caught`. The sends only queue
// the messages; `root.run()` delivers them.
TEST(NetMessages, SessionPayloadsReachTheirHandlers) {
  test_root_t root;
  auto pulls = root.catcher<message::pull_signal_t>();
  auto terminations = root.catcher<message::termination_t>();
  auto starts = root.catcher<message::start_reading_t>();
  auto pushes = root.catcher<message::transfer_push_t>();
  auto pops = root.catcher<message::transfer_pop_t>();

  auto reason = trellis::make_error("peer", trellis::make_error_code(trellis::error_code_t::request_timeout));
  // Taken before the send, as the baseline for the references the message adds and gives back.
  auto reason_uses = reason->use_count();
  pulls->send<payload::pull_signal_t>(pulls->get_address());
  terminations->send<payload::termination_t>(terminations->get_address(), reason);
  starts->send<payload::start_reading_t>(starts->get_address(), pulls->get_address(), true);
  // Above 2,147,483,647, so a size passed through a signed 32-bit integer on the way would not
  // come out the same.
  pushes->send<payload::transfer_push_t>(pushes->get_address(), std::uint32_t{4000000000u});
  pops->send<payload::transfer_pop_t>(pops->get_address(), std::uint32_t{7});
  ASSERT_TRUE(root.run());

  EXPECT_EQ(pulls->caught.size(), 1u);
  ASSERT_EQ(terminations->caught.size(), 1u);
  EXPECT_EQ(terminations->caught[0]->payload.ee, reason); // copied: the sender keeps its reference
  EXPECT_EQ(reason->use_count(), reason_uses + 1);
  ASSERT_EQ(starts->caught.size(), 1u);
  EXPECT_EQ(starts->caught[0]->payload.controller, pulls->get_address());
  EXPECT_TRUE(starts->caught[0]->payload.start);
  ASSERT_EQ(pushes->caught.size(), 1u);
  EXPECT_EQ(pushes->caught[0]->payload.size, 4000000000u);
  ASSERT_EQ(pops->caught.size(), 1u);
  EXPECT_EQ(pops->caught[0]->payload.size, 7u);

  // The caught message is the last holder of the copied reference, so dropping it must bring the
  // count back to the baseline.
  terminations->caught.clear();
  EXPECT_EQ(reason->use_count(), reason_uses);
}

TEST(NetMessages, TransferDataIsMovedNotCopied) {
  struct case_t {
    const char* name;
    std::size_t size;
  };
  // The sizes are chosen on either side of the frame's inline storage; the check below treats
  // anything over 500 bytes as held on the heap.
  const case_t cases[] = {{"inline", 120}, {"heap", 5000}};
  test_root_t root;
  auto session = root.catcher<message::transfer_data_t>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The catcher serves both rounds, and each expects exactly one message.
    session->caught.clear();
    payload::frame_data_t frame;
    for (std::size_t i = 0; i < c.size; ++i)
      frame.push_back(static_cast<char>(i));
    // Only a heap buffer can change owner and keep its address. Inline bytes lie inside the
    // object, so moving them puts them elsewhere and there is no pointer to compare.
    const char* heap_bytes = c.size > 500 ? frame.data() : nullptr;
    session->send<payload::transfer_data_t>(session->get_address(), std::move(frame));
    ASSERT_TRUE(root.run());
    ASSERT_EQ(session->caught.size(), 1u);
    const auto& data = session->caught[0]->payload.data;
    ASSERT_EQ(data.size(), c.size);
    // The pattern wraps at 256: the last byte of the 5000 is 4999 modulo 256, which is 135.
    EXPECT_EQ(data[c.size - 1], static_cast<char>(c.size - 1));
    if (heap_bytes) {
      // The same address after delivery shows that the buffer was handed over and not copied on
      // any step.
      EXPECT_EQ(data.data(), heap_bytes);
    }
  }
}

// The messages are sent in the order of the variant's alternatives, so the n-th one caught must
// have index n: 0 for ClusterConfig up to 4 for DownloadProgress. Adding or reordering
// alternatives means changing this list, and the tests that use `std::get<3>` for a Request.
TEST(NetMessages, ForwardedMessageKeepsTheAlternativeOfItsClass) {
  test_root_t root;
  auto controller = root.catcher<message::forwarded_message_t>();
  auto index = std::make_unique<proto::Index>();
  index->set_folder("f");
  controller->send<payload::forwarded_message_t>(controller->get_address(), std::make_unique<proto::ClusterConfig>());
  controller->send<payload::forwarded_message_t>(controller->get_address(), std::move(index));
  controller->send<payload::forwarded_message_t>(controller->get_address(), std::make_unique<proto::IndexUpdate>());
  controller->send<payload::forwarded_message_t>(controller->get_address(), std::make_unique<proto::Request>());
  controller->send<payload::forwarded_message_t>(controller->get_address(),
                                                 std::make_unique<proto::DownloadProgress>());
  // Ownership passes at the send, before anything is delivered.
  EXPECT_FALSE(index);
  ASSERT_TRUE(root.run());
  ASSERT_EQ(controller->caught.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(controller->caught[i]->payload.index(), i);
  EXPECT_EQ(std::get<1>(controller->caught[1]->payload)->folder(), "f");
}

TEST(NetMessages, DestroyingAForwardedRequestDeletesThatRequestAndNothingElse) {
  test_root_t root;
  auto controller = root.catcher<message::forwarded_message_t>();
  auto request = std::make_unique<proto::Request>();
  request->set_id(3); // scalar fields only: the Request owns no heap memory of its own
  request->set_offset(1 << 20);
  // Taken before the move, since the unique_ptr is empty afterwards.
  const proto::Request* raw = request.get();
  controller->send<payload::forwarded_message_t>(controller->get_address(), std::move(request));
  ASSERT_TRUE(root.run());
  ASSERT_EQ(controller->caught.size(), 1u);
  // Read before the watch begins, so the watch covers little more than the clearing itself.
  auto uses = controller->get_address()->use_count();
  free_watch_t watch(raw);
  controller->caught.clear();
  // Exactly one: zero would be a leak, two a double free.
  EXPECT_EQ(free_watch_t::watched_frees, 1);
  EXPECT_EQ(free_watch_t::frees, 2); // the Request and the message itself
  // The message held a reference to its destination address and must give it back.
  EXPECT_EQ(controller->get_address()->use_count(), uses - 1);
}

TEST(NetMessages, ARequestMovedOutGoesWithItsNewOwner) {
  test_root_t root;
  auto controller = root.catcher<message::forwarded_message_t>();
  auto request = std::make_unique<proto::Request>();
  const proto::Request* raw = request.get();
  controller->send<payload::forwarded_message_t>(controller->get_address(), std::move(request));
  ASSERT_TRUE(root.run());
  ASSERT_EQ(controller->caught.size(), 1u);
  // The message stays in `caught` with an empty pointer in the Request alternative, so destroying
  // it must not delete the request.
  auto taken = std::move(std::get<3>(controller->caught[0]->payload));
  {
    // The inner scope ends the watch before `taken` frees the request at the end of the test.
    free_watch_t watch(raw);
    controller->caught.clear();
    EXPECT_EQ(free_watch_t::watched_frees, 0);
    // Just the message, one fewer than when it still owns its request.
    EXPECT_EQ(free_watch_t::frees, 1);
  }
  ASSERT_EQ(taken.get(), raw);
}

TEST(NetMessages, MessageWithoutMembersReleasesOnlyItsAddress) {
  test_root_t root;
  auto controller = root.catcher<message::pull_signal_t>();
  auto& address = controller->get_address();
  auto before = address->use_count();
  // Made but not sent, so the loop needn't run, and `signal` is the only owner when it is reset.
  auto signal = trellis::make_message<payload::pull_signal_t>(address);
  EXPECT_EQ(address->use_count(), before + 1);
  free_watch_t watch;
  signal.reset();
  EXPECT_EQ(address->use_count(), before);
  EXPECT_EQ(free_watch_t::frees, 1);
}

TEST(NetMessages, ConnectionAndDiscoveryPayloadsReachTheirHandlers) {
  test_root_t root;
  auto sink = root.catcher<message::peer_connected_t>();
  auto dialer = root.catcher<message::announce_notification_t>();
  auto discovery = root.catcher<message::discovery_notification_t>();

  auto custom = trellis::make_message<payload::pull_signal_t>(sink->get_address());
  // Kept to show later that the same object arrived, since `custom` is moved into the payload.
  const auto* custom_raw = custom.get();
  auto endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 22000);
  // The stream is left empty: the test follows the other fields and needs no connection.
  sink->send<payload::peer_connected_t>(sink->get_address(), transport::stream_sp_t{}, some_device(), endpoint,
                                        std::string("relay"), std::move(custom));
  EXPECT_FALSE(custom);
  dialer->send<payload::announce_notification_t>(dialer->get_address(), discovery->get_address());
  auto device = some_device();
  trellis::message_ptr_t notice =
      trellis::make_message<payload::discovery_notification_t>(discovery->get_address(), device);
  // A message made beforehand goes to the supervisor's queue directly, where the others use the
  // actor's `send`; both ways must reach the handler.
  discovery->get_supervisor().put(std::move(notice));
  ASSERT_TRUE(root.run());

  ASSERT_EQ(sink->caught.size(), 1u);
  const auto& connected = sink->caught[0]->payload;
  EXPECT_EQ(connected.peer_device_id, some_device());
  EXPECT_EQ(connected.remote_endpoint, endpoint);
  EXPECT_EQ(connected.proto, "relay");
  EXPECT_EQ(connected.custom.get(), custom_raw);
  ASSERT_EQ(dialer->caught.size(), 1u);
  EXPECT_EQ(dialer->caught[0]->payload.source, discovery->get_address());
  ASSERT_EQ(discovery->caught.size(), 1u);
  EXPECT_EQ(discovery->caught[0]->payload.device_id.get_value(), device.get_value()); // a copy
  // The local id must still be whole after the send, which shows that the payload took a copy and
  // not the value itself.
  EXPECT_EQ(device.get_value().size(), model::device_id_t::text_size);
}

TEST(NetMessages, ConnectRequestIsAnswered) {
  test_root_t root;
  // The asking side catches the response type and the answering side the request type, so both
  // halves of the exchange can be examined.
  auto relay = root.catcher<message::connect_response_t>();
  auto peers = root.catcher<message::connect_request_t>();
  auto endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 22067);
  // The endpoint is captured by value, and the reply is sent from inside the handler, while the
  // request is at hand.
  peers->on_caught = [endpoint](auto& self, message::connect_request_t& m) {
    self.reply_to(m, transport::stream_sp_t{}, endpoint);
  };
  auto uri = utils::parse("tcp://10.1.2.3:22067");
  ASSERT_TRUE(uri);
  // The request is made by `relay`, so the reply comes back to it. `send` takes the time allowed
  // for an answer.
  relay->request<payload::connect_request_t>(peers->get_address(), some_device(), *uri, std::string("bep-relay"))
      .send(trellis::duration_t{500});
  ASSERT_TRUE(root.run());
  ASSERT_EQ(peers->caught.size(), 1u);
  const auto& asked = peers->caught[0]->payload.request_payload;
  EXPECT_EQ(asked.device_id, some_device());
  EXPECT_EQ(asked.uri.port, 22067);
  EXPECT_EQ(asked.alpn, "bep-relay");
  ASSERT_EQ(relay->caught.size(), 1u);
  EXPECT_FALSE(relay->caught[0]->payload.error);
  EXPECT_EQ(relay->caught[0]->payload.result.remote_endpoint, endpoint);
}

TEST(NetMessages, LoadClusterErrorResponseHasNoDiff) {
  test_root_t root;
  auto coordinator = root.catcher<message::load_cluster_response_t>();
  auto db = root.catcher<message::load_cluster_request_t>();
  // Replies with an error alone and gives no result.
  db->on_caught = [](auto& self, message::load_cluster_request_t& m) {
    self.reply_with_error(m, trellis::make_error("db", trellis::make_error_code(trellis::error_code_t::request_cancelled)));
  };
  coordinator->request<payload::load_cluster_request_t>(db->get_address()).send(trellis::duration_t{500});
  ASSERT_TRUE(root.run());
  ASSERT_EQ(coordinator->caught.size(), 1u);
  EXPECT_TRUE(coordinator->caught[0]->payload.error);
  // The result is still there to read in an error response, but its diff is empty, so a receiver
  // must check the error before using it.
  EXPECT_FALSE(coordinator->caught[0]->payload.result.diff);
}

} // namespace
} // namespace tallowmere::net
