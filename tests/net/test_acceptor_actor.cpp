// The acceptor over real sockets. It publishes every interface address of the machine, so each
// test first moves its thread into a network namespace of its own (loopback, and a veth pair
// with test addresses when asked): the only addresses published and dialled are the test's.

#include "net/acceptor_actor.h"
#include "net/support/connection_stand_ins.h"

#include "model/diff/modify/update_contact.h"
#include "utils/error_code.h"

#include "trellis/test/test_backend.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

namespace tallowmere::test::conn {
namespace {

/// The AddressSanitizer builds carry UBSan, and with it the vptr check.
constexpr bool vptr_checked() {
#if defined(__SANITIZE_ADDRESS__)
  // GCC defines this macro under AddressSanitizer; clang is asked through `__has_feature` instead.
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The check is nested, not joined to the `#elif` with `&&`, because a compiler without
  // `__has_feature` could not parse the call.
  return true;
#endif
#endif
  return false;
}

using state_t = model::device_state_t;
using failure_t = net::acceptor_actor_t::accept_failure_t;

// The dial test relies on this address sorting before `far_address` as text: the two differ at the
// third number, 0 against 1, so the order holds whatever ports follow.
constexpr const char* near_address = "10.213.0.1"; // on one end of the pair
constexpr const char* far_address = "10.213.1.1";  // on the other

/// Moves the calling thread into a fresh network namespace with loopback up and, when asked, a
/// veth pair holding `near_address` and `far_address`. Empty on success, else what failed.
std::string enter_namespace(bool with_interfaces) {
  // Moves only the calling thread, and a socket belongs to the namespace it was created in, so
  // this has to come before any socket of the test. The shells started by `std::system` below
  // inherit the namespace from this thread.
  if (::unshare(CLONE_NEWNET) != 0)
    return fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno));
  auto pid = ::getpid();
  std::vector<std::string> commands = {"ip link set lo up"};
  if (with_interfaces) {
    // Linux allows 15 characters in an interface name; four letters and a pid of up to seven
    // digits make at most 11.
    auto one = fmt::format("tmva{}", pid), other = fmt::format("tmvb{}", pid);
    commands.push_back(fmt::format("ip link add {} type veth peer name {}", one, other));
    commands.push_back(fmt::format("ip addr add {}/24 dev {}", far_address, one));
    commands.push_back(fmt::format("ip addr add {}/24 dev {}", near_address, other));
    commands.push_back(fmt::format("ip link set {} up", one));
    commands.push_back(fmt::format("ip link set {} up", other));
  }
  // Stops at the first command that fails. Its output is thrown away, so the returned text names
  // just the command.
  for (auto& command : commands)
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
      return "'" + command + "' failed";
  return {};
}

// Holds side b, whose acceptor is under test, and optionally side a, which dials it. A test calls
// `start` first, since the helpers below use `b` and `acceptor` without a null check. Members are
// destroyed in reverse order, so the sides go before the `io` they run on, and the log goes last.
struct Acceptor : ::testing::Test {
  void TearDown() override {
    std::vector<side_t*> sides;
    // Either side may be null here: `a` when nobody dials, both when the test was skipped or
    // `start` failed early.
    for (auto* s : {b.get(), a.get()})
      if (s)
        sides.push_back(s);
    EXPECT_TRUE(shut_down(io, sides));
    for (auto* s : sides)
      EXPECT_TRUE(s->ctx->errors.empty()) << s->ctx->errors.front();
  }

  /// The namespace, side b with its acceptor started and published, and side a when asked.
  void start(bool with_interfaces, bool dialing_side = false) {
    // The assertions in here return from `start` only, which is why the tests wrap the call in
    // `ASSERT_NO_FATAL_FAILURE`.
    auto failed = enter_namespace(with_interfaces);
    ASSERT_EQ(failed, "") << "this test needs a network namespace of its own (run it as root)";
    b = std::make_unique<side_t>(io, "beta");
    if (dialing_side) {
      a = std::make_unique<side_t>(io, "alpha");
      // Each cluster has to know the other's device, so the introduction is made both ways, before
      // either side runs.
      add_peer(*a->cluster, b->me.id);
      add_peer(*b->cluster, a->me.id);
    }
    ASSERT_TRUE(run_until(io, [&] { return b->up() && (!a || a->up()); }));
    // `escalate_failure` passes a failure of the acceptor on to b's supervisor. Tests can
    // therefore check that supervisor's state to see that nothing failed.
    acceptor = b->sup->create_actor<net::acceptor_actor_t>().timeout(15s).escalate_failure().cluster(b->cluster).finish();
    deliver(*b);
    ASSERT_TRUE(run_until(io, [&] { return published() != nullptr; }));
    EXPECT_EQ(acceptor->get_state(), trellis::state_t::operational);
  }
  // A message sent from outside a handler waits in the supervisor's queue; this posts a processing
  // pass to the side's strand, and it runs once the loop does.
  void deliver(side_t& side) {
    boost::asio::post(*side.strand, [s = side.sup] { s->do_process(); });
  }

