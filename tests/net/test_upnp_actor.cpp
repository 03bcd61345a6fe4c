// The port mapping against a scripted gateway, on real sockets in two network namespaces that
// each test makes: "lan" holds the device's network thread (SSDP search, UPnP actor, the real
// HTTP actor and resolver), "gw" the gateway's SSDP responder and HTTP server. The test thread
// stays in "lan". Time-outs are long, so an exchange that stalls fails the test by its deadline
// instead of passing late.

#include "net/support/gateway.h"
#include "net/support/http_stand_in.h"
#include "model/diff/modify/update_contact.h"
#include "net/http_actor.h"
#include "net/upnp_actor.h"
#include "utils/error_code.h"
#include "utils/upnp_support.h"

#include "trellis/duration.h"
#include "trellis/test/test_backend.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tallowmere::test::gateway {
namespace {

using namespace std::chrono_literals;
using strings_t = std::vector<std::string>;

constexpr auto long_timeout = 60s;

const std::string get_description = "GET /rootDesc.xml";
// The requests of a mapping that succeeds, in order. Each needs the answer to the one before. The
// deletion is left out, as it is sent only at shutdown.
const strings_t full_chain = {get_description, "GetExternalIPAddress", "AddPortMapping",
                              "GetSpecificPortMappingEntry"};

// Real sockets on the device's side; the gateway's answers are scripted per request key, either
// the start of the GET line or the SOAP action.
struct upnp_fixture_t : gateway_test_t {
  /// A device at `uris` whose search has found the gateway and made the UPnP actor.
  net::upnp_actor_t& start(const strings_t& uris = {"tcp://0.0.0.0:22000/"}, std::uint32_t rx_buff_size = 65536) {
    auto cluster = discovery::make_cluster(discovery::make_device_id('L'), uris);
    // The external port 22001 differs from the listening port 22000 on purpose, so that mixing
    // them up shows in the requests and in the published URIs.
    device = std::make_unique<device_t>(io, cluster, upnp_config(22001, 1, rx_buff_size), long_timeout);
    // The actor exists only once the search has found the gateway. The returned reference depends
    // on the device, so don't use it after stop_device().
    EXPECT_TRUE(run_until([&] { return device->upnp() != nullptr; }));
    return *device->upnp();
  }
  // Keeps only the updates that carry this actor as their origin; the coordinator also records
  // other contact updates. Returns copies, which stay valid while more arrive.
  std::vector<discovery::coordinator_t::contact_t> published() const {
    std::vector<discovery::coordinator_t::contact_t> out;
    for (auto& c : device->coordinator->contacts)
      if (c.custom == device->upnp())
        out.push_back(c);
    return out;
  }
  std::string control_url() const { return fmt::format("http://{}:{}/ctl/IPConn", gw_address, server->port()); }
  // A request that was never sent turns into a text that matches nothing, so the comparison fails
  // with a readable message instead of following a null pointer.
  static std::string sent(const request_t* request) {
    return request ? request->head + request->body : std::string("(not sent)");
  }
  /// Runs `fn` on the device's strand, then delivers what it sent.
  void on_strand(std::function<void()> fn) {
    // post returns before fn runs. What fn captures by reference must therefore outlive the next
    // run_for or run_until, which does the work. Messages sent by fn are only queued until
    // do_process.
    boost::asio::post(*device->strand, [this, fn] {
      fn();
      device->sup->do_process();
    });
  }
  static std::string text(const utils::http_buffer_t& buffer) { return std::string(buffer.data(), buffer.size()); }
};

using UpnpMapping = upnp_fixture_t;

TEST_F(UpnpMapping, MapsChecksPublishesTheExternalPortAndDeletesTheMappingAtShutdown) {
  auto& upnp = start();
  // Publishing is the last step, so by now the four requests of the chain have been made.
  ASSERT_TRUE(run_until([&] { return !published().empty(); }));
  EXPECT_EQ(server->keys(), full_chain);
  auto url = *utils::parse(control_url());
  utils::http_buffer_t expected;
  // The expected text comes from the request writers in utils, so what is checked here are the
  // arguments: external port 22001 leads to lan_address, port 22000.
  ASSERT_TRUE(utils::make_mapping_request(expected, url, 22001, lan_address, 22000));
  EXPECT_EQ(sent(server->find("AddPortMapping")), text(expected));
  ASSERT_TRUE(utils::make_mapping_validation_request(expected, url, 22001));
  EXPECT_EQ(sent(server->find("GetSpecificPortMappingEntry")), text(expected));
  ASSERT_TRUE(utils::make_description_request(expected, *utils::parse(fmt::format(
                                                             "http://{}:{}/rootDesc.xml", gw_address, server->port()))));
  EXPECT_EQ(sent(server->find(get_description)), text(expected));

  // The outside reaches the device at the mapped port, the local network at the listening one.
  auto contact = published().at(0);
  // In order: the listening URI the device started with, the gateway's external address with the
  // mapped port, and the device's address on the link with the listening port.
  const strings_t uris = {"tcp://0.0.0.0:22000/", "tcp://1.2.3.4:22001/", "tcp://10.250.0.2:22000/"};
  EXPECT_EQ(contact.uris, uris);
  EXPECT_TRUE(contact.self);
  EXPECT_EQ(discovery::texts_of(device->coordinator->cluster->get_device()->get_uris()), uris);
  // The published URIs change the device's own contact, and the actor hears of that change too.
  // The pause leaves time for a second round, which must not come.
  run_for(200ms);
  EXPECT_EQ(published().size(), 1u) << "its own update does not make it publish again";
  EXPECT_EQ(upnp.get_state(), trellis::state_t::operational);

  // Everything shuts down at once; the HTTP actor and the resolver still serve the deletion.
  stop_device();
  // The four requests of the chain and the deletion.
  ASSERT_EQ(server->keys().size(), 5u);
  ASSERT_TRUE(utils::make_unmapping_request(expected, url, 22001));
  EXPECT_EQ(sent(server->find("DeletePortMapping")), text(expected));
}

TEST_F(UpnpMapping, FailuresEndTheActorOrLeaveItIdleAsTheirStepSays) {
  // The unqualified make_error_code is found through the argument's namespace, so one lambda
  // serves the project's, Asio's and Beast's enums, and their results end up in one type.
  auto code = [](auto e) { return std::error_code(make_error_code(e)); };
  const std::string fault_718 = soap_fault(718, "ConflictInMappingEntry");
  const std::string fault_714 = soap_fault(714, "NoSuchEntryInArray");
  // Each row breaks one step of a gateway that otherwise works. The oversized description adds
  // 70000 bytes of comment, which alone exceeds the 65536 bytes that start() allows by default.
  struct case_t {
    const char* name;
    std::function<void(http_server_t&)> script;
    // What the gateway has seen before the shutdown; the chain stops at the broken step.
    strings_t requests;
    std::error_code ended; // none: stays idle
    // True only where AddPortMapping was accepted and the check then went wrong. The gateway may
    // hold the mapping in that case, while a failed or refused mapping leaves nothing to delete.
    bool deleted;          // DeletePortMapping at shutdown
  } cases[] = {
      {"description request fails", [](auto& s) { s.answers[get_description] = {}; }, {get_description},
       code(utils::error_code_t::igd_description_failure), false},
      {"description is no XML", [](auto& s) { s.answers[get_description] = xml("<root><device>"); },
       {get_description}, code(utils::error_code_t::xml_parse_error), false},
      {"description without a WANIPConnection service",
       [](auto& s) {
         // 15 is the length of "WANIPConnection". Only its first occurrence is renamed; the
         // document stays well-formed, so the service search fails and not the XML parser.
         auto body = description();
         body.replace(body.find("WANIPConnection"), 15, "WANPPPConnection");
         s.answers[get_description] = xml(body);
       },
       {get_description}, code(utils::error_code_t::wan_notfound), false},
      {"description larger than the receive limit",
       [](auto& s) { s.answers[get_description] = xml(description() + "<!--" + std::string(70000, 'x') + "-->"); },
       {get_description}, code(boost::beast::http::error::body_limit), false},
      {"absolute control URL",
       [](auto& s) { s.answers[get_description] = xml(description("http://10.250.0.1:5000/ctl/IPConn")); },
       {get_description}, code(utils::error_code_t::igd_url_failure), false},
      {"external address request fails", [](auto& s) { s.answers["GetExternalIPAddress"] = {}; },
       {get_description, "GetExternalIPAddress"}, code(utils::error_code_t::external_ip_failure), false},
      {"external address fault",
       [&](auto& s) { s.answers["GetExternalIPAddress"] = xml(soap_fault(501, "ActionFailed")); },
       {get_description, "GetExternalIPAddress"}, code(utils::error_code_t::xml_parse_error), false},
      {"empty external address",
       [](auto& s) {
         // The reply parses and the element is there, but its empty text is no IP address. That is
         // why the code differs from the one for a fault.
         s.answers["GetExternalIPAddress"] =
             xml(soap_response("GetExternalIPAddress", "<NewExternalIPAddress></NewExternalIPAddress>"));
       },
       {get_description, "GetExternalIPAddress"}, code(boost::asio::error::invalid_argument), false},
      {"mapping request fails", [](auto& s) { s.answers["AddPortMapping"] = {}; },
       {get_description, "GetExternalIPAddress", "AddPortMapping"}, code(utils::error_code_t::port_mapping_failed),
       false},
      {"mapping refused", [&](auto& s) { s.answers["AddPortMapping"] = xml(fault_718); },
       {get_description, "GetExternalIPAddress", "AddPortMapping"}, {}, false},
      {"mapping reply is no XML", [](auto& s) { s.answers["AddPortMapping"] = xml("OK"); },
       {get_description, "GetExternalIPAddress", "AddPortMapping"}, {}, false},
      {"check finds no mapping", [&](auto& s) { s.answers["GetSpecificPortMappingEntry"] = xml(fault_714); },
       full_chain, {}, true},
      {"check request fails", [](auto& s) { s.answers["GetSpecificPortMappingEntry"] = {}; }, full_chain, {}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->requests.clear();
    // Restores every good answer before the row's script breaks its one step. In the other order
    // the break would be overwritten.
    script_good_gateway(*server, *responder, gw_address, "1.2.3.4");
    c.script(*server);
    auto& upnp = start();
    // An empty error code tests as false and stands for an actor that stays idle.
    if (c.ended) {
      ASSERT_TRUE(run_until([&] { return upnp.get_state() == trellis::state_t::shut_down; }));
      EXPECT_TRUE(has_code(upnp, c.ended)) << upnp.get_shutdown_reason()->message();
    } else {
      ASSERT_TRUE(run_until([&] { return server->requests.size() >= c.requests.size(); }));
      // The expected requests have arrived. The extra time would let a retry or a late shutdown
      // show itself before the checks below.
      run_for(300ms);
      EXPECT_EQ(upnp.get_state(), trellis::state_t::operational) << "idle until shut down";
    }
    EXPECT_EQ(server->keys(), c.requests) << "nothing is retried";
    EXPECT_TRUE(published().empty());
    // The shutdown may add the deletion, so the requests are compared once before it and once
    // after.
    stop_device();
    auto expected = c.requests;
    if (c.deleted)
      expected.push_back("DeletePortMapping");
    EXPECT_EQ(server->keys(), expected);
  }
}

TEST_F(UpnpMapping, MappingWaitsUntilTheListeningPortIsKnown) {
  // Without a URI there is no listening port. The actor can still get the description and the
  // external address, and then has to wait.
  start({});
  ASSERT_TRUE(run_until([&] { return server->requests.size() >= 2; }));
  run_for(300ms);
  EXPECT_EQ(server->keys(), (strings_t{get_description, "GetExternalIPAddress"})) << "no mapping of port 0";
  // Another device's addresses are no reason to go on.
  on_strand([&] {
    auto& cluster = *device->coordinator->cluster;
    // Device 'P' is not the one under test, which is 'L'. Its address has a usable port, so an
    // actor that ignored the device id would go on and map.
    model::diff::contact_diff_ptr_t diff(new model::diff::modify::update_contact_t(
        cluster, discovery::make_device_id('P'), discovery::make_uris({"tcp://10.250.0.9:22000/"})));
    device->coordinator->send<model::payload::contact_update_t>(device->coordinator->get_address(), std::move(diff),
                                                                nullptr);
  });
  run_for(200ms);
  EXPECT_EQ(server->requests.size(), 2u);

  // The first URI has port 0, which means no known port. The actor must pass over it and take
  // 22044 from the second.
  on_strand([&] { device->coordinator->change_own_uris({"tcp://0.0.0.0:0/", "tcp://0.0.0.0:22044/"}); });
  ASSERT_TRUE(run_until([&] { return !published().empty(); }));
  EXPECT_EQ(server->keys(), full_chain);
  auto* mapping = server->find("AddPortMapping");
  ASSERT_TRUE(mapping);
  EXPECT_NE(mapping->body.find("<NewInternalPort>22044</NewInternalPort>"), std::string::npos) << mapping->body;
  // The URI with port 0 stays in the list; it is only not used for the mapping. The internal port
  // 22044 appears in the local address, the external one remains 22001.
  EXPECT_EQ(published().at(0).uris,
            (strings_t{"tcp://0.0.0.0:0/", "tcp://0.0.0.0:22044/", "tcp://1.2.3.4:22001/", "tcp://10.250.0.2:22044/"}));
}

TEST_F(UpnpMapping, ShutdownDuringTheCheckDeletesTheMadeMappingWithoutWaitingForTheCheck) {
  // The gateway receives the check but keeps its answer back, which holds the actor at the point
  // where the mapping exists and is not yet confirmed.
  server->answers["GetSpecificPortMappingEntry"].hold = true;
  start();
  ASSERT_TRUE(run_until([&] { return server->held == 1; }));
  // Only starts the shutdown. The held answer is released first, and stop_device() comes after it.
  device->sup->shutdown();
  // The check's answer comes late: after the shutdown began.
  ASSERT_TRUE(run_until([&] { return server->find("DeletePortMapping") != nullptr; }));
  server->release();
  stop_device();
  EXPECT_EQ(server->keys(), (strings_t{get_description, "GetExternalIPAddress", "AddPortMapping",
                                       "GetSpecificPortMappingEntry", "DeletePortMapping"}));
}

// -- ordering rules on the deterministic back end ------------------------------------------

/// The UPnP actor with stand-ins of the coordinator and of "net::http10" whose requests the
/// test answers one by one, in the order it chooses.
struct stepped_t {
  stepped_t() {
    sup = ctx->create_supervisor<trellis::test::supervisor_test_t>().timeout(1s).create_registry().finish();
    auto cluster = discovery::make_cluster(discovery::make_device_id('L'), {"tcp://0.0.0.0:22000/"});
    coordinator = sup->create_actor<discovery::coordinator_t>().timeout(1s).cluster(cluster).finish();
    http = sup->create_actor<discovery::http_stand_in_t>().timeout(1s).name(net::http10_name).finish();
    upnp = sup->create_actor<net::upnp_actor_t>()
               .timeout(900ms)
               .description_url(*utils::parse("http://10.250.0.1:5000/rootDesc.xml"))
               .rx_buff_size(65536)
               .external_port(22001)
               .cluster(cluster)
               .finish();
    run();
  }
  // Requests left open would hold the shutdown back, so they are failed here. The size is read at
  // each turn, because failing one may bring another, such as a deletion.
  ~stepped_t() {
    sup->do_shutdown();
    run();
    for (std::size_t i = 0; i < http->requests.size(); ++i)
      if (!http->answered.count(i))
        http->fail(i, trellis::make_error_code(trellis::error_code_t::request_cancelled));
    run();
    EXPECT_EQ(sup->get_state(), trellis::state_t::shut_down);
  }
  void run() { ASSERT_TRUE(trellis::test::run({sup.get()})); }
  /// The SOAP action of request `i`, or "GET".
  std::string action(std::size_t i) const {
    // The SOAP action stands between '#' and the closing quote. With '#' at 10 and the quote at
    // 25, substr(11, 14) gives "AddPortMapping". The description request has no '#', so its first
    // three characters are taken.
    auto text = http->text(i);
    auto hash = text.find('#');
    return hash == text.npos ? text.substr(0, 3) : text.substr(hash + 1, text.find('"', hash) - hash - 1);
  }
  void answer(std::size_t i, const std::string& body) {
    // The device's address on the link goes with the answer.
    http->answer(i, 200, {}, body, boost::asio::ip::make_address(lan_address));
    run();
  }
  /// Answers the chain up to and including AddPortMapping; the check is then in flight.
  void map() {
    // Works only on a fresh object, since the answers go to requests 0, 1 and 2. Each answer makes
    // the actor send its next request before the following line runs.
    answer(0, description());
    answer(1, soap_response("GetExternalIPAddress", "<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>"));
    answer(2, soap_response("AddPortMapping"));
    ASSERT_EQ(http->requests.size(), 4u);
    ASSERT_EQ(action(3), "GetSpecificPortMappingEntry");
  }

  // Declared first, so that the context is released after the actors created in it.
  boost::intrusive_ptr<trellis::test::system_context_test_t> ctx{new trellis::test::system_context_test_t()};
  boost::intrusive_ptr<trellis::test::supervisor_test_t> sup;
  boost::intrusive_ptr<discovery::coordinator_t> coordinator;
  boost::intrusive_ptr<discovery::http_stand_in_t> http;
  boost::intrusive_ptr<net::upnp_actor_t> upnp;
};

TEST(UpnpOrdering, CheckAnsweredAfterTheShutdownBeganNeitherPublishesNorHoldsTheShutdown) {
  stepped_t s;
  s.map();
  s.upnp->do_shutdown();
  s.run();
  // The check is cancelled by the name the HTTP actor knows it by; the deletion is queued.
  ASSERT_EQ(s.http->cancels.size(), 1u);
  // The cancellation must carry both the id and the origin of the request as the HTTP actor
  // received them, or it would not match the request in flight.
  EXPECT_EQ(s.http->cancels[0], s.http->requests[3]->payload.id);
  EXPECT_EQ(s.http->cancel_sources[0], s.http->requests[3]->payload.origin);
  ASSERT_EQ(s.http->requests.size(), 5u);
  EXPECT_EQ(s.action(4), "DeletePortMapping");
  // A positive answer, which would have led to publishing before the shutdown. Now it must change
  // nothing, and the actor still waits for its deletion.
  s.answer(3, soap_response("GetSpecificPortMappingEntry"));
  EXPECT_EQ(s.upnp->get_state(), trellis::state_t::shutting_down) << "the deletion is still out";
  s.answer(4, soap_response("DeletePortMapping"));
  EXPECT_EQ(s.upnp->get_state(), trellis::state_t::shut_down);
  EXPECT_TRUE(s.coordinator->contacts.empty());
}

// A shutdown during AddPortMapping leaves open whether the mapping exists. A success that arrives
// late is taken seriously, and the deletion follows it.
TEST(UpnpOrdering, MappingAnsweredAfterTheShutdownBeganIsDeleted) {
  stepped_t s;
  s.answer(0, description());
  s.answer(1, soap_response("GetExternalIPAddress", "<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>"));
  ASSERT_EQ(s.action(2), "AddPortMapping");
  s.upnp->do_shutdown();
  s.run();
  // The gateway had made the mapping before the cancellation reached the exchange.
  s.answer(2, soap_response("AddPortMapping"));
  // Three requests so far, and the deletion as the fourth; the check is not sent any more.
  ASSERT_EQ(s.http->requests.size(), 4u);
  EXPECT_EQ(s.action(3), "DeletePortMapping");
  s.answer(3, soap_response("DeletePortMapping"));
  EXPECT_EQ(s.upnp->get_state(), trellis::state_t::shut_down);
}

TEST(UpnpOrdering, HttpActorGoingAwayStaysLinkedUntilTheMappingIsDeleted) {
  stepped_t s;
  s.map();
  s.answer(3, soap_response("GetSpecificPortMappingEntry"));
  // The mapping is confirmed and published, so the actor has no request out when its HTTP client
  // begins to leave.
  ASSERT_EQ(s.coordinator->contacts.size(), 1u);
  s.http->do_shutdown();
  s.run();
  // Asked to unlink, the actor keeps the link and shuts down, deleting the mapping through it.
  ASSERT_EQ(s.http->requests.size(), 5u);
  EXPECT_EQ(s.action(4), "DeletePortMapping");
  // The link holds the HTTP actor in its shutdown. Were it released early, there would be nobody
  // to carry the deletion.
  EXPECT_EQ(s.http->get_state(), trellis::state_t::shutting_down);
  EXPECT_EQ(s.upnp->get_state(), trellis::state_t::shutting_down);
  s.answer(4, soap_response("DeletePortMapping"));
  EXPECT_EQ(s.upnp->get_state(), trellis::state_t::shut_down);
  EXPECT_EQ(s.http->get_state(), trellis::state_t::shut_down);
}

TEST(UpnpTimeouts, RequestTimeoutIsEightNinthsOfTheShutdownTimeout) {
  struct case_t {
    // Of 10 ticks eight ninths are 8.9, cut down to 8, so rounding never lengthens the request
    // beyond its share. The largest duration stays as it is, since multiplying it by 8 would
    // overflow.
    trellis::duration_t shutdown;
    trellis::duration_t request;
  } cases[] = {
      {9s, 8s},
      {trellis::duration_t(10), trellis::duration_t(8)},
      {trellis::duration_t::max(), trellis::duration_t::max()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.shutdown.count());
    EXPECT_EQ(trellis::fraction(c.shutdown, 8, 9), c.request);
  }
  // Another fraction, to show that the numbers are not fixed in the function: 5000 ms x 9 / 10 =
  // 4500 ms.
  EXPECT_EQ(trellis::fraction(5000ms, 9, 10), 4500ms);
}

// A link-local address such as fe80::1 is ambiguous without its interface, so a scope id is
// written after '%'. Addresses without one get no suffix.
TEST(UpnpAddressText, WritesIpv6WithItsScope) {
  using boost::asio::ip::make_address;
  EXPECT_EQ(net::upnp_actor_t::address_text(make_address("10.250.0.2")), "10.250.0.2");
  EXPECT_EQ(net::upnp_actor_t::address_text(make_address("2001:db8::1")), "2001:db8::1");
  auto v6 = make_address("fe80::1").to_v6();
  v6.scope_id(3);
  EXPECT_EQ(net::upnp_actor_t::address_text(v6), "fe80::1%3");
}

} // namespace
} // namespace tallowmere::test::gateway
