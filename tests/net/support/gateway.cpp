/*
 * Plays an Internet gateway on an asio event loop and assembles the actors that talk to it. The
 * UDP responder's reply points to the HTTP server, which derives a key from each request and
 * writes, holds or drops the answer scripted for that key. Both keep their sockets in a shared
 * state object whose owner pointer is cleared on destruction, so handlers still pending can finish
 * without touching the owner. The fixture enters the namespaces before it makes any socket, and
 * takes the device down before the gateway.
 */
#include "net/support/gateway.h"

#include "net/http_actor.h"
#include "net/resolver_actor.h"
#include "utils/log.h"

#include "trellis/duration.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace tallowmere::test::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// -- SSDP ----------------------------------------------------------------------

struct ssdp_responder_t::impl_t : std::enable_shared_from_this<impl_t> {
  // Leaves the socket unopened and starts nothing: shared_from_this() in receive() works only once
  // make_shared has returned.
  impl_t(asio::io_context& io, ssdp_responder_t& owner_) : sock{io}, owner{&owner_} {}

  // Each completion starts the next receive, so only one is pending at a time and `buffer` and
  // `from` are never shared by two. The handler's `self` keeps both alive after the responder is
  // gone.
  void receive() {
    sock.async_receive_from(asio::buffer(buffer), from,
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              // Closing the socket ends the receive with an error; the owner test
                              // covers a datagram whose completion was already queued by then.
                              if (ec || !self->owner)
                                return;
                              auto& owner = *self->owner;
                              // Only the first n bytes belong to this datagram; the rest of the
                              // buffer may still hold a longer earlier one.
                              owner.searches.emplace_back(self->buffer.data(), n);
                              owner.last_sender = self->from;
                              if (owner.reply) {
                                boost::system::error_code ignored;
                                // Sent from the socket bound to port 1900, which gives the reply
                                // its source port. A failed send is ignored, as the search is
                                // already recorded.
                                self->sock.send_to(asio::buffer(*owner.reply), self->from, 0, ignored);
                              }
                              self->receive();
                            });
  }

  udp::socket sock;
  // Null once the responder is destroyed.
  ssdp_responder_t* owner;
  std::array<char, 4096> buffer{};
  udp::endpoint from;
};

ssdp_responder_t::ssdp_responder_t(asio::io_context& io, const char* address)
    : impl_{std::make_shared<impl_t>(io, *this)} {
  auto& sock = impl_->sock;
  sock.open(udp::v4());
  // Has to be set before bind to have an effect on it.
  sock.set_option(udp::socket::reuse_address(true));
  // Bound to any address because a socket bound to a unicast address would not get datagrams sent
  // to the group on Linux. `address` only selects the interface that joins the group.
  sock.bind(udp::endpoint(asio::ip::address_v4::any(), 1900));
  sock.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.255.250"),
                                                  asio::ip::make_address_v4(address)));
  impl_->receive();
}

ssdp_responder_t::~ssdp_responder_t() {
  // Cleared before the close: the cancelled handler runs in a later turn of the loop, when the
  // owner no longer exists.
  impl_->owner = nullptr;
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

// -- HTTP ----------------------------------------------------------------------

answer_t xml(const std::string& body) {
  // The length counts bytes of the body, so "<a/>" gives 4. `hold` keeps its default, so the
  // answer goes out at once.
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n"
                      "Content-Length: {}\r\n\r\n{}",
                      body.size(), body)};
}

