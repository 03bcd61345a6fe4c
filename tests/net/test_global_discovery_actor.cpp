// Global discovery on the deterministic runtime: an HTTP stand-in registered as
// "net::http11_gda" keeps every request until the test answers it, and time moves only when
// the test advances it. The HTTPS exchanges with a real server are in
// test_global_discovery_https.cpp.

#include "model/diff/modify/update_contact.h"
#include "net/global_discovery_actor.h"
#include "net/http_actor.h"
#include "net/support/discovery.h"
#include "net/support/http_stand_in.h"
#include "utils/error_code.h"
#include "utils/tls.h"

#include "trellis/test/test_backend.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tallowmere::test::discovery {
namespace {

using namespace std::chrono_literals;
using header_t = std::pair<std::string, std::string>;

// Also the time the "request time-out" case lets pass, so that the unanswered announce expires
// exactly then.
constexpr std::uint32_t io_timeout_ms = 3000;
constexpr std::uint32_t rx_buff_size = 32768;
// Announced bodies are compared with this list as whole vectors, so the order counts as well as
// the contents.
const std::vector<std::string> own_uris = {"tcp://10.0.0.1:22000/", "tcp://10.0.0.2:22000/"};

// Error chains are compared as std::error_code, so the codes expected from asio and from utils go
// through this one conversion first.
std::error_code std_code(const boost::system::error_code& ec) { return std::error_code(ec); }
std::error_code std_code(utils::error_code_t e) { return std_code(utils::make_error_code(e)); }

/// The "addresses" of an announce's body.
std::vector<std::string> announced(const http_stand_in_t& http, std::size_t index) {
  // The body starts four characters after the start of the blank line that ends the headers.
  // Parsing is told not to throw, so malformed JSON fails the expectation and yields an empty
  // list, while a valid body without "addresses" still throws from at().
  auto all = http.text(index);
  auto body = nlohmann::json::parse(all.substr(all.find("\r\n\r\n") + 4), nullptr, false);
  EXPECT_FALSE(body.is_discarded()) << all;
  return body.is_discarded() ? std::vector<std::string>{} : body.at("addresses").get<std::vector<std::string>>();
}

using gda_ptr_t = boost::intrusive_ptr<net::global_discovery_actor_t>;

/// The network thread of one device: registry, coordinator stand-in, HTTP stand-in and
/// global discovery, created directly or, with `spawned`, through a restarting spawner.
struct rig_t {
  // Direct and spawned creation both go through here, so a restarted instance is configured like
  // the first. It reads coordinator->cluster, so the coordinator must exist before any call. The
  // key pair is passed by address and belongs to the rig.
  template <typename Builder> auto build(Builder&& builder) {
    return std::move(builder)
        .timeout(1s)
        .announce_url(*utils::parse("https://discovery.example:8443/"))
        .device_id(server_id)
        .ssl_pair(&pair)
        .rx_buff_size(rx_buff_size)
        .io_timeout(io_timeout_ms)
        .cluster(coordinator->cluster);
  }

  explicit rig_t(const std::vector<std::string>& uris, const std::vector<model::device_id_t>& peers = {},
                 bool spawned = false) {
    sup = ctx->create_supervisor<trellis::test::supervisor_test_t>().timeout(1s).create_registry().finish();
    coordinator =
        sup->create_actor<coordinator_t>().timeout(1s).cluster(make_cluster(local_id, uris, peers)).finish();
    http = sup->create_actor<http_stand_in_t>().timeout(1s).name(net::http11_gda_name).finish();
    if (spawned) {
      // The callback keeps `this` for later restarts, so the rig must stay where it was built. The
      // 5s is the pause before a new instance, which the failure test measures as 4900 ms and then
      // 100 ms.
      spawn_restarting(
          *sup, instances, [this](auto&& builder) { return build(std::move(builder)); }, 5s);
    } else {
      instances.push_back(build(sup->create_actor<net::global_discovery_actor_t>()).finish());
    }
    run();
    EXPECT_EQ(gda()->get_state(), trellis::state_t::operational);
  }
  ~rig_t() {
    // The shutdown is asked for before the leftover requests are failed. The other way round, a
    // cancelled announce would reach a working actor and count as a failed announce.
    sup->do_shutdown();
    run();
    // What is still outstanding holds the shutdown back: the HTTP actor answers it.
    for (std::size_t i = 0; i < http->requests.size(); ++i)
      if (!http->answered.count(i))
        http->fail(i, trellis::make_error_code(trellis::error_code_t::request_cancelled));
    run();
    EXPECT_EQ(sup->get_state(), trellis::state_t::shut_down);
  }

