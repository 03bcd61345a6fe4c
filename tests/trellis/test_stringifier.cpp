// One-line forms of the runtime's messages.

#include "trellis/support/probe.h"

#include <gtest/gtest.h>

#include <sstream>

namespace trellis_test {
namespace {

// How a pointer is printed is left to the standard library, so expected texts are built with the
// same stream operator and never written out.
std::string text(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

// Members are initialised in the order of their declaration. root must stay first, because a and b
// are made by its supervisor. The root is not run here, so a test that needs a working actor runs
// it itself.
struct stringifier_fixture_t {
  root_t root;
  misc::default_stringifier_t s;
  address_ptr_t a = root.sup->make_address();
  address_ptr_t b = root.sup->make_address();
  std::string at(const address_ptr_t& addr) { return text(addr.get()); }
};

TEST(Stringifier, PlainRuntimeMessages) {
  stringifier_fixture_t f;
  auto reason = make_error("x", shutdown_code_t::normal_shutdown);
  // Each text ends with the address the message is sent to. Where the payload names another
  // address, the row uses b for it, so swapped addresses would show. A shutdown trigger without a
  // reason leaves out the " : " part.
  struct case_t {
    message_ptr_t message;
    std::string expected;
  } cases[] = {
      {make_message<payload::start_actor_t>(f.a), "t::start_trigger @ " + f.at(f.a) + " => " + f.at(f.a)},
      {make_message<payload::shutdown_trigger_t>(f.a, f.b, extended_error_ptr_t{}),
       "t::shutdown_trigger @ " + f.at(f.b) + " => " + f.at(f.a)},
      {make_message<payload::shutdown_trigger_t>(f.a, f.b, reason),
       "t::shutdown_trigger @ " + f.at(f.b) + " : x normal shutdown => " + f.at(f.a)},
      {make_message<payload::spawn_actor_t>(f.a, f.b),
       "t::spawn_actor @{ " + f.at(f.a) + " -> " + f.at(f.b) + "} => " + f.at(f.a)},
      {make_message<payload::unlink_notify_t>(f.a, f.b), "t::unlink_notify @ " + f.at(f.b) + " => " + f.at(f.a)},
      {make_message<payload::deregistration_service_t>(f.a, std::string("fs::actor")),
       "t::deregistration_service 'fs::actor' => " + f.at(f.a)},
      {make_message<cancellation_t<payload::discovery_promise_t>>(f.a, 5u, f.b),
       "t::discovery_cancel @ " + f.at(f.b) + " => " + f.at(f.a)},
  };
  for (auto& c : cases) {
    // The rows have no names, so the expected text also labels a failure.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(f.s.stringify(*c.message), c.expected);
  }
}

TEST(Stringifier, UnknownTypeGivesItsDemangledName) {
  stringifier_fixture_t f;
  auto m = make_message<ping_t>(f.a, 1);
  // A type the stringifier has no form for still gives a line: the "[?]" mark, the demangled
  // message type and the destination.
  EXPECT_EQ(f.s.stringify(*m), "[?] trellis::message_t<trellis_test::ping_t> => " + f.at(f.a));
}

TEST(Stringifier, SubscriptionPointNamesTagAddressAndType) {
  stringifier_fixture_t f;
  auto probe = f.root.sup->create_actor<probe_actor_t>().timeout(duration_t{1000}).finish();
  ASSERT_TRUE(f.root.run());
  using handler_type = handler_t<decltype(&probe_actor_t::on_ping)>;
  handler_ptr_t h(new handler_type(*probe, *probe, &probe_actor_t::on_ping));
  // The handler supplies the message type of the text and the binding its address. The owner tag
  // becomes a letter, "S" for supervisor.
  binding_t binding{h, f.b, probe.get(), owner_tag_t::supervisor};
  auto m = make_message<payload::subscription_confirmation_t>(f.a, binding);
  EXPECT_EQ(f.s.stringify(*m), "t::subscription {S : " + f.at(f.b) + " / trellis::message_t<trellis_test::ping_t>} => " +
                                   f.at(f.a));
  // 9 is used as a tag with no letter of its own. The place before the colon then stays empty and
  // the rest of the line is unchanged.
  binding.owner_tag = static_cast<owner_tag_t>(9);
  auto odd = make_message<payload::commit_unsubscription_t>(f.a, binding);
  EXPECT_EQ(f.s.stringify(*odd), "t::commit_unsubscription { : " + f.at(f.b) +
                                     " / trellis::message_t<trellis_test::ping_t>} => " + f.at(f.a));
}

TEST(Stringifier, DiscoveryResponseShowsTheAddressOrTheFailure) {
  stringifier_fixture_t f;
  // Built by hand with id 3 and never sent. Both responses refer back to it, which is where they
  // get the 'net::db' in their text.
  request_ptr_t<payload::discovery_request_t> request(
      new request_message_t<payload::discovery_request_t>(f.b, 3u, f.a, f.a, std::string("net::db")));
  // The same response type has two forms: given the request and then a result it is a success,
  // given an error and then the request it is a failure.
  auto ok = make_message<wrapped_response_t<payload::discovery_request_t>>(f.a, request, f.b);
  EXPECT_EQ(f.s.stringify(*ok), "t::discovery_response 'net::db' -> @ " + f.at(f.b) + " => " + f.at(f.a));
  auto error = make_error("net::db", error_code_t::service_not_registered);
  // The name appears twice in the failure text: once from the request, once as the context that
  // make_error() puts in front of its message.
  auto failed = make_message<wrapped_response_t<payload::discovery_request_t>>(f.a, error, request);
  EXPECT_EQ(f.s.stringify(*failed), "t::discovery_response 'net::db', fail:net::db the requested service name is not "
                                    "registered => " + f.at(f.a));
  EXPECT_EQ(f.s.stringify(*request), "t::discovery_request 'net::db' => " + f.at(f.b));
}

TEST(Stringifier, InitRequestAndResponse) {
  stringifier_fixture_t f;
  init_request_ptr_t request(new request_message_t<payload::initialize_actor_t>(f.b, 7u, f.a, f.a));
  // The number is the request id. The response repeats the 7 taken from its request, so the two
  // lines can be matched in a log.
  EXPECT_EQ(f.s.stringify(*request), "t::init_request #7 > " + f.at(f.b) + " => " + f.at(f.b));
  auto response = make_message<wrapped_response_t<payload::initialize_actor_t>>(f.a, request);
  // In both forms the address after ">" equals the destination after "=>": b for the request and a
  // for the response.
  EXPECT_EQ(f.s.stringify(*response), "t::init_response #7 > " + f.at(f.a) + " => " + f.at(f.a));
}

} // namespace
} // namespace trellis_test
