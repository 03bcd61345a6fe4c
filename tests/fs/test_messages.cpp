// Messages of the fs thread through the runtime: each payload delivered to a typed handler,
// and the block request handing its request object over to the response.

#include "fs/messages.h"

#include "support/catcher.h"
#include "support/free_watch.h"

#include <gtest/gtest.h>

namespace tallowmere::fs {
namespace {

using test::free_watch_t;
using test::test_root_t;

// A pointer comparison shows that the id is moved: the heap buffer seen before the send must be
// the one found in the delivered payload.
TEST(FsMessages, ScanFolderAndCompletionCarryTheFolderId) {
  test_root_t root;
  auto scanner = root.catcher<message::scan_folder_t>();
  auto governor = root.catcher<message::scan_completed_t>();
  // A short string would sit inside the string object itself, so its address would change even on
  // a move.
  std::string id = "a-folder-id-long-enough-to-live-on-the-heap";
  const char* bytes = id.data();
  scanner->send<payload::scan_folder_t>(scanner->get_address(), std::move(id));
  governor->send<payload::scan_completed_t>(governor->get_address(), std::string("f2"));
  ASSERT_TRUE(root.run());
  ASSERT_EQ(scanner->caught.size(), 1u);
  EXPECT_EQ(scanner->caught[0]->payload.folder_id, "a-folder-id-long-enough-to-live-on-the-heap");
  EXPECT_EQ(scanner->caught[0]->payload.folder_id.data(), bytes); // moved in, not copied
  ASSERT_EQ(governor->caught.size(), 1u);
  EXPECT_EQ(governor->caught[0]->payload.folder_id, "f2");
}

TEST(FsMessages, BlockRequestHandsItsRequestToTheResponse) {
  test_root_t root;
  auto controller = root.catcher<message::block_response_t>();
  auto file_actor = root.catcher<message::block_request_t>();
  // Plays the answering side: it turns each request into a response sent to the address the
  // request carries. The caught message outlives this handler, emptied of its Request.
  file_actor->on_caught = [](auto& self, message::block_request_t& m) {
    auto& p = m.payload;
    // The size is read before the Request is moved out below; within a single call, argument order
    // would be unspecified and the pointer might already be null.
    std::string data(static_cast<std::size_t>(p.remote_request->size()), 'x');
    self.template send<payload::block_response_t>(p.reply_to, std::move(p.remote_request),
                                                   boost::system::error_code{}, std::move(data));
  };

  auto request = std::make_unique<proto::Request>();
  request->set_id(17);
  request->set_offset(131072);
  request->set_size(100);
  // Kept for its address only, to recognise the same Request in the response and to watch for its
  // release.
  const proto::Request* raw = request.get();
  controller->send<payload::block_request_t>(file_actor->get_address(), std::move(request), controller->get_address());
  EXPECT_FALSE(request);
  // One run delivers both the request and the response that the handler sends during it.
  ASSERT_TRUE(root.run());

  ASSERT_EQ(file_actor->caught.size(), 1u);
  ASSERT_EQ(controller->caught.size(), 1u);
  auto& response = controller->caught[0]->payload;
  ASSERT_EQ(response.remote_request.get(), raw);
  EXPECT_EQ(response.remote_request->id(), 17);
  EXPECT_FALSE(response.ec);
  EXPECT_EQ(response.data, std::string(100, 'x'));
  EXPECT_FALSE(file_actor->caught[0]->payload.remote_request);

  {
    // The request message goes alone: its own allocation, no Request, and the reply-to
    // address stays with the controller.
    auto reply_to = controller->get_address();
    // Taken while the caught request still holds its copy of the address, so clearing that message
    // lowers the count by exactly one.
    auto uses = reply_to->use_count();
    free_watch_t watch(raw);
    file_actor->caught.clear();
    EXPECT_EQ(free_watch_t::frees, 1);
    EXPECT_EQ(free_watch_t::watched_frees, 0);
    EXPECT_EQ(reply_to->use_count(), uses - 1);
  }
  {
    free_watch_t watch(raw);
    // Destroys the response and the Request it owns; the reference `response` and the pointer
    // `raw` dangle from here on.
    controller->caught.clear();
    EXPECT_EQ(free_watch_t::watched_frees, 1);
    // The 100 bytes are too long for a string's inline storage, hence a third release. Counting
    // starts anew with this watch, so the earlier release is not included.
    EXPECT_EQ(free_watch_t::frees, 3); // the message, the Request, the block bytes
  }
}

TEST(FsMessages, BlockResponseCarriesTheReadError) {
  test_root_t root;
  auto controller = root.catcher<message::block_response_t>();
  auto ec = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
  controller->send<payload::block_response_t>(controller->get_address(), std::make_unique<proto::Request>(), ec,
                                              std::string());
  ASSERT_TRUE(root.run());
  ASSERT_EQ(controller->caught.size(), 1u);
  EXPECT_EQ(controller->caught[0]->payload.ec, ec);
  EXPECT_TRUE(controller->caught[0]->payload.data.empty());
  // Even a failed read gives the Request back, so the receiver can tell which one failed.
  EXPECT_TRUE(controller->caught[0]->payload.remote_request);
}

} // namespace
} // namespace tallowmere::fs
