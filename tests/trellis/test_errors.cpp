// Error categories, extended error chains and the fatal-error hook of the daemon's contexts.

#include "trellis/support/probe.h"

#include <gtest/gtest.h>

namespace trellis_test {
namespace {

// Each category has its own fallback for numbers it does not know, negative ones included, so
// message() gives a text for any code.
TEST(ErrorCategory, NamesAndBareTexts) {
  EXPECT_STREQ(error_category().name(), "trellis_error");
  EXPECT_STREQ(shutdown_category().name(), "trellis_shutdown");
  struct case_t {
    std::error_code ec;
    const char* text;
  } cases[] = {
      {make_error_code(error_code_t::success), "success"},
      {make_error_code(error_code_t::request_timeout), "request timeout"},
      {make_error_code(error_code_t::actor_not_linkable), "actor is not linkeable"},
      {make_error_code(error_code_t::service_not_registered), "the requested service name is not registered"},
      {std::error_code(12, error_category()), "unknown"},
      {make_error_code(shutdown_code_t::normal_shutdown), "normal shutdown"},
      {make_error_code(shutdown_code_t::unlink_request), "actor shutdown due to unlink request"},
      {std::error_code(6, shutdown_category()), "unknown shutdown reason"},
      {std::error_code(-1, shutdown_category()), "unknown shutdown reason"},
  };
  for (auto& c : cases) {
    // Adds the expected text to a failure message, which tells the table rows apart.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.ec.message(), c.text);
  }
}

TEST(ExtendedError, ChainPrintsOuterThenCauses) {
  auto inner = make_error("child", shutdown_code_t::init_failure);
  auto outer = make_error("net", error_code_t::failure_escalation, inner);
  // Each link prints its context and then its text, outermost first, joined by " <- ". The two
  // links use codes of different categories, which a chain may mix.
  EXPECT_EQ(outer->message(), "net failure escalation <- child actor shutdown due to init failure");
  EXPECT_EQ(inner->message(), "child actor shutdown due to init failure");
}

TEST(ExtendedError, RootIsInnermostLink) {
  auto a = make_error("a", error_code_t::request_timeout);
  auto b = make_error("b", error_code_t::failure_escalation, a);
  auto c = make_error("c", shutdown_code_t::requested_by_supervisor, b);
  // Compares pointers, not texts: from c the walk goes over b to a, and a link without a cause is
  // its own root.
  EXPECT_EQ(c->root(), a);
  EXPECT_EQ(a->root(), a);
}

TEST(ExtendedError, RequestIsPrintedOnlyForTheOuterLinkWithAStringifier) {
  misc::default_stringifier_t stringifier;
  root_t root;
  auto request = make_message<ping_t>(root.sup->get_address(), 1);
  auto inner = make_error("inner", error_code_t::request_timeout, {}, request);
  // Both links carry the same request, so its absence after "inner" shows that the position in the
  // chain decides, not a missing request.
  auto outer = make_error("outer", error_code_t::failure_escalation, inner, request);
  auto text = outer->message(&stringifier);
  auto expected_prefix = std::string("outer failure escalation [") + stringifier.stringify(*request) + "]";
  EXPECT_EQ(text, expected_prefix + " <- inner request timeout");
  // Without a stringifier the request is left out even for the outer link.
  EXPECT_EQ(outer->message(), "outer failure escalation <- inner request timeout");
}

TEST(SystemContext, StringifierIsMadeOnce) {
  test::system_context_test_t ctx;
  EXPECT_EQ(&ctx.get_stringifier(), &ctx.get_stringifier());
}

TEST(SystemContext, DestructionReleasesUndeliveredInboundMessages) {
  // The counter is static and shared by all tests in the process, so the test compares with its
  // value at entry and does not assume zero.
  int before = tracked_t::alive;
  {
    root_t root;
    // The root is shut down first, so nothing processes the message enqueued next; it stays in the
    // queue until the fixture is destroyed.
    ASSERT_TRUE(root.finish());
    root.sup->enqueue(make_message<tracked_t>(root.sup->get_address()));
    // Exactly one live payload means the message is still held and no extra copy of it remains.
    EXPECT_EQ(tracked_t::alive, before + 1);
  }
  EXPECT_EQ(tracked_t::alive, before);
}

TEST(FatalErrorHook, NamesTheActorOrUnknown) {
  root_t root;
  auto probe = root.sup->create_actor<probe_actor_t>().timeout(duration_t{1000}).name("governor").finish();
  ASSERT_TRUE(root.run());
  auto inner = make_error("child", shutdown_code_t::init_failure);
  auto error = make_error("net", error_code_t::failure_escalation, inner);
  // The quoted name comes from the actor pointer, while "net" and "child" come from the error
  // chain; the two are independent.
  EXPECT_EQ(fatal_error_text(probe.get(), error),
            "actor 'governor' error: net failure escalation <- child actor shutdown due to init failure");
  EXPECT_EQ(fatal_error_text(nullptr, inner), "actor 'unknown' error: child actor shutdown due to init failure");
}

TEST(FatalErrorHook, BaseContextEndsTheProcessAfterOneLine) {
  // The statement runs in a child process, because on_error() of the base context exits. The text
  // is a pattern looked for in that process's error output.
  EXPECT_EXIT(
      {
        system_context_t ctx;
        ctx.on_error(nullptr, make_error("x", error_code_t::actor_misconfigured));
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "fatal error : x actor is misconfigured");
}

TEST(Builder, MissingTimeoutIsReportedAsMisconfigured) {
  root_t root;
  ASSERT_TRUE(root.run());
  // The timeout is the one setting left out. finish() then returns null, so callers have to check
  // the pointer before using it.
  auto probe = root.sup->create_actor<probe_actor_t>().name("p").finish();
  EXPECT_FALSE(probe);
  ASSERT_EQ(root.context().errors.size(), 1u);
  EXPECT_EQ(root.context().errors[0].error->ec, make_error_code(error_code_t::actor_misconfigured));
  // The error's context is the system context's identity, since the actor that could have named
  // itself was never made.
  EXPECT_EQ(root.context().errors[0].text, "actor 'unknown' error: " + root.context().identity() +
                                               " actor is misconfigured");
}

// A context holds one root supervisor. A second attempt gives null and one recorded error, and
// must leave the first in place.
TEST(Builder, SecondRootSupervisorIsRejected) {
  root_t root;
  auto second = root.ctx->create_supervisor<test::supervisor_test_t>().timeout(duration_t{1000}).finish();
  EXPECT_FALSE(second);
  ASSERT_EQ(root.context().errors.size(), 1u);
  EXPECT_EQ(root.context().errors[0].error->ec, make_error_code(error_code_t::supervisor_already_defined));
  EXPECT_EQ(root.ctx->supervisor, root.sup);
}

} // namespace
} // namespace trellis_test