  // The first contact update recorded as sent by this acceptor, or null while there is none, which
  // lets `start` poll it. The pointer belongs to the recorded update and must not outlive it.
  const model::diff::modify::update_contact_t* published() const {
    for (auto& update : b->coordinator->contact_updates)
      if (update->payload.custom == acceptor.get())
        if (auto* diff = dynamic_cast<const model::diff::modify::update_contact_t*>(update->payload.diff.get()))
          return diff;
    return nullptr;
  }
  std::vector<const model::diff::modify::connect_request_t*> connect_requests() const {
    std::vector<const model::diff::modify::connect_request_t*> found;
    for (auto& update : b->coordinator->contact_updates)
      if (auto* diff = dynamic_cast<const model::diff::modify::connect_request_t*>(update->payload.diff.get())) {
        // Checked here so that each use of the list, polling included, also proves the acceptor as
        // the sender.
        EXPECT_EQ(update->payload.custom, acceptor.get());
        found.push_back(diff);
      }
    return found;
  }
  // Needs a published update: it dereferences `published()` unchecked, which holds after a
  // successful `start`.
  std::vector<std::string> published_texts() const {
    std::vector<std::string> texts;
    for (auto& u : published()->uris)
      texts.push_back(u.full);
    return texts;
  }
  // The acceptor binds port 0, so the real number is known only once the kernel has chosen it.
  std::uint16_t port() const { return acceptor->get_endpoint().port(); }

  log_capture_t log;
  boost::asio::io_context io;
  std::unique_ptr<side_t> b;
  std::unique_ptr<side_t> a;
  boost::intrusive_ptr<net::acceptor_actor_t> acceptor;
};

TEST_F(Acceptor, PublishesEveryInterfaceAddressWithTheChosenPort) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_NE(port(), 0);
  EXPECT_EQ(acceptor->get_endpoint().address().to_string(), "0.0.0.0");
  // Compared as an ordered list, near before far. Loopback is up as well but must not appear, and
  // neither must the wildcard address the socket is bound to.
  std::vector<std::string> expected = {fmt::format("tcp://{}:{}/", near_address, port()),
                                       fmt::format("tcp://{}:{}/", far_address, port())};
  EXPECT_EQ(published_texts(), expected);
  EXPECT_TRUE(published()->self);
  std::vector<std::string> current;
  for (auto& u : b->cluster->get_device()->get_uris())
    current.push_back(u.full);
  EXPECT_EQ(current, expected); // applied to the local device
  for (auto& text : expected)
    EXPECT_TRUE(log.contains("debug acceptor, accepting on " + text));
}

TEST_F(Acceptor, WithoutInterfaceAddressesPublishesTheBoundOne) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  // With loopback alone there is no interface address to offer, so the wildcard address itself is
  // published with the chosen port.
  auto text = fmt::format("tcp://0.0.0.0:{}/", port());
  EXPECT_EQ(published_texts(), std::vector<std::string>{text});
  EXPECT_TRUE(log.contains(fmt::format("falling back into usage {} interface", text)));
}

TEST_F(Acceptor, DialledPastARefusedAddressBothSidesReport) {
  ASSERT_NO_FATAL_FAILURE(start(true, true));
  // Staying bound keeps the port from being taken by anyone else, and without `listen` the kernel
  // answers a connect with "Connection refused".
  tcp::socket refused{io}; // bound, never listening: its text sorts before the published one
  refused.open(tcp::v4());
  refused.bind(tcp::endpoint(boost::asio::ip::make_address(near_address), 0));
  auto refused_uri = conn::uri(fmt::format("tcp://{}:{}/", near_address, refused.local_endpoint().port()));
  auto target = conn::uri(fmt::format("tcp://{}:{}/", far_address, port()));
  // The target is passed first on purpose: the log checks at the end show that the refused address
  // was still tried before it.
  auto actor = a->peers->dial(b->me.id, {target, refused_uri});
  deliver(*a);
  ASSERT_TRUE(run_until(io, [&] { return a->peers->connected.size() == 1 && b->peers->connected.size() == 1; }));
  // The dialling actor has to end by itself once it has handed over its connection.
  ASSERT_TRUE(run_until(io, [&] { return actor->get_state() == trellis::state_t::shut_down; }));

  auto& mine = a->peers->connected[0];
  EXPECT_EQ(mine.peer, b->me.id);
  EXPECT_EQ(mine.proto, "tcp");
  EXPECT_EQ(mine.remote, tcp::endpoint(boost::asio::ip::make_address(far_address), port()));
  auto& theirs = b->peers->connected[0];
  EXPECT_EQ(theirs.peer, a->me.id);
  EXPECT_EQ(theirs.proto, "tcp");
  ASSERT_TRUE(mine.transport);
  boost::system::error_code ec;
  EXPECT_EQ(theirs.remote.address(), mine.transport->local_address(ec));
  // One request only: the refused attempt never reached the acceptor.
  ASSERT_EQ(connect_requests().size(), 1u);
  EXPECT_EQ(connect_requests()[0]->remote, theirs.remote);

  // Reported once, although two addresses were tried.
  EXPECT_EQ(a->coordinator->states_of(b->me.id), std::vector<state_t>{state_t::connecting});
  // One copy is searched for all three texts, so the iterators found belong to the same container
  // and can be compared for order.
  auto lines = log.lines();
  auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
  };
  // `first` matches an attempt on any address, so the check below that it names the refused one is
  // what proves the order. `second` matches the target alone.
  auto first = at("as active tls, alpn = "), refusal = at("on_io_error: Connection refused"),
       second = at(fmt::format("trying '{}' as active tls", target.full));
  ASSERT_NE(first, lines.end());
  EXPECT_NE(first->find(refused_uri.full), std::string::npos);
  EXPECT_LT(first, refusal);
  EXPECT_LT(refusal, second);
}