namespace {

std::string lower(std::string text) {
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

/// The value of a header field of `head`, found without regard to case.
std::string field(const std::string& head, const std::string& name) {
  auto low = lower(head);
  // The leading line break ties the match to the start of a line, so a name inside another field's
  // value is not found. Lower-casing keeps the length, so positions in `low` also hold in `head`.
  auto at = low.find("\r\n" + lower(name) + ":");
  if (at == low.npos)
    return {};
  // Skips the two line-break characters, the name and the colon: for "Content-Length" that is 2 +
  // 14 + 1 = 17 characters past `at`.
  auto begin = at + 3 + name.size();
  auto end = head.find("\r\n", begin);
  auto value = head.substr(begin, end - begin);
  // A value that is empty or all blanks finds no other character, and erasing up to npos leaves it
  // empty.
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

std::string key_of(const std::string& head) {
  // "GET /rootDesc.xml HTTP/1.1" is cut at the first space after position 4, giving "GET
  // /rootDesc.xml".
  if (head.rfind("GET ", 0) == 0)
    return head.substr(0, head.find(' ', 4));
  auto action = field(head, "SoapAction");
  auto hash = action.find('#');
  // A request that is not a GET and names no action gets this key, whatever its method.
  if (hash == action.npos)
    return "POST";
  auto name = action.substr(hash + 1);
  // The field value is usually quoted, so the part after '#' would end in a quote:
  // `AddPortMapping"` becomes `AddPortMapping`.
  name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
  return name;
}

} // namespace

struct http_server_t::impl_t {
  struct held_t {
    // Keeps the connection open after serve() has returned.
    std::shared_ptr<tcp::socket> sock;
    std::string bytes;
  };

  // The acceptor is bound and listening once constructed, so port() is valid at once and clients
  // can connect before accept_loop first runs.
  impl_t(asio::io_context& io, const char* address, http_server_t& owner_)
      : acceptor{io, tcp::endpoint(asio::ip::make_address(address), 0)}, owner{&owner_} {}

  // The frames hold the server: they may first run after its owner is gone.
  static asio::awaitable<void> accept_loop(std::shared_ptr<impl_t> self) {
    auto& acceptor = self->acceptor;
    while (self->owner) {
      boost::system::error_code ec;
      auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // The owner is tested again after the wait, since the server may have been destroyed while
      // the coroutine was suspended.
      if (ec || !self->owner)
        co_return;
      // Each connection gets its own coroutine, so a slow client does not keep others from being
      // accepted.
      asio::co_spawn(acceptor.get_executor(), serve(self, std::make_shared<tcp::socket>(std::move(sock))),
                     asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<impl_t> self, std::shared_ptr<tcp::socket> sock) {
    std::string buffer;
    boost::system::error_code ec;
    // The read may go past the blank line: n counts up to and including it, and what follows in
    // the buffer is the start of the body.
    auto n = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !self->owner)
      co_return;
    request_t request{{}, buffer.substr(0, n), {}};
    buffer.erase(0, n);
    // A missing field reads as an empty string, which atoi turns into 0: no body.
    auto length = static_cast<std::size_t>(std::atoi(field(request.head, "Content-Length").c_str()));
    // With a length of 300 and 120 bytes already buffered, exactly 180 more are read. The test
    // also keeps the unsigned subtraction from wrapping.
    if (buffer.size() < length)
      co_await asio::async_read(*sock, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !self->owner)
      co_return;
    request.body = buffer.substr(0, length);
    request.key = key_of(request.head);
    // Recorded before the answer is looked up, so requests that are dropped or held are listed
    // too.
    self->owner->requests.push_back(request);
    auto it = self->owner->answers.find(request.key);
    if (it == self->owner->answers.end() || it->second.bytes.empty()) {
      sock->close(ec);
      co_return;
    }
    if (it->second.hold) {
      // The bytes are copied, so changing the script later does not alter an answer already held.
      self->held.push_back({sock, it->second.bytes});
      // Counts every answer ever held; release() does not lower it.
      ++self->owner->held;
      co_return;
    }
    co_await write(sock, it->second.bytes);
  }

  // Takes socket and bytes by value so that they live in the coroutine's frame: the scripted
  // answer may change, or the server go, before the write is complete.
  static asio::awaitable<void> write(std::shared_ptr<tcp::socket> sock, std::string bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(*sock, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    // Errors here are ignored, since the client may have closed first.
    sock->shutdown(tcp::socket::shutdown_both, ec);
    sock->close(ec);
  }

  tcp::acceptor acceptor;
  http_server_t* owner;
  std::vector<held_t> held;
};

http_server_t::http_server_t(asio::io_context& io, const char* address)
    : impl_{std::make_shared<impl_t>(io, address, *this)} {
  // Passes the shared state rather than `this`, so the loop's frame does not depend on the
  // server's lifetime.
  asio::co_spawn(io, impl_t::accept_loop(impl_), asio::detached);
}

http_server_t::~http_server_t() {
  // The owner goes first, then the acceptor, whose close ends the wait in accept_loop. Held
  // sockets are closed without an answer, so their clients see the connection end instead of
  // waiting.
  impl_->owner = nullptr;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  for (auto& h : impl_->held)
    h.sock->close(ec);
}

std::uint16_t http_server_t::port() const noexcept { return impl_->acceptor.local_endpoint().port(); }

void http_server_t::release() {
  // The list is taken out first, so a second call does not write the same answers again. The
  // writes themselves happen as the event loop runs.
  auto held = std::move(impl_->held);
  impl_->held.clear();
  for (auto& h : held)
    asio::co_spawn(impl_->acceptor.get_executor(), impl_t::write(h.sock, h.bytes), asio::detached);
}

std::vector<std::string> http_server_t::keys() const {
  std::vector<std::string> out;
  for (auto& r : requests)
    out.push_back(r.key);
  return out;
}

const request_t* http_server_t::find(const std::string& key) const {
  // Returns the earliest request with the key. The pointer goes into `requests`, so it may dangle
  // once another request is recorded.
  for (auto& r : requests)
    if (r.key == key)
      return &r;
  return nullptr;
}

// -- replies -------------------------------------------------------------------

std::string ssdp_reply(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
         "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "USN: uuid:3d3cec3a-8cf0-11e0-98ee-001a6baa1a6e::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "EXT:\r\nSERVER: Debian/12 UPnP/1.1 scripted/1\r\nLOCATION: " +
         location + "\r\n\r\n";
}

std::string description(const std::string& control_url) {
  // The control URL stands on its own line with blanks around it, so a reader of the description
  // has to trim it.
  return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n <device>\n"
         "  <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>\n  <deviceList>\n"
         "   <device>\n    <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>\n    <deviceList>\n"
         "     <device>\n      <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>\n"
         "      <serviceList>\n       <service>\n"
         "        <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>\n"
         "        <SCPDURL>/WANIPCn.xml</SCPDURL>\n        <controlURL>\n          " +
         control_url +
         "\n        </controlURL>\n       </service>\n      </serviceList>\n     </device>\n    </deviceList>\n"
         "   </device>\n  </deviceList>\n </device>\n</root>\n";
}

std::string soap_response(const std::string& action, const std::string& inner) {
  // An empty `inner` gives a response without output arguments, as used for AddPortMapping and
  // DeletePortMapping.
  return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner + "</u:" + action +
         "Response></s:Body></s:Envelope>";
}

std::string soap_fault(int code, const char* text) {
  // Gives the XML body only; the status line and headers are up to the caller.
  return fmt::format("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
                     "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                     "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
                     "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>",
                     code, text);
}

void script_good_gateway(http_server_t& server, ssdp_responder_t& responder, const char* address,
                         const char* external_ip) {
  // Needs the server to be listening already, because the reply carries its port.
  responder.reply = ssdp_reply(fmt::format("http://{}:{}/rootDesc.xml", address, server.port()));
  // The keys must match what key_of makes of a request. A test can replace single entries
  // afterwards to script a failing step.
  server.answers["GET /rootDesc.xml"] = xml(description());
  server.answers["GetExternalIPAddress"] = xml(soap_response(
      "GetExternalIPAddress", fmt::format("<NewExternalIPAddress>{}</NewExternalIPAddress>", external_ip)));
  server.answers["AddPortMapping"] = xml(soap_response("AddPortMapping"));
  // The answer is fixed: it names internal port 22000 whatever mapping was asked for.
  server.answers["GetSpecificPortMappingEntry"] =
      xml(soap_response("GetSpecificPortMappingEntry", "<NewInternalPort>22000</NewInternalPort>"));
  server.answers["DeletePortMapping"] = xml(soap_response("DeletePortMapping"));
}

// -- the device ----------------------------------------------------------------

void supervisor_t::on_child_init(trellis::actor_base_t* child, const trellis::extended_error_ptr_t& error) noexcept {
  trellis::asio::supervisor_asio_t::on_child_init(child, error);
  // The error is not looked at, so an actor that failed to initialise is kept too. The pointer
  // keeps it alive for the test to inspect after its shutdown.
  if (auto* upnp = dynamic_cast<net::upnp_actor_t*>(child))
    upnps.emplace_back(upnp);
}

device_t::device_t(asio::io_context& io, model::cluster_ptr_t cluster, const config::upnp_config_t& upnp,
                   std::chrono::milliseconds timeout, const std::atomic_bool* shutdown_flag)
    : strand{std::make_shared<trellis::asio::strand_t>(io.get_executor())},
      ctx{new trellis::asio::system_context_asio_t(io)} {
  trellis::duration_t t = timeout;
  auto builder = ctx->create_supervisor<supervisor_t>().timeout(t).strand(strand).create_registry();
  if (shutdown_flag)
    std::move(builder).shutdown_flag(*shutdown_flag, std::chrono::milliseconds(50));
  sup = std::move(builder).finish();
  // Inner time-outs are shorter than outer ones, so the innermost expires first: with 5000 ms for
  // the supervisor, actors get 4500 ms and single resolves or requests 4000 ms.
  auto nine_tenths = trellis::fraction(t, 9, 10);
  auto eight_tenths = trellis::fraction(t, 8, 10);
  coordinator = sup->create_actor<discovery::coordinator_t>().timeout(nine_tenths).cluster(cluster).finish();
  sup->create_actor<net::resolver_actor_t>().timeout(nine_tenths).resolve_timeout(eight_tenths).finish();
  sup->create_actor<net::http_actor_t>()
      .timeout(nine_tenths)
      .resolve_timeout(eight_tenths)
      .request_timeout(eight_tenths)
      .registry_name(net::http10_name)
      .keep_alive(false)
      .escalate_failure()
      .finish();
  // The configuring lambda captures by value because it runs again for each new instance, long
  // after this constructor has returned. `searches` is held by reference and collects every
  // instance.
  discovery::spawn_restarting(
      *sup, searches,
      [=](auto&& b) { return std::move(b).timeout(nine_tenths).upnp_config(upnp).cluster(cluster); },
      std::chrono::seconds(5));
  sup->start();
}

config::upnp_config_t upnp_config(std::uint16_t external_port, std::uint32_t max_wait, std::uint32_t rx_buff_size) {
  config::upnp_config_t c;
  c.enabled = true;
  c.max_wait = max_wait;
  c.external_port = external_port;
  c.rx_buff_size = rx_buff_size;
  c.debug = true;
  return c;
}

void gateway_test_t::SetUp() {
  if (std::getenv("NET_TEST_TRACE"))
    utils::init_default_logger("trace");
  // A failed assertion leaves SetUp at once, and the test body is skipped, but TearDown still runs
  // and so has to cope with members that were never made.
  ASSERT_TRUE(netns.ok) << "cannot make the network namespaces (needs root and iproute2)";
  in_lan = std::make_unique<netns::enter_t>(netns.fds[0]);
  ASSERT_TRUE(in_lan->ok) << "cannot enter the test's network namespace";
  // Local to SetUp, unlike `in_lan`: a socket stays in the namespace it was made in, so the
  // responder and server remain in the gateway's while the thread goes on in the device's.
  netns::enter_t in_gw(netns.fds[1]);
  ASSERT_TRUE(in_gw.ok);
  responder = std::make_unique<ssdp_responder_t>(io, gw_address);
  server = std::make_unique<http_server_t>(io, gw_address);
  script_good_gateway(*server, *responder, gw_address, "1.2.3.4");
}

void gateway_test_t::TearDown() {
  // The device goes first, while the gateway can still answer what its shutdown sends.
  stop_device();
  server.reset();
  responder.reset();
  // Lets the handlers and coroutines cancelled by the two resets run, which releases the state
  // they hold.
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  in_lan.reset();
}

void gateway_test_t::run_for(std::chrono::milliseconds period) {
  // The condition is the clock alone, so handlers run for the whole period. It has to stay below
  // run_until's default deadline of 20 seconds, as the result is not checked.
  auto end = std::chrono::steady_clock::now() + period;
  run_until([&] { return std::chrono::steady_clock::now() > end; });
}

void gateway_test_t::stop_device() {
  // Makes a second call harmless: a test may stop the device itself before TearDown does.
  if (!device)
    return;
  if (!device->down())
    device->sup->shutdown();
  EXPECT_TRUE(run_until([&] { return device->down(); })) << "the shutdown stalled";
  // Runs what is still queued after the shutdown while the device's objects exist.
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  device.reset();
}

std::error_code root_code(const trellis::actor_base_t& actor) {
  auto& reason = actor.get_shutdown_reason();
  // An actor without a reason gives a default error code, which compares as success.
  return reason ? reason->root()->ec : std::error_code{};
}

bool has_code(const trellis::actor_base_t& actor, const std::error_code& ec) {
  // Walks from the outermost error towards the root, so a code wrapped by later errors is found as
  // well.
  for (auto e = actor.get_shutdown_reason(); e; e = e->next)
    if (e->ec == ec)
      return true;
  return false;
}

} // namespace tallowmere::test::gateway
