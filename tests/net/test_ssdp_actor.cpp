// The SSDP search on real sockets in two network namespaces that each test makes, "lan" (the
// device) and "gw" (a scripted gateway's SSDP responder), joined by a veth pair. The test thread
// stays in "lan" for the whole test, so the multicast never leaves the two namespaces.

#include "net/ssdp_actor.h"
#include "net/support/gateway.h"
#include "utils/error_code.h"
#include "utils/upnp_support.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace tallowmere::test::gateway {
namespace {

using namespace std::chrono_literals;

struct ssdp_fixture_t : gateway_test_t {
  /// A device searching with `max_wait`; returns once its first search has ended.
  net::ssdp_actor_t& search(std::uint32_t max_wait) {
    auto cluster = discovery::make_cluster(discovery::make_device_id('L'), {"tcp://0.0.0.0:22000/"});
    device = std::make_unique<device_t>(io, cluster, upnp_config(22001, max_wait));
    EXPECT_TRUE(run_until([&] {
      return !device->searches.empty() && device->searches[0]->get_state() == trellis::state_t::shut_down;
    }));
    return *device->searches.at(0);
  }

};

using SsdpSearch = ssdp_fixture_t;

TEST_F(SsdpSearch, FirstDatagramDecidesWhetherTheUpnpActorIsMade) {
  auto location = "http://10.250.0.1:5000/rootDesc.xml";
  auto good = ssdp_reply(location);
  auto sized = [&](std::size_t size) {
    auto head = good.substr(0, good.size() - 2);
    auto pad = "X-Pad: " + std::string(size - head.size() - 2 - 9, 'x') + "\r\n";
    auto out = head + pad + "\r\n";
    EXPECT_EQ(out.size(), size);
    return out;
  };
  auto normal = std::error_code(trellis::make_error_code(trellis::shutdown_code_t::normal_shutdown));
  auto code = [](auto e) { return std::error_code(make_error_code(e)); };
  struct case_t {
    const char* name;
    std::optional<std::string> reply; // none: silent
    std::uint32_t max_wait;
    bool launched;
    std::error_code reason;
  } cases[] = {
      {"IGD reply", good, 1, true, normal},
      {"reply of exactly the datagram limit", sized(net::ssdp_actor_t::max_datagram_size), 1, true, normal},
      {"reply larger than the limit", sized(net::ssdp_actor_t::max_datagram_size + 1), 1, false,
       code(boost::asio::error::message_size)},
      {"another kind of device",
       "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\nUSN: x\r\nLOCATION: " +
           std::string(location) + "\r\n\r\n",
       1, false, code(utils::error_code_t::igd_mismatch)},
      {"no Location", "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: x\r\n\r\n",
       1, false, code(utils::error_code_t::no_location)},
      {"cut inside the header", good.substr(0, 40), 1, false, code(boost::beast::http::error::partial_message)},
      {"empty datagram", std::string(), 1, false, normal},
      {"no answer", std::nullopt, 1, false, normal},
      {"answer after the timer with max_wait 0", good, 0, false, normal},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    responder->reply = c.reply;
    responder->searches.clear();
    auto& ssdp = search(c.max_wait);
    EXPECT_EQ(root_code(ssdp), c.reason) << ssdp.get_shutdown_reason()->message();
    EXPECT_EQ(device->upnp() != nullptr, c.launched);
    // One search, as the search request writer makes it, from the device's side of the link.
    ASSERT_EQ(responder->searches.size(), 1u);
    utils::http_buffer_t expected;
    ASSERT_TRUE(utils::make_discovery_request(expected, c.max_wait));
    EXPECT_EQ(responder->searches[0], std::string(expected.data(), expected.size()));
    EXPECT_EQ(responder->last_sender.address().to_string(), lan_address);
    if (c.launched) {
      EXPECT_EQ(device->searches.size(), 1u) << "the search ends for good";
    }
    stop_device();
  }
}

} // namespace
} // namespace tallowmere::test::gateway
