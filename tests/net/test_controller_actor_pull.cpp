// The controller's pull loop and its serving side on the deterministic back end: the bounds
// on requests in flight and reads in service, what a bad block or a failed write does to a
// file, and that every write slot comes back however the controller ends.

#include "net/support/controller_rig.h"

#include "fs/error.h"
#include "model/diff/modify/block_diffs.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/update_folder.h"
#include "utils/error_code.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tallowmere::test {
namespace {

using namespace ctl;
using namespace model::diff;

struct Pull : Controller {
  /// The bytes of block i of every test file.
  static std::string bytes(std::size_t i, std::int32_t size = block) {
    return std::string(static_cast<std::size_t>(size), static_cast<char>('a' + i));
  }
  /// The peer's cluster config, then an index of f1 with one file of n blocks with real hashes.
  void peer_offers(const std::string& name, std::size_t n) {
    session->forward(peer_config(local_index(), 0, 77, 1));
    auto file = peer_file(name, 1, std::vector<int>(n, 0));
    for (std::size_t i = 0; i < n; ++i)
      file.mutable_blocks(static_cast<int>(i))->set_hash(hasher::digest_block(bytes(i)).digest);
    proto::Index index;
    index.set_folder("f1");
    *index.add_files() = file;
    session->forward(index);
    run();
  }
  model::file_info_ptr_t remote(const std::string& name) const { return info("f1", 'P')->get_file_infos().by_name(name); }
  template <typename T> std::size_t count() const {
    std::size_t n = 0;
    for (auto& d : coordinator->diffs)
      if (dynamic_cast<const T*>(d.get()))
        ++n;
      else if (auto* a = dynamic_cast<const aggregate_t*>(d.get()))
        for (auto& inner : a->diffs)
          n += dynamic_cast<const T*>(inner.get()) ? 1 : 0;
    return n;
  }
  void answer_all() {
    while (!session->block_requests.empty()) {
      auto& r = session->block_requests.front()->payload.request_payload;
      auto index = r.block.block_index;
      session->answer(bytes(index));
      run();
    }
  }
  std::int32_t slots() const { return cluster->get_write_requests(); }
  void in_flight_within(std::uint32_t max) {
    start(8388608, max);
    peer_offers("x", 6);
    EXPECT_EQ(session->block_requests.size(), max + 1);
    EXPECT_EQ(controller->get_blocks_requested(), max + 1);
    ASSERT_FALSE(session->block_requests.empty());
    session->answer(bytes(session->block_requests.front()->payload.request_payload.block.block_index));
    run();
    EXPECT_EQ(session->block_requests.size(), max + 1);
    answer_all();
    EXPECT_TRUE(remote("x")->is_locally_complete());
  }
  const std::int32_t all_slots = cluster->get_write_requests();
};

TEST_F(Pull, AFileIsClonedLockedFetchedVerifiedAndFinished) {
  start();
  peer_offers("x", 3);
  EXPECT_EQ(count<modify::clone_file_t>(), 1u);
  EXPECT_EQ(count<modify::lock_file_t>(), 1u);
  ASSERT_EQ(session->block_requests.size(), 3u);
  answer_all();
  EXPECT_EQ(writer->writes, 3u);
  EXPECT_TRUE(remote("x")->is_locally_complete());
  EXPECT_EQ(count<modify::finish_file_t>(), 1u);
  EXPECT_EQ(count<modify::lock_file_t>(), 2u); // the lock, and the unlock with the finish
  EXPECT_FALSE(remote("x")->is_locked());
  EXPECT_EQ(slots(), all_slots);
}

// With a limit of 0 one request is still made; at the limit one more is.
TEST_F(Pull, NoRequestBeyondOneMoreThanTheLimitIsInFlight) { in_flight_within(0); }
TEST_F(Pull, AtTheLimitOneMoreRequestIsMade) { in_flight_within(2); }

// Files not begun for want of a write slot wait for one, and are fetched once slots return.
TEST_F(Pull, WithoutAWriteSlotFilesAreClonedOnceThenFetchedWhenSlotsReturn) {
  start();
  cluster->modify_write_requests(-all_slots);
  session->forward(peer_config(local_index(), 0, 77, 3));
  proto::Index index;
  index.set_folder("f1");
  const std::vector<std::string> names{"a", "b", "c"};
  for (std::size_t k = 0; k < names.size(); ++k) {
    auto file = peer_file(names[k], static_cast<std::int64_t>(k + 1), {0});
    file.mutable_blocks(0)->set_hash(hasher::digest_block(bytes(k)).digest);
    *index.add_files() = file;
  }
  session->forward(index);
  run();
  EXPECT_EQ(count<modify::clone_file_t>(), 3u);
  EXPECT_EQ(count<modify::lock_file_t>(), 0u);
  EXPECT_TRUE(session->block_requests.empty());
  scanned("f2", "z", {9}); // another diff while no slot is free
  EXPECT_EQ(count<modify::clone_file_t>(), 3u);
  EXPECT_TRUE(session->block_requests.empty());

  cluster->modify_write_requests(all_slots);
  scanned("f2", "y", {8}); // the next applied diff wakes the loop
  while (!session->block_requests.empty()) {
    auto& r = session->block_requests.front()->payload.request_payload;
    auto k = std::find(names.begin(), names.end(), r.file->get_name()) - names.begin();
    session->answer(bytes(static_cast<std::size_t>(k)));
    run();
  }
  for (auto& n : names)
    EXPECT_TRUE(remote(n)->is_locally_complete()) << n;
  EXPECT_EQ(count<modify::clone_file_t>(), 3u);
  EXPECT_EQ(count<modify::finish_file_t>(), 3u);
  EXPECT_EQ(slots(), all_slots);
}

// A large index is not cloned file by file ahead of the blocks asked for: while no write slot
// is free, only a few files beyond those in progress get their temporaries; the rest follow as
// slots come back. Nor does the bound hold the loop back while requests are at their limit.
struct PullAhead : Pull {
  static constexpr std::uint32_t max = 2;
  static constexpr std::size_t files = 40;
  static std::string name_of(std::size_t k) { return fmt::format("n{}", k); }
  void offer_many() {
    session->forward(peer_config(local_index(), 0, 77, 1));
    proto::Index index;
    index.set_folder("f1");
    for (std::size_t k = 0; k < files; ++k) {
      auto file = peer_file(name_of(k), static_cast<std::int64_t>(k + 1), {0});
      file.mutable_blocks(0)->set_hash(hasher::digest_block(bytes(k)).digest);
      *index.add_files() = file;
    }
    session->forward(index);
    run();
    for (int i = 0; i < 3; ++i)
      scanned("f2", fmt::format("z{}", i), {9}); // other diffs applied meanwhile wake the loop
  }
  void answer_each() {
    while (!session->block_requests.empty()) {
      auto& r = session->block_requests.front()->payload.request_payload;
      session->answer(bytes(std::stoul(std::string(r.file->get_name().substr(1)))));
      run();
    }
  }
  void all_finish() {
    for (std::size_t k = 0; k < files; ++k)
      EXPECT_TRUE(remote(name_of(k))->is_locally_complete()) << k;
    EXPECT_EQ(count<modify::clone_file_t>(), files);
    EXPECT_EQ(count<modify::finish_file_t>(), files);
    EXPECT_EQ(slots(), all_slots);
  }
};

TEST_F(PullAhead, WhileRequestsAreAtTheLimit) {
  start(8388608, max);
  offer_many();
  EXPECT_EQ(session->block_requests.size(), max + 1);
  EXPECT_LE(count<modify::clone_file_t>(), 2 * (max + 1) + 1);
  answer_each();
  all_finish();
}

TEST_F(PullAhead, WhileNoWriteSlotIsFree) {
  start(8388608, max);
  cluster->modify_write_requests(-all_slots);
  offer_many();
  EXPECT_TRUE(session->block_requests.empty());
  EXPECT_LE(count<modify::clone_file_t>(), 2 * (max + 1) + 1);
  cluster->modify_write_requests(all_slots);
  scanned("f2", "y", {8}); // the next applied diff wakes the loop
  answer_each();
  all_finish();
}

TEST_F(Pull, AWrongBlockGivesTheFileUpAndIsNotWritten) {
  start();
  peer_offers("x", 2);
  ASSERT_EQ(session->block_requests.size(), 2u);
  session->answer(bytes(7)); // not block 0's bytes
  run();
  EXPECT_TRUE(remote("x")->is_unreachable());
  EXPECT_EQ(count<modify::mark_reachable_t>(), 1u);
  EXPECT_FALSE(remote("x")->is_locked()); // unlocked at once
  // The other block's answer is still checked and written; a second failure sends nothing more.
  session->answer(bytes(9));
  run();
  EXPECT_EQ(count<modify::mark_reachable_t>(), 1u);
  EXPECT_EQ(writer->writes, 0u);
  EXPECT_EQ(count<modify::finish_file_t>(), 0u);
  EXPECT_TRUE(operational());
}

TEST_F(Pull, APeersErrorAnswerGivesTheFileUpAndOtherErrorsEndTheController) {
  start();
  peer_offers("x", 2);
  session->refuse(utils::make_error_code(utils::request_error_code_t::no_such_file));
  run();
  EXPECT_TRUE(remote("x")->is_unreachable());
  EXPECT_TRUE(operational());
  session->refuse(trellis::make_error_code(trellis::error_code_t::request_timeout));
  run();
  EXPECT_FALSE(operational());
  session->terminate(nullptr);
  run();
  EXPECT_TRUE(ended());
}

TEST_F(Pull, ARejectedWriteGivesItsSlotBackAndTheFileUp) {
  start();
  writer->fail = true;
  peer_offers("x", 1);
  answer_all();
  EXPECT_EQ(writer->writes, 1u);
  EXPECT_EQ(slots(), all_slots);
  EXPECT_FALSE(remote("x")->is_locally_available(0));
  EXPECT_TRUE(remote("x")->is_unreachable());
  EXPECT_FALSE(remote("x")->is_locked());
  EXPECT_EQ(count<modify::finish_file_t>(), 0u);
}

// The fs side refuses a record (a local entry of another kind holds its name, say): the file is
// given up for this peer once and unlocked, the blocks on their way are not written, the other
// file of the same index still finishes, and a newer version of the refused file is tried
// afresh. A refusal of another version or of another peer's file gives nothing up.
TEST(PullRefusal, AFileTheFsSideRefusesIsGivenUpAndTheOthersFinish) {
  struct rig_t : Pull {
    void TestBody() override {}
  };
  struct {
    const char* what;
    char device;
    std::uint64_t version; ///< of the refused record; "x" is at 2
    bool given_up;
  } const cases[] = {
      {"the version being pulled", 'P', 2, true},
      {"an older version", 'P', 1, false},
      {"another peer's file of that name", 'T', 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_t rig;
    rig.start();
    // Distinct bytes for each file, version and block.
    std::map<std::string, std::int64_t> versions;
    auto content = [&](std::string_view name, std::size_t i) {
      auto head = fmt::format("{}@{}", name, versions[std::string(name)]);
      return head + std::string(Pull::block - head.size(), static_cast<char>('a' + i));
    };
    auto record = [&](const std::string& name, std::int64_t sequence, std::size_t blocks) {
      auto file = peer_file(name, sequence, std::vector<int>(blocks, 0));
      versions[name] = sequence;
      std::int64_t offset = 0;
      for (std::size_t i = 0; i < blocks; ++i) {
        auto* b = file.mutable_blocks(static_cast<int>(i));
        b->set_hash(hasher::digest_block(content(name, i)).digest);
        b->set_offset(offset);
        b->set_size(Pull::block);
        offset += b->size();
      }
      file.set_size(offset);
      return file;
    };
    auto answer_all = [&] {
      while (!rig.session->block_requests.empty()) {
        auto& r = rig.session->block_requests.front()->payload.request_payload;
        rig.session->answer(content(r.file->get_name(), r.block.block_index));
        rig.run();
      }
    };
    rig.session->forward(rig.peer_config(rig.local_index(), 0, 77, 3));
    proto::Index index;
    index.set_folder("f1");
    *index.add_files() = record("x", 2, 2);
    *index.add_files() = record("y", 3, 1);
    rig.session->forward(index);
    rig.run();
    ASSERT_EQ(rig.session->block_requests.size(), 3u);
    auto refused = rig.remote("x");
    proto::Vector version;
    auto* counter = version.add_counters();
    counter->set_id(1);
    counter->set_value(c.version);
    auto refuse = [&] {
      rig.update(new modify::refuse_file_t("f1", digest(c.device), "x", model::version_t(version),
                                           fs::make_error_code(fs::error_code_t::entry_in_way)));
    };
    refuse();
    refuse(); // a second refusal gives nothing up again
    EXPECT_EQ(refused->is_unreachable(), c.given_up);
    EXPECT_EQ(rig.count<modify::mark_reachable_t>(), c.given_up ? 1u : 0u);
    EXPECT_FALSE(refused->is_synchronizing());
    EXPECT_EQ(refused->is_locked(), !c.given_up) << "given up: unlocked at once";
    answer_all();
    EXPECT_TRUE(rig.remote("y")->is_locally_complete());
    EXPECT_EQ(refused->is_locally_complete(), !c.given_up);
    EXPECT_EQ(rig.writer->writes, c.given_up ? 1u : 3u) << "the refused file's blocks are dropped";
    EXPECT_EQ(rig.count<modify::finish_file_t>(), c.given_up ? 1u : 2u);
    EXPECT_EQ(rig.slots(), rig.all_slots);
    EXPECT_TRUE(rig.operational());
    if (!c.given_up)
      continue;
    // Not offered again: another pass over the peer's files asks nothing.
    rig.scanned("f2", "z", {9});
    EXPECT_TRUE(rig.session->block_requests.empty());
    // The peer's next version of the file is a new record: pulled again.
    proto::IndexUpdate update;
    update.set_folder("f1");
    *update.add_files() = record("x", 4, 2);
    rig.session->forward(update);
    rig.run();
    EXPECT_FALSE(rig.remote("x")->is_unreachable());
    EXPECT_EQ(rig.session->block_requests.size(), 2u);
    answer_all();
    EXPECT_TRUE(rig.remote("x")->is_locally_complete());
  }
}

// After a restart the load holds a download that was under way (its local file has a source)
// locked until the scan has checked its temporary. A controller whose pass over the peer's files
// came first, and so left the file alone, takes it up once the scan lets it go, whatever the
// check found on disk: else the file would wait for a change from the peer, who has nothing
// more to say about it.
TEST(PullAfterRestart, ADownloadTheScanHeldIsTakenUpOnceTheScanLetsItGo) {
  struct rig_t : Pull {
    void TestBody() override {}
  };
  struct {
    const char* what;
    int last_good; ///< the last block of the temporary's good prefix, -1 for none
    std::size_t fetched;
  } const cases[] = {
      {"nothing of it on disk", -1, 3},
      {"its first two blocks on disk", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_t rig;
    // The model as the load makes it: the peer's file, the local file cloned from it, locked.
    auto record = peer_file("x", 1, {0, 0, 0});
    for (int i = 0; i < 3; ++i)
      record.mutable_blocks(i)->set_hash(hasher::digest_block(Pull::bytes(static_cast<std::size_t>(i))).digest);
    proto::Index index;
    index.set_folder("f1");
    *index.add_files() = record;
    auto known = peer::update_folder_t::create(*rig.cluster, *rig.peer, index);
    ASSERT_TRUE(known);
    apply_ok(*known.value(), *rig.cluster);
    auto x = rig.remote("x");
    apply_ok(modify::clone_file_t(*x), *rig.cluster);
    auto local = x->local_file();
    ASSERT_TRUE(local);
    apply_ok(modify::lock_file_t(*local, true), *rig.cluster);

    rig.start();
    rig.session->forward(rig.peer_config(rig.local_index(), 0, rig.info("f1", 'P')->get_index(), 1));
    rig.run();
    EXPECT_EQ(rig.count<modify::lock_file_t>(), 0u);
    EXPECT_TRUE(rig.session->block_requests.empty()) << "the temporary is not checked yet";

    // The scan's verdict, then its unlock of the local file.
    if (c.last_good >= 0) {
      ASSERT_TRUE(modify::blocks_availability_t(*x, static_cast<std::uint32_t>(c.last_good)).apply(*rig.cluster));
    }
    rig.update(new modify::lock_file_t(*local, false));
    EXPECT_EQ(rig.session->block_requests.size(), c.fetched);
    rig.answer_all();
    EXPECT_TRUE(x->is_locally_complete());
    EXPECT_EQ(rig.count<modify::finish_file_t>(), 1u);
    EXPECT_EQ(rig.slots(), rig.all_slots);
  }
}

TEST_F(Pull, AWriteAcknowledgedAfterTheSessionEndedStillReturnsItsSlot) {
  start();
  writer->hold = true;
  peer_offers("x", 1);
  answer_all();
  EXPECT_EQ(slots(), all_slots - 1);
  session->terminate(nullptr);
  run();
  // Waits for its write.
  EXPECT_EQ(controller->get_state(), trellis::state_t::shutting_down);
  writer->hold = false;
  writer->release();
  run();
  EXPECT_TRUE(ended());
  EXPECT_EQ(slots(), all_slots);
  EXPECT_TRUE(remote("x")->is_locally_available(0));
}

// A file actor that ends while a block is being checked stays linked until that block's write
// is back: a write that no file actor sees is never acknowledged, and the controller's shutdown
// would wait for it.
TEST_F(Pull, AFileActorEndingDuringAHashCheckGetsTheWriteBeforeItIsLetGo) {
  start();
  peer_offers("x", 2);
  ASSERT_EQ(session->block_requests.size(), 2u);
  validator->hold = true;
  session->answer(bytes(0));
  run();
  ASSERT_EQ(validator->held.size(), 1u);
  writer->do_shutdown();
  run();
  EXPECT_EQ(controller->get_state(), trellis::state_t::shutting_down);
  EXPECT_EQ(writer->get_state(), trellis::state_t::shutting_down); // still linked
  validator->hold = false;
  validator->release();
  run();
  EXPECT_EQ(writer->writes, 1u);
  EXPECT_EQ(writer->get_state(), trellis::state_t::shut_down);
  EXPECT_TRUE(remote("x")->is_locally_available(0));
  EXPECT_EQ(slots(), all_slots);
  session->terminate(nullptr);
  run();
  EXPECT_TRUE(ended());
}

// After the hasher proxy or the file actor has been let go, a block that comes is dropped
// unchecked: a check or a write sent to either would never be answered.
TEST(PullLetGo, ABlockComingAfterAServiceWasLetGoIsDroppedUnchecked) {
  struct rig_t : Pull {
    void TestBody() override {}
  };
  struct {
    const char* gone;
    bool hasher;
  } const cases[] = {{"the hasher proxy", true}, {"the file actor", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gone);
    rig_t t;
    t.start();
    t.peer_offers("x", 1);
    ASSERT_EQ(t.session->block_requests.size(), 1u);
    trellis::actor_base_t& service = c.hasher ? static_cast<trellis::actor_base_t&>(*t.validator) : *t.writer;
    service.do_shutdown();
    t.run();
    EXPECT_EQ(service.get_state(), trellis::state_t::shut_down);
    EXPECT_EQ(t.controller->get_state(), trellis::state_t::shutting_down); // waits for its session
    t.session->answer(Pull::bytes(0));
    t.run();
    t.session->terminate(nullptr);
    t.run();
    EXPECT_TRUE(t.ended());
    EXPECT_EQ(t.writer->writes, 0u);
    EXPECT_FALSE(t.remote("x")->is_locally_available(0));
    EXPECT_EQ(t.slots(), t.all_slots);
  }
}

TEST_F(Pull, WritesStillQueuedAtTheEndAreNotReportedAsWritten) {
  start();
  cluster->modify_write_requests(1 - all_slots);
  peer_offers("x", 1);
  ASSERT_EQ(session->block_requests.size(), 1u);
  cluster->modify_write_requests(-1); // another controller took the last slot
  answer_all();
  EXPECT_EQ(writer->writes, 0u);
  session->terminate(nullptr);
  run();
  ASSERT_TRUE(ended());
  EXPECT_EQ(writer->writes, 0u);
  EXPECT_FALSE(remote("x")->is_locally_available(0));
  EXPECT_EQ(slots(), 0);
  EXPECT_FALSE(remote("x")->is_locked());
  cluster->modify_write_requests(all_slots);
}

TEST_F(Pull, BlockUpdatesReachOnlyTheControllerWhoseTokenTheyCarry) {
  auto first = start();
  auto token = first->get_token();
  EXPECT_NE(token, static_cast<void*>(first.get()));
  first->do_shutdown();
  session->terminate(nullptr);
  run();
  auto second = start();
  EXPECT_NE(second->get_token(), token);
  // An acknowledgement addressed the old way, by the controller's address, is not taken.
  writer->hold = true;
  peer_offers("x", 1);
  answer_all();
  ASSERT_EQ(writer->held.size(), 1u);
  auto* write = static_cast<const modify::block_transaction_t*>(writer->held[0].get());
  coordinator->send<model::payload::block_update_t>(coordinator->get_address(),
                                                    model::diff::block_diff_ptr_t(new modify::block_ack_t(*write)),
                                                    static_cast<void*>(second.get()));
  run();
  EXPECT_EQ(slots(), all_slots - 1);
  EXPECT_EQ(count<modify::finish_file_t>(), 0u);
  writer->hold = false;
  writer->release();
  run();
  EXPECT_EQ(slots(), all_slots);
  EXPECT_EQ(count<modify::finish_file_t>(), 1u);
}

TEST_F(Pull, ReadsInServiceAreBounded) {
  scanned("f1", "a", {1});
  start(8388608, 0);
  session->forward(peer_config(local_index(), 0));
  run();
  auto ask = [&](std::int32_t id) {
    proto::Request r;
    r.set_id(id);
    r.set_folder("f1");
    r.set_name("a");
    r.set_size(block);
    session->forward(r);
    run();
  };
  ask(1); // at the file actor, which keeps it
  EXPECT_EQ(controller->get_served_requests(), 1u);
  ask(2);
  auto responses = session->all<proto::Response>();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]->id(), 2);
  EXPECT_EQ(responses[0]->code(), proto::GENERIC);
  EXPECT_EQ(controller->get_served_requests(), 1u);
}

} // namespace
} // namespace tallowmere::test
