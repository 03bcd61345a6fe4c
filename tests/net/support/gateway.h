#pragma once
// A scripted Internet Gateway Device for the port-mapping tests, and the network thread of a
// device that uses it. The gateway is a UDP responder on the SSDP group and port and an HTTP
// server; both run on the test's event loop and must be made inside the gateway's network
// namespace (the responder joins the multicast group on the given address). The device's
// network thread is what the network coordinator will start for port mapping: the registry,
// a coordinator stand-in (discovery::coordinator_t), the resolver, "net::http10" and the SSDP
// search through a restarting spawner.

#include "config/main.h"
#include "net/support/discovery.h"
#include "net/support/netns.h"
#include "net/upnp_actor.h"
#include "net/ssdp_actor.h"

#include "trellis/asio/supervisor_asio.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowmere::test::gateway {

/// Answers each M-SEARCH datagram from port 1900 with `reply` (none: stays silent).
class ssdp_responder_t {
public:
  ssdp_responder_t(boost::asio::io_context& io, const char* address);
  ~ssdp_responder_t();

  std::optional<std::string> reply;
  std::vector<std::string> searches;
  boost::asio::ip::udp::endpoint last_sender;

private:
  struct impl_t;
  std::shared_ptr<impl_t> impl_;
};

/// What the HTTP server answers to one request.
struct answer_t {
  std::string bytes; ///< written as they are, then the connection is closed; empty: closed at once
  bool hold = false; ///< kept until release()
};

/// 200 with a text/xml body.
answer_t xml(const std::string& body);

struct request_t {
  std::string key; ///< "GET <target>", or the SOAP action name of a POST
  std::string head;
  std::string body;
};

/// An HTTP/1.1 server on `address` (system-chosen port) answering each request by its key;
/// a key without an answer gets the connection closed.
class http_server_t {
public:
  http_server_t(boost::asio::io_context& io, const char* address);
  ~http_server_t();

  std::uint16_t port() const noexcept;
  /// Writes every held answer.
  void release();
  std::vector<std::string> keys() const;
  const request_t* find(const std::string& key) const;

  std::map<std::string, answer_t> answers;
  std::vector<request_t> requests;
  std::size_t held = 0;

private:
  struct impl_t;
  std::shared_ptr<impl_t> impl_;
};

/// miniupnpd-like replies of a gateway at `address`:`port` whose external address is
/// `external_ip`, for every step of the chain.
void script_good_gateway(http_server_t& server, ssdp_responder_t& responder, const char* address,
                         const char* external_ip);
std::string ssdp_reply(const std::string& location);
std::string description(const std::string& control_url = "/ctl/IPConn");
std::string soap_response(const std::string& action, const std::string& inner = {});
std::string soap_fault(int code, const char* text);

/// The asio supervisor of the device's network thread; it keeps every UPnP actor it gets.
class supervisor_t : public trellis::asio::supervisor_asio_t {
public:
  using trellis::asio::supervisor_asio_t::supervisor_asio_t;
  void on_child_init(trellis::actor_base_t* child, const trellis::extended_error_ptr_t& error) noexcept override;

  std::vector<boost::intrusive_ptr<net::upnp_actor_t>> upnps;
};

/// The device's network thread on the test's event loop, in the namespace the calling thread is
/// in. Time-outs derive from `timeout` as the coordinator derives them from its own.
struct device_t {
  device_t(boost::asio::io_context& io, model::cluster_ptr_t cluster, const config::upnp_config_t& upnp,
           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
           const std::atomic_bool* shutdown_flag = nullptr);

  /// The last UPnP actor, or null.
  net::upnp_actor_t* upnp() const { return sup->upnps.empty() ? nullptr : sup->upnps.back().get(); }
  bool down() const { return sup->get_state() == trellis::state_t::shut_down; }

  trellis::asio::strand_ptr_t strand;
  boost::intrusive_ptr<trellis::asio::system_context_asio_t> ctx;
  boost::intrusive_ptr<supervisor_t> sup;
  boost::intrusive_ptr<discovery::coordinator_t> coordinator;
  std::vector<boost::intrusive_ptr<net::ssdp_actor_t>> searches;
};

/// The upnp section of the tests: a one-second search, debug logs of every reply.
config::upnp_config_t upnp_config(std::uint16_t external_port = 22001, std::uint32_t max_wait = 1,
                                  std::uint32_t rx_buff_size = 65536);

inline constexpr const char* lan_address = "10.250.0.2";
inline constexpr const char* gw_address = "10.250.0.1";

/// A test in two namespaces joined by a veth pair: "lan" (`lan_address`), which the test
/// thread enters for the whole test and where the device runs, and "gw" (`gw_address`) with
/// the scripted gateway's SSDP responder and HTTP server, scripted as a good gateway.
class gateway_test_t : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  bool run_until(const std::function<bool()>& done) { return discovery::run_until(io, done); }
  void run_for(std::chrono::milliseconds period);
  /// Shuts the device's whole network thread down at once, as the shutdown flag does.
  void stop_device();

  netns::pair_t netns{"tmgw", lan_address, gw_address};
  std::unique_ptr<netns::enter_t> in_lan;
  boost::asio::io_context io;
  std::unique_ptr<ssdp_responder_t> responder;
  std::unique_ptr<http_server_t> server;
  std::unique_ptr<device_t> device;
};

/// The code at the root of an actor's shutdown reason; success for none.
std::error_code root_code(const trellis::actor_base_t& actor);
/// Whether any error of the reason's chain has this code.
bool has_code(const trellis::actor_base_t& actor, const std::error_code& ec);

} // namespace tallowmere::test::gateway
