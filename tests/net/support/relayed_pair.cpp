/*
 * Makes each device a peer of the other, waits until both are up, and checks errors and log after
 * the shutdown.
 */
#include "net/support/relayed_pair.h"

namespace tallowmere::test::conn {

relayed_pair_t::relayed_pair_t() {
  add_peer(*a.cluster, b.me.id);
  add_peer(*b.cluster, a.me.id);
}

void relayed_pair_t::SetUp() { ASSERT_TRUE(run_until(io, [&] { return a.up() && b.up(); })); }

void relayed_pair_t::TearDown() {
  EXPECT_TRUE(shut_down(io, {&a, &b}));
  // The message is evaluated only on failure, so front() never meets an empty list.
  EXPECT_TRUE(a.ctx->errors.empty()) << a.ctx->errors.front();
  EXPECT_TRUE(b.ctx->errors.empty()) << b.ctx->errors.front();
  for (auto& key : server.keys)
    EXPECT_FALSE(relay::mentions_secret(log->lines(), key)) << "a session key is in the log";
}

} // namespace tallowmere::test::conn
