// Contact diffs: sorted unique addresses, known and self, what applying changes.

#include "model/diff/support/diff.h"

#include "model/diff/contact_visitor.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/update_contact.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tallowmere::test {
namespace {

using namespace model::diff;

// Each text must parse, because the result is dereferenced without a check.
std::vector<utils::URI> uris(std::initializer_list<const char*> texts) {
  std::vector<utils::URI> out;
  for (auto* t : texts)
    out.push_back(*utils::parse(t));
  return out;
}

// Keeps the order of the list, so comparing the returned texts checks sorting as well as content.
std::vector<std::string> texts(const std::vector<utils::URI>& list) {
  std::vector<std::string> out;
  for (auto& u : list)
    out.push_back(u.full);
  return out;
}

// The same fill character names the same device as digest(fill): id('P') finds the peer registered
// under digest('P').
model::device_id_t id(char fill) { return *model::device_id_t::from_sha256(digest(fill)); }

TEST(DiffContact, AddressesAreSortedWithoutRepeats) {
  auto cluster = make_cluster();
  struct case_t {
    std::vector<utils::URI> given;
    std::vector<std::string> expected;
  } cases[] = {
      {uris({"tcp://b/", "tcp://a/", "tcp://b/"}), {"tcp://a/", "tcp://b/"}},
      {uris({"tcp://a:2/", "tcp://a/", "tcp://a:2/", "relay://r/"}), {"relay://r/", "tcp://a/", "tcp://a:2/"}},
      {{}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.expected.size());
    modify::update_contact_t diff(*cluster, id('P'), c.given);
    EXPECT_EQ(texts(diff.uris), c.expected);
  }
}

TEST(DiffContact, KnownPeerGetsExactlyTheNewCurrentAddresses) {
  auto cluster = make_cluster();
  apply_ok(modify::update_peer_t(device_record("p", {"tcp://9.9.9.9:1/"}), digest('P')), *cluster);
  auto device = cluster->get_devices().by_sha256(digest('P'));
  // This current address has to vanish: applying the diff replaces the list with y and z instead
  // of adding to it.
  device->assign_uris(uris({"tcp://old/"}));
  auto stored = texts(device->get_static_uris());

  modify::update_contact_t diff(*cluster, id('P'), uris({"tcp://z/", "tcp://y/"}));
  EXPECT_TRUE(diff.known);
  EXPECT_FALSE(diff.self);
  ASSERT_TRUE(diff.apply(*cluster));
  EXPECT_EQ(texts(device->get_uris()), (std::vector<std::string>{"tcp://y/", "tcp://z/"}));
  EXPECT_EQ(texts(device->get_static_uris()), stored);

  // An empty list is a valid update and clears the current addresses. The device pointer taken
  // earlier sees this, since the diff changes the device in place.
  ASSERT_TRUE(modify::update_contact_t(*cluster, id('P'), {}).apply(*cluster));
  EXPECT_TRUE(device->get_uris().empty());
}

TEST(DiffContact, UnknownDeviceChangesNothingAndLocalIsSelf) {
  auto cluster = make_cluster();
  // No device was added for 'S', so both flags are false right after construction, and applying
  // still succeeds.
  modify::update_contact_t stranger(*cluster, id('S'), uris({"tcp://s/"}));
  EXPECT_FALSE(stranger.known);
  EXPECT_FALSE(stranger.self);
  auto before = snapshot(*cluster);
  ASSERT_TRUE(stranger.apply(*cluster));
  EXPECT_EQ(snapshot(*cluster), before);

  modify::update_contact_t local(*cluster, id('L'), {});
  EXPECT_TRUE(local.known);
  EXPECT_TRUE(local.self);
}

TEST(DiffContact, AddressFormUsesTheFirstPortAndSkipsTextsThatFormNoUri) {
  auto cluster = make_cluster();
  modify::update_contact_t no_port(*cluster, {"1.2.3.4"});
  EXPECT_EQ(texts(no_port.uris), (std::vector<std::string>{"tcp://1.2.3.4:0/"}));

  cluster->get_device()->assign_uris(uris({"relay://r/", "tcp://0.0.0.0:22000/"}));
  // The relay address gives no port, so 22000 comes from the tcp one. "fe80::1" without brackets
  // forms no address once a port is added and is dropped. The two own addresses are kept: 2 + 1 =
  // 3.
  modify::update_contact_t diff(*cluster, {"1.2.3.4", "fe80::1"});
  EXPECT_TRUE(diff.known && diff.self);
  EXPECT_EQ(texts(diff.uris), (std::vector<std::string>{"relay://r/", "tcp://0.0.0.0:22000/", "tcp://1.2.3.4:22000/"}));
}

TEST(DiffContact, ConnectionRequestsChangeNothingAndHandTheSocketOverOnce) {
  auto cluster = make_cluster();
  auto before = snapshot(*cluster);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  // Opened but not connected, which is enough for is_open() to show who holds the socket.
  socket.open(boost::asio::ip::tcp::v4());
  boost::asio::ip::tcp::endpoint remote(boost::asio::ip::make_address("127.0.0.1"), 4000);
  cluster_diff_ptr_t unused;
  contact_diff_ptr_t request(new modify::connect_request_t(std::move(socket), remote));
  EXPECT_FALSE(socket.is_open());
  contact_diff_ptr_t relay(new modify::relay_connect_request_t(id('P'), "key", remote));
  ASSERT_TRUE(request->apply(*cluster));
  ASSERT_TRUE(relay->apply(*cluster));
  EXPECT_EQ(snapshot(*cluster), before);

  struct taker_t : contact_visitor_t {
    int taken = 0;
    outcome::result<void> operator()(const modify::connect_request_t& diff, void*) override {
      // The socket is taken out of a const diff, so the check and the move happen under its mutex.
      // The move leaves diff.sock empty: the second visit finds nothing and taken stays 1.
      std::lock_guard lock(diff.mutex);
      if (diff.sock) {
        auto mine = std::move(diff.sock);
        taken += mine->is_open() ? 1 : 0;
      }
      return outcome::success();
    }
  } taker;
  ASSERT_TRUE(request->visit(taker, nullptr));
  ASSERT_TRUE(request->visit(taker, nullptr));
  EXPECT_EQ(taker.taken, 1);
}

} // namespace
} // namespace tallowmere::test