TEST_F(Acceptor, TwoPeersAtOnceAreAcceptedOneAfterTheOther) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  b->coordinator->contact_visitors.clear(); // keep the sockets in the diffs
  tcp::socket one{io}, two{io};
  // Both blocking connects finish in the kernel's backlog while the loop is not running, so two
  // connections are already waiting when the acceptor gets its turn. It must start another accept
  // after the first.
  one.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port()));
  two.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port()));
  ASSERT_TRUE(run_until(io, [&] { return connect_requests().size() == 2; }));
  // Compared as sets, because the order of the two requests is not what is tested.
  std::set<tcp::endpoint> remotes, clients = {one.local_endpoint(), two.local_endpoint()};
  for (auto* diff : connect_requests()) {
    remotes.insert(diff->remote);
    ASSERT_TRUE(diff->sock);
    EXPECT_TRUE(diff->sock->is_open());
  }
  EXPECT_EQ(remotes, clients);
  EXPECT_TRUE(log.contains(fmt::format("trace acceptor, on_accept, peer = {}:{}", "127.0.0.1", one.local_endpoint().port())));
}

TEST_F(Acceptor, RunningOutOfDescriptorsDoesNotEndAccepting) {
  if (vptr_checked())
    GTEST_SKIP() << "UBSan's vptr check reads memory through a pipe: with no descriptor left it "
                    "reports sound objects it has not met before (the plain and TSan builds run this)";
  ASSERT_NO_FATAL_FAILURE(start(false));
  b->coordinator->contact_visitors.clear();
  tcp::socket client{io};
  client.open(tcp::v4()); // its descriptor is taken before none is left
  rlimit normal{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &normal), 0);
  // `open` returns the lowest free descriptor number. If 0 to 11 are in use it gives 12, and
  // closing it leaves 12 as the first free one.
  int lowest = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // Restores the limit also when an assertion leaves the test early; otherwise the teardown and
  // later tests would run without descriptors.
  struct restore_t {
    rlimit limit;
    ~restore_t() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{normal};
  {
    // A sanitizer check that meets an object for the first time reads memory through a pipe,
    // which needs descriptors: let it meet the error categories of a failed accept now.
    boost::system::error_code probe(EMFILE, boost::system::system_category());
    EXPECT_EQ(net::acceptor_actor_t::classify(probe), failure_t::retry_later);
    EXPECT_NE(probe, boost::asio::error::operation_aborted);
    EXPECT_FALSE(probe.message().empty());
    trellis::timer_handler_t<net::acceptor_actor_t> retry(*acceptor, 0, *acceptor, nullptr);
  }
  rlimit exhausted = normal;
  // The soft limit is one above the highest number allowed: with 12, only 0 to 11 may be used, and
  // all are taken. The hard limit stays as it was, so the soft one can be raised again.
  exhausted.rlim_cur = static_cast<rlim_t>(lowest); // every free number is at or above it
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);

  boost::system::error_code ec;
  client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port()), ec);
  ASSERT_FALSE(ec) << ec.message(); // completed by the kernel's backlog
  // A second warning shows that the acceptor tried again after the first failure.
  ASSERT_TRUE(run_until(io, [&] { return log.count("warning acceptor, accepting error :: Too many open files") >= 2; }));
  EXPECT_EQ(acceptor->get_state(), trellis::state_t::operational);
  EXPECT_TRUE(connect_requests().empty());

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &normal), 0);
  // The same client is accepted without reconnecting: the failed accepts left its connection in
  // the backlog.
  ASSERT_TRUE(run_until(io, [&] { return connect_requests().size() == 1; }));
  EXPECT_EQ(connect_requests()[0]->remote, client.local_endpoint());
  EXPECT_EQ(acceptor->get_state(), trellis::state_t::operational);
  EXPECT_EQ(b->sup->get_state(), trellis::state_t::operational);

  tcp::socket next{io}; // and the one after it as usual
  next.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port()));
  ASSERT_TRUE(run_until(io, [&] { return connect_requests().size() == 2; }));
}