  // The assertion returns from this function only: a caller goes on after a failed run, with the
  // failure recorded.
  void run() { ASSERT_TRUE(trellis::test::run({sup.get()})); }
  void advance(trellis::duration_t d) {
    sup->advance(d);
    run();
  }
  // The newest instance, so after a restart this is the replacement. The reference points into the
  // vector and may dangle once another instance is appended; copy the pointer to keep an actor
  // across a restart.
  const gda_ptr_t& gda() const { return instances.back(); }
  std::size_t requests() const { return http->requests.size(); }
  void answer(std::size_t index, unsigned status, std::vector<header_t> headers = {}, std::string body = {}) {
    // The index counts the requests of the whole rig from zero, announces and look-ups together,
    // in the order they arrived. A restarted actor's first announce therefore continues the
    // numbering.
    http->answer(index, status, std::move(headers), std::move(body));
    run();
  }

  model::device_id_t local_id = make_device_id('L');
  model::device_id_t server_id = make_device_id('S');
  utils::key_pair_t pair;
  boost::intrusive_ptr<trellis::test::system_context_test_t> ctx{new trellis::test::system_context_test_t()};
  boost::intrusive_ptr<trellis::test::supervisor_test_t> sup;
  boost::intrusive_ptr<coordinator_t> coordinator;
  boost::intrusive_ptr<http_stand_in_t> http;
  std::vector<gda_ptr_t> instances;
};

TEST(GlobalDiscovery, AnnounceIsAPinnedPostOfEveryOwnAddress) {
  rig_t r(own_uris);
  ASSERT_EQ(r.requests(), 1u);
  auto& request = *r.http->requests[0]->payload.request_payload;
  EXPECT_EQ(request.url.full, "https://discovery.example:8443/v2");
  // rfind from position 0 can match only at the start, so this checks the request line as a
  // prefix.
  EXPECT_EQ(r.http->text(0).rfind("POST /v2 HTTP/1.1\r\n", 0), 0u) << r.http->text(0);
  EXPECT_EQ(announced(*r.http, 0), own_uris);
  ASSERT_TRUE(request.ssl_option);
  EXPECT_EQ(request.ssl_option->expected_peer, r.server_id);
  EXPECT_EQ(request.ssl_option->key_pair, &r.pair);
  EXPECT_TRUE(request.ssl_option->sni_extension);
  EXPECT_TRUE(request.ssl_option->alpn.empty());
  EXPECT_EQ(request.rx_buff_size, rx_buff_size);
  ASSERT_TRUE(request.rx_buff);
  EXPECT_EQ(request.rx_buff->max_size(), rx_buff_size);
  // An announce carries no custom value, whereas a look-up does, as the look-up test checks.
  EXPECT_FALSE(request.custom);
  EXPECT_FALSE(request.local_ip);
}

TEST(GlobalDiscovery, ReannouncesAfterTheIntervalTheReplyNames) {
  struct case_t {
    const char* name;
    unsigned status;
    std::vector<header_t> headers;
    std::chrono::seconds interval;
  } cases[] = {
      {"204 Reannounce-After", 204, {{"Reannounce-After", "1800"}}, 1800s},
      {"429 Retry-After", 429, {{"Retry-After", "60"}}, 60s},
      {"Reannounce-After before Retry-After", 204, {{"Retry-After", "60"}, {"Reannounce-After", "90"}}, 90s},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t r(own_uris);
    r.answer(0, c.status, c.headers);
    ASSERT_EQ(r.coordinator->announcements.size(), 1u);
    EXPECT_EQ(r.coordinator->announcements[0], r.gda()->get_address());
    // The clock stops one second short of the interval, then makes it up. In the case with both
    // headers this means 89 s without a request, well past the 60 s of Retry-After, and an
    // announce at 90 s: Reannounce-After wins although it is listed second.
    r.advance(c.interval - 1s);
    EXPECT_EQ(r.requests(), 1u);
    r.advance(1s);
    ASSERT_EQ(r.requests(), 2u);
    EXPECT_EQ(announced(*r.http, 1), own_uris) << "unchanged addresses go out again";
    r.answer(1, c.status, c.headers);
    EXPECT_EQ(r.coordinator->announcements.size(), 1u) << "the notice goes out once";
    EXPECT_EQ(r.gda()->get_state(), trellis::state_t::operational);
  }
}

TEST(GlobalDiscovery, FailedAnnounceEndsTheActorAndTheSpawnerBringsItBack) {
  struct case_t {
    const char* name;
    // Each case provokes its failure on request 0, the first instance's announce, and must leave
    // that instance shut down when it returns.
    std::function<void(rig_t&)> fail;
    std::error_code code;
    std::error_code cause; // empty: none
  } cases[] = {
      {"200", [](rig_t &r) { r.answer(0, 200); }, std_code(utils::error_code_t::unexpected_response_code), {}},
      {"204 without interval",
       [](rig_t &r) { r.answer(0, 204); },
       std_code(utils::error_code_t::negative_reannounce_interval),
       {}},
      {"429 with a negative interval",
       [](rig_t &r) {
         r.answer(0, 429, {{"Retry-After", "-5"}});
       },
       std_code(utils::error_code_t::negative_reannounce_interval),
       {}},
      {"request time-out", [](rig_t &r) { r.advance(std::chrono::milliseconds(io_timeout_ms)); },
       std_code(utils::error_code_t::announce_failed),
       trellis::make_error_code(trellis::error_code_t::request_timeout)},
      {"transport error",
       [](rig_t &r) {
         r.http->fail(0, std_code(boost::asio::error::connection_refused));
         r.run();
       },
       std_code(utils::error_code_t::announce_failed), std_code(boost::asio::error::connection_refused)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t r(own_uris, {}, true);
    ASSERT_EQ(r.requests(), 1u);
    c.fail(r);
    // A counted copy keeps the first instance alive, since `reason` refers into it and the vector
    // grows when the spawner adds the second.
    auto first = r.instances.at(0);
    ASSERT_EQ(first->get_state(), trellis::state_t::shut_down);
    auto& reason = first->get_shutdown_reason();
    ASSERT_TRUE(reason);
    // The walk skips the outermost link if something lies beneath it, then goes down until it
    // meets the expected code. If the code is missing it stops at the last link, and the
    // comparison below reports the mismatch. For the time-out, announce_failed is found with
    // request_timeout at the root beneath it.
    auto own = reason->next ? reason->next : reason; // the supervisor's shutdown request wraps it
    while (own->next && own->ec != c.code)
      own = own->next;
    EXPECT_EQ(own->ec, c.code) << reason->message();
    if (c.cause) {
      ASSERT_TRUE(own->next) << reason->message();
      EXPECT_EQ(own->next->root()->ec, c.cause) << reason->message();
    }
    EXPECT_TRUE(r.coordinator->announcements.empty());

    // The pause counts from the end of the first instance. In the time-out case the 3000 ms of
    // waiting have already passed and are no part of these 5 s.
    r.advance(4900ms);
    EXPECT_EQ(r.instances.size(), 1u);
    r.advance(100ms);
    ASSERT_EQ(r.instances.size(), 2u);
    EXPECT_EQ(r.gda()->get_state(), trellis::state_t::operational);
    ASSERT_EQ(r.requests(), 2u) << "the new instance announces at start";
    r.answer(1, 204, {{"Reannounce-After", "1800"}});
    EXPECT_EQ(r.coordinator->announcements.size(), 1u) << "a new instance notifies again";
    EXPECT_EQ(r.http->closes, 0) << "the shared HTTP actor stays usable";
  }
}

TEST(GlobalDiscovery, OwnAddressChangeWithTheTimerRunningAnnouncesTheWholeList) {
  rig_t r(own_uris);
  r.answer(0, 204, {{"Reannounce-After", "1800"}});
  // Only a removal: still announced at once, since the timer's end forgets what went out.
  r.coordinator->change_own_uris({"tcp://10.0.0.1:22000/"});
  r.run();
  ASSERT_EQ(r.requests(), 2u);
  EXPECT_EQ(announced(*r.http, 1), std::vector<std::string>{"tcp://10.0.0.1:22000/"});
  r.answer(1, 204, {{"Reannounce-After", "1800"}});
  // The clock has not moved between the two replies, so an interval counted from either would end
  // at the same moment. A total of exactly three requests means that one announce goes out then,
  // not two.
  r.advance(1799s);
  EXPECT_EQ(r.requests(), 2u) << "the timer starts again from the reply";
  r.advance(1s);
  EXPECT_EQ(r.requests(), 3u);
}

TEST(GlobalDiscovery, OwnAddressChangeBeforeTheFirstReplyAnnouncesOnlyNewAddresses) {
  rig_t r(own_uris, {make_device_id('P')});
  // No reply has come yet, so the new list is measured against what the first announce sent. The
  // remaining address was part of it, hence no request.
  r.coordinator->change_own_uris({"tcp://10.0.0.1:22000/"});
  r.run();
  EXPECT_EQ(r.requests(), 1u) << "a removal alone sends nothing";
  // Addresses of another device are no own-address change.
  model::diff::contact_diff_ptr_t peer(new model::diff::modify::update_contact_t(
      *r.coordinator->cluster, make_device_id('P'), make_uris({"tcp://10.0.0.9:22000/"})));
  // The update goes by the same route as a change of our own, through the coordinator's address,
  // so only the device it names can tell the two apart.
  r.coordinator->send<model::payload::contact_update_t>(r.coordinator->get_address(), std::move(peer), nullptr);
  r.run();
  EXPECT_EQ(r.requests(), 1u);
  r.coordinator->change_own_uris({"tcp://10.0.0.1:22000/", "tcp://10.0.0.3:22000/"});
  r.run();
  ASSERT_EQ(r.requests(), 2u);
  EXPECT_EQ(announced(*r.http, 1), (std::vector<std::string>{"tcp://10.0.0.1:22000/", "tcp://10.0.0.3:22000/"}));
  // The outstanding announce's reply starts the timer.
  r.answer(0, 204, {{"Reannounce-After", "60"}});
  // Both announces are answered at the same moment with 60 s each. The third request, with no
  // fourth, shows that the two replies together lead to one further announce.
  r.answer(1, 204, {{"Reannounce-After", "60"}});
  r.advance(60s);
  EXPECT_EQ(r.requests(), 3u);
}

TEST(GlobalDiscovery, DeviceWithoutAddressesAnnouncesNothingUntilItGetsOne) {
  // The rig's constructor has already checked that the actor is operational: having no address to
  // announce is no failure.
  rig_t r({});
  EXPECT_EQ(r.requests(), 0u);
  // An hour passes to show that no timer is running that would send an empty list.
  r.advance(3600s);
  EXPECT_EQ(r.requests(), 0u);
  EXPECT_TRUE(r.coordinator->announcements.empty());
  r.coordinator->change_own_uris({"tcp://10.0.0.9:22000/"});
  r.run();
  ASSERT_EQ(r.requests(), 1u);
  r.answer(0, 204, {{"Reannounce-After", "1800"}});
  // The notice depends on a successful announce, so it comes only now, after the first reply, and
  // not at the actor's start.
  EXPECT_EQ(r.coordinator->announcements.size(), 1u);
}

TEST(GlobalDiscovery, LooksEachDeviceUpOnceAtATimeAndPublishesWhatItFinds) {
  auto a = make_device_id('A');
  auto b = make_device_id('B');
  rig_t r(own_uris, {a, b});
  r.answer(0, 204, {{"Reannounce-After", "1800"}});
  r.coordinator->lookup(a);
  r.coordinator->lookup(a);
  r.coordinator->lookup(b);
  r.run();
  // Request 0 is the announce, 1 the look-up of a and 2 that of b; the answers below use these
  // indexes.
  ASSERT_EQ(r.requests(), 3u) << "the second lookup of a waits for the first";
  auto& request = *r.http->requests[1]->payload.request_payload;
  EXPECT_EQ(request.url.full, "https://discovery.example:8443/?device=" + a.get_value());
  EXPECT_EQ(r.http->text(1).rfind("GET /?device=" + a.get_value() + " HTTP/1.1\r\n", 0), 0u) << r.http->text(1);
  ASSERT_TRUE(request.ssl_option);
  EXPECT_EQ(request.ssl_option->expected_peer, r.server_id);
  EXPECT_TRUE(request.custom);

  r.answer(1, 200, {},
           R"({"addresses":["tcp://192.0.2.1:22000/","relay://192.0.2.9:22067/?id=x"],"seen":"2024-01-02T03:04:05Z"})");
  ASSERT_EQ(r.coordinator->contacts.size(), 1u);
  auto& contact = r.coordinator->contacts[0];
  EXPECT_EQ(contact.device, a);
  // The reply lists the tcp address first, but the published addresses come in sorted order, relay
  // before tcp.
  EXPECT_EQ(contact.uris, (std::vector<std::string>{"relay://192.0.2.9:22067/?id=x", "tcp://192.0.2.1:22000/"}));
  // The published diff carries the actor's own pointer as its custom value, which marks where it
  // came from.
  EXPECT_EQ(contact.custom, r.gda().get());
  auto peer = r.coordinator->cluster->get_devices().by_sha256(a.get_sha256());
  ASSERT_TRUE(peer);
  EXPECT_EQ(texts_of(peer->get_uris()), contact.uris) << "the lookup leads to the addresses a dial needs";

  r.answer(2, 404);
  EXPECT_EQ(r.coordinator->contacts.size(), 1u) << "an unknown device gives no diff";

  struct failure_t {
    const char* name;
    std::function<void(std::size_t)> fail;
  } failures[] = {
      {"transport error", [&](std::size_t i) { r.http->fail(i, std_code(boost::asio::error::connection_reset)); }},
      {"malformed json", [&](std::size_t i) { r.http->answer(i, 200, {}, "{addresses"); }},
      {"no address", [&](std::size_t i) { r.http->answer(i, 200, {}, R"({"addresses":[],"seen":"2024-01-02"})"); }},
      {"server error", [&](std::size_t i) { r.http->answer(i, 500); }},
  };
  for (auto& f : failures) {
    SCOPED_TRACE(f.name);
    // A failure must clear the pending look-up of a, or the next case would send nothing and the
    // count would fall short.
    r.coordinator->lookup(a); // asked again once the earlier lookup is over
    r.run();
    // Three requests came before, so case 0 expects 4 and case 3 expects 7. The exact 4 also shows
    // that the duplicate look-up of a was dropped, not queued to go out after the first. The
    // subtraction needs `f` to be a reference into the array.
    ASSERT_EQ(r.requests(), 4u + (&f - failures));
    f.fail(r.requests() - 1);
    r.run();
    EXPECT_EQ(r.coordinator->contacts.size(), 1u);
    EXPECT_EQ(r.gda()->get_state(), trellis::state_t::operational) << "a failed lookup ends nothing";
  }
}

TEST(GlobalDiscovery, ShutdownCancelsTheOutstandingRequestAndWaitsForItsAnswer) {
  rig_t r(own_uris);
  ASSERT_EQ(r.requests(), 1u);
  r.gda()->do_shutdown();
  r.run();
  ASSERT_EQ(r.http->cancels.size(), 1u);
  EXPECT_EQ(r.http->cancels[0], r.http->requests[0]->payload.id);
  EXPECT_EQ(r.http->cancel_sources[0], r.http->requests[0]->payload.origin)
      << "the HTTP actor matches a cancellation by id and the request's reply address";
  EXPECT_EQ(r.http->closes, 0);
  EXPECT_EQ(r.gda()->get_state(), trellis::state_t::shutting_down) << "the request is still counted";
  r.http->fail(0, trellis::make_error_code(trellis::error_code_t::request_cancelled));
  r.run();
  EXPECT_EQ(r.gda()->get_state(), trellis::state_t::shut_down);
  // A cancelled announce did not succeed, so no notice may go out for it.
  EXPECT_TRUE(r.coordinator->announcements.empty());
}

TEST(GlobalDiscovery, ShutdownWithTheTimerRunningEndsAtOnce) {
  rig_t r(own_uris);
  r.answer(0, 204, {{"Reannounce-After", "1800"}});
  r.gda()->do_shutdown();
  r.run();
  EXPECT_EQ(r.gda()->get_state(), trellis::state_t::shut_down);
  EXPECT_TRUE(r.http->cancels.empty()) << "nothing was outstanding";
  // The full interval passes after the shutdown: a timer left armed would send a second announce
  // here.
  r.advance(1800s);
  EXPECT_EQ(r.requests(), 1u);
}

TEST(GlobalDiscovery, BuildsNoActorWithoutThePinOrTheKeyPair) {
  struct case_t {
    const char* name;
    bool has_id;
    bool has_pair;
    bool has_cluster;
  } cases[] = {
      {"no server id", false, true, true},
      {"no key pair", true, false, true},
      {"no cluster", true, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a bare context and supervisor, because rig_t expects an operational actor
    // from its constructor. One required setting is left out at a time, so each is shown to be
    // enough for a refusal.
    boost::intrusive_ptr<trellis::test::system_context_test_t> ctx{new trellis::test::system_context_test_t()};
    auto sup = ctx->create_supervisor<trellis::test::supervisor_test_t>().timeout(1s).create_registry().finish();
    utils::key_pair_t pair;
    // A malformed configured text gives no id: the same as none.
    auto id = model::device_id_t::from_string("NOT-A-DEVICE-ID");
    EXPECT_FALSE(id);
    auto actor = sup->create_actor<net::global_discovery_actor_t>()
                     .timeout(1s)
                     .announce_url(*utils::parse("https://discovery.example:8443/"))
                     .device_id(c.has_id ? make_device_id('S') : id.value_or(model::device_id_t{}))
                     .ssl_pair(c.has_pair ? &pair : nullptr)
                     .rx_buff_size(rx_buff_size)
                     .io_timeout(io_timeout_ms)
                     .cluster(c.has_cluster ? make_cluster(make_device_id('L'), own_uris) : model::cluster_ptr_t{})
                     .finish();
    // The refusal shows as a null pointer from finish() and one actor_misconfigured error in the
    // context, with no exception to catch.
    EXPECT_FALSE(actor);
    ASSERT_EQ(ctx->errors.size(), 1u);
    EXPECT_EQ(ctx->errors[0].error->ec, trellis::make_error_code(trellis::error_code_t::actor_misconfigured));
    // The supervisor was started all the same and has to be shut down and run to its end.
    sup->do_shutdown();
    ASSERT_TRUE(trellis::test::run({sup.get()}));
  }
}

} // namespace
} // namespace tallowmere::test::discovery
