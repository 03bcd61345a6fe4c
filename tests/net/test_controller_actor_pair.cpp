// Two whole daemons on loopback (real coordinators, stores, acceptors, initiators, sessions,
// controllers and fs sides; every other service off) that know each other: the cluster configs
// and indexes they exchange reach both models and both stores, and survive a restart of either.

#include "net/support/daemon_pair.h"

#include "net/support/bep_peer.h"
#include "net/support/connection_stand_ins.h"

#include "model/diff/modify/update_contact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowmere::test::pair {
namespace {

using names_t = std::vector<std::string>;

TEST(ControllerPair, IndexesReachBothModelsAndStoresAcrossRestarts) {
  pair_t p;
  ASSERT_TRUE(p.a->launch());
  ASSERT_TRUE(p.b->launch());
  ASSERT_NO_FATAL_FAILURE(p.befriend());
  ASSERT_NO_FATAL_FAILURE(p.a->scanned("f", "a1", {1}));
  ASSERT_NO_FATAL_FAILURE(p.a->scanned("f", "a2", {2, 3}));
  ASSERT_NO_FATAL_FAILURE(p.b->scanned("f", "b1", {4}));
  auto id_a = p.a->id();
  auto id_b = p.b->id();

  // Initial indexes both ways.
  ASSERT_NO_FATAL_FAILURE(p.a->introduce(*p.b));
  ASSERT_TRUE(p.run_until([&] {
    return p.connected() && p.a->files_of(id_b, "f") == names_t{"b1"} && p.b->files_of(id_a, "f") == names_t{"a1", "a2"};
  }));
  auto a2 = p.b->cluster().get_folders().by_id("f")->get_folder_infos().by_device_id(id_a.get_sha256())
                ->get_file_infos().by_name("a2");
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->get_blocks_count(), 2u);
  EXPECT_EQ(a2->get_size(), 2 * (128 << 10));

  // Later changes as index updates.
  ASSERT_NO_FATAL_FAILURE(p.a->scanned("f", "a3", {5}));
  ASSERT_NO_FATAL_FAILURE(p.b->scanned("f", "b2", {6}));
  ASSERT_TRUE(p.run_until([&] {
    return p.a->files_of(id_b, "f") == names_t{"b1", "b2"} && p.b->files_of(id_a, "f") == names_t{"a1", "a2", "a3"};
  }));

  // A goes away; what it learnt is in its store, and B's changes meanwhile follow when it is back.
  auto cfg_a = p.a->cfg;
  ASSERT_TRUE(p.a->stop());
  ASSERT_TRUE(p.run_until([&] { return p.b->state_of(id_a) == model::device_state_t::offline; }));
  ASSERT_NO_FATAL_FAILURE(p.b->scanned("f", "b3", {7}));
  p.a = std::make_unique<daemon_t>(p.io, cfg_a);
  ASSERT_TRUE(p.a->launch());
  EXPECT_EQ(p.a->files_of(id_b, "f"), (names_t{"b1", "b2"}));
  EXPECT_EQ(p.a->state_of(id_b), model::device_state_t::offline);
  // This time B dials.
  ASSERT_NO_FATAL_FAILURE(p.b->introduce(*p.a));
  ASSERT_TRUE(p.run_until([&] { return p.connected() && p.a->files_of(id_b, "f") == names_t{"b1", "b2", "b3"}; }));

  // And B's store has A's files.
  auto cfg_b = p.b->cfg;
  ASSERT_TRUE(p.b->stop());
  p.b = std::make_unique<daemon_t>(p.io, cfg_b);
  ASSERT_TRUE(p.b->launch());
  EXPECT_EQ(p.b->files_of(id_a, "f"), (names_t{"a1", "a2", "a3"}));
  EXPECT_TRUE(p.a->errors().empty()) << p.a->errors().front();
  EXPECT_TRUE(p.b->errors().empty()) << p.b->errors().front();
}

TEST(ControllerPair, HostilePeerEndsOnlyItsOwnSessionAndController) {
  pair_t p;
  ASSERT_TRUE(p.connect());

  // A frame whose header says ClusterConfig and whose body is no protobuf message.
  const std::string unparsable("\x00\x00\x00\x00\x00\x02\x0a\xff", 8);
  proto::Index escaping;
  escaping.set_folder("f");
  auto* file = escaping.add_files();
  file->set_name("../outside");
  file->set_deleted(true);
  struct case_t {
    const char* name;
    std::string after_hello;
    const char* reason; ///< in the Close the peer gets
  } cases[] = {
      {"a ClusterConfig that does not parse", unparsable, "error parsing protobuf message"},
      {"an Index naming a file outside the folder", session::frame_bytes(escaping), "file info deserialization failure"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn::identity_t hostile("hostile");
    ASSERT_NO_FATAL_FAILURE(p.a->befriend(hostile.id, "hostile", "f"));
    session::bep_peer_t peer(p.io, hostile.pair);
    auto uri = *utils::parse("tcp://127.0.0.1:" + std::to_string(peer.port()) + "/");
    p.a->contact(new model::diff::modify::update_contact_t(p.a->cluster(), hostile.id, {uri}));
    ASSERT_TRUE(p.run_until([&] { return peer.ready(); }));
    peer.write(session::hello_bytes("hostile") + c.after_hello);
    ASSERT_TRUE(p.run_until([&] {
      return peer.closed() && p.a->state_of(hostile.id) == model::device_state_t::offline &&
             sessions_for(*p.a, hostile.id) == 0 && controllers_for(*p.a, hostile.id) == 0;
    }));
    auto closes = peer.all<proto::Close>();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_NE(closes[0]->reason().find(c.reason), std::string::npos) << closes[0]->reason();
    EXPECT_TRUE(p.a->files_of(hostile.id, "f").empty());
    // The daemon and its other peer go on.
    EXPECT_FALSE(p.a->cluster().is_tainted());
    EXPECT_EQ(p.a->coordinator().get_state(), trellis::state_t::operational);
    EXPECT_TRUE(p.connected());
  }
  ASSERT_NO_FATAL_FAILURE(p.a->scanned("f", "after", {9}));
  ASSERT_TRUE(p.run_until([&] { return p.b->files_of(p.a->id(), "f") == names_t{"after"}; }));
}

} // namespace
} // namespace tallowmere::test::pair