TEST_F(Acceptor, ShutdownWithAnAcceptPendingEndsQuietly) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  // Cancelling the pending accept completes it with an error, which must not be logged as a failed
  // accept.
  acceptor->do_shutdown();
  deliver(*b);
  ASSERT_TRUE(run_until(io, [&] { return acceptor->get_state() == trellis::state_t::shut_down; }));
  EXPECT_FALSE(log.contains("accepting error"));
  EXPECT_FALSE(log.contains("cannot cancel accepting"));
  EXPECT_EQ(b->sup->get_state(), trellis::state_t::operational); // a normal shutdown escalates nothing
}

TEST(AcceptorErrors, FailingToListenEndsTheNetworkSide) {
  // Off the event loop no socket can be opened: the acceptor fails as at a refused bind.
  log_capture_t log;
  // This back end has no real event loop, so neither a namespace nor root is needed.
  boost::intrusive_ptr<trellis::test::system_context_test_t> ctx{new trellis::test::system_context_test_t()};
  auto sup = ctx->create_supervisor<trellis::test::supervisor_test_t>().timeout(1s).create_registry().finish();
  auto coordinator = sup->create_actor<coordinator_t>().timeout(1s).finish();
  identity_t self{"self"};
  auto acceptor = sup->create_actor<net::acceptor_actor_t>()
                      .timeout(1s)
                      .escalate_failure()
                      .cluster(make_cluster(self))
                      .finish();
  ASSERT_TRUE(trellis::test::run({sup.get()}));
  EXPECT_EQ(acceptor->get_state(), trellis::state_t::shut_down);
  EXPECT_EQ(acceptor->get_shutdown_reason()->root()->ec,
            std::error_code(utils::make_error_code(utils::error_code_t::transport_not_available)));
  EXPECT_TRUE(log.contains("error acceptor, cannot open endpoint (0.0.0.0:0) : transport is not available (35)"));
  EXPECT_EQ(sup->get_state(), trellis::state_t::shut_down); // escalated
  ASSERT_TRUE(sup->get_shutdown_reason());
  // The supervisor's own reason is the escalation; the cause is found in the acceptor's reason,
  // checked above.
  EXPECT_EQ(sup->get_shutdown_reason()->ec, trellis::make_error_code(trellis::error_code_t::failure_escalation));
  EXPECT_TRUE(coordinator->contact_updates.empty()); // nothing published
}

// The table has three groups: shortages, where trying at once would likely fail again; errors of
// one connection or its network, after which the next accept may succeed; and errors of the
// listening socket itself, which repeating cannot cure.
TEST(AcceptorErrors, OnlyErrorsOfTheListeningSocketEndAccepting) {
  struct case_t {
    int value;
    failure_t expected;
  } cases[] = {
      {EMFILE, failure_t::retry_later},      {ENFILE, failure_t::retry_later},
      {ENOBUFS, failure_t::retry_later},     {ENOMEM, failure_t::retry_later},
      {ECONNABORTED, failure_t::retry_now},  {EPROTO, failure_t::retry_now},
      {EPERM, failure_t::retry_now},         {ENETUNREACH, failure_t::retry_now},
      {EHOSTUNREACH, failure_t::retry_now},  {ETIMEDOUT, failure_t::retry_now},
      {EBADF, failure_t::fatal},             {EINVAL, failure_t::fatal},
      {ENOTSOCK, failure_t::fatal},          {EOPNOTSUPP, failure_t::fatal},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.value));
    EXPECT_EQ(net::acceptor_actor_t::classify(boost::system::error_code(c.value, boost::system::system_category())),
              c.expected);
  }
  // The generic category carries the same errno values, so it has to be classified like the system
  // one.
  EXPECT_EQ(net::acceptor_actor_t::classify(boost::system::error_code(EMFILE, boost::system::generic_category())),
            failure_t::retry_later);
  // The same number in a category of its own is no system error.
  static_assert(static_cast<int>(utils::error_code_t::tls_key_read_failure) == EMFILE);
  // Judging by the number alone would give `retry_later` here.
  EXPECT_EQ(net::acceptor_actor_t::classify(utils::make_error_code(utils::error_code_t::tls_key_read_failure)),
            failure_t::fatal);
}

} // namespace
} // namespace tallowmere::test::conn
