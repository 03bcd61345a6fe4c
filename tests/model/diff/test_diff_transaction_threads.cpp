// A block transaction held by two threads inside one message: its outcome is reported once,
// from whichever thread drops it last, with the failures the writer counted.

#include "model/diff/support/diff.h"

#include "model/diff/block_visitor.h"
#include "model/diff/modify/block_diffs.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/peer/update_folder.h"
#include "model/messages.h"
#include "trellis/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tallowmere::test {
namespace {

using namespace model::diff;
using message_ptr_t = boost::intrusive_ptr<trellis::message_t<model::payload::block_update_t>>;

/// Writes like the file actor: a failure is counted with an atomic add.
struct writer_t : block_visitor_t {
  // Fixed per writer, so in a round meant to fail only the fs thread's writer counts an error; the
  // network thread's writer is built with false.
  bool fail;
  explicit writer_t(bool fail_) : fail{fail_} {}
  outcome::result<void> operator()(const modify::append_block_t& diff, void*) override {
    if (fail)
      diff.errors.fetch_add(1);
    // Success is returned even in a failing round, so visit holds true on both threads and the
    // failure travels only through the diff's errors count, which the callback reads.
    return outcome::success();
  }
};

TEST(DiffTransactionThreads, CallbackRunsOnceOnTheThreadThatDropsLast) {
  auto cluster = make_cluster();
  apply_ok(modify::update_peer_t(device_record("p"), digest('P')), *cluster);
  apply_ok(modify::create_folder_t(folder_record("f")), *cluster);
  apply_ok(modify::share_folder_t(digest('P'), "f"), *cluster);
  auto peer = cluster->get_devices().by_sha256(digest('P'));
  proto::IndexUpdate index;
  index.set_folder("f");
  *index.add_files() = peer_file("movie", 1, {1, 2});
  apply_ok(*peer::update_folder_t::create(*cluster, *peer, index).value(), *cluster);
  auto file = cluster->get_folders().by_id("f")->get_folder_infos().by_device(*peer)->get_file_infos().by_name("movie");

  constexpr int rounds = 2000;
  // The callback may run on whichever thread drops the message last, hence atomics for the counts
  // and a mutex for the vector.
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<block_diff_ptr_t> outcomes; // what the callback hands on, as to a supervisor's queue
  std::atomic<int> other_thread{0};
  auto main_id = std::this_thread::get_id();
  for (int round = 0; round < rounds; ++round) {
    bool fail = round % 3 == 0;
    // The lambda captures locals by reference, which holds because both threads are joined before
    // the round ends.
    block_diff_ptr_t diff(new modify::append_block_t(*file, 1, "data", [&](modify::block_transaction_t& t) {
      calls.fetch_add(1);
      if (std::this_thread::get_id() != main_id)
        other_thread.fetch_add(1);
      block_diff_ptr_t outcome;
      if (t.errors.load())
        outcome.reset(new modify::block_rej_t(t));
      else
        outcome.reset(new modify::block_ack_t(t));
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(outcome));
    }));
    // The pointer is moved in, so this function keeps no reference that would hold the callback
    // back beyond the check below.
    message_ptr_t message(new trellis::message_t<model::payload::block_update_t>({}, std::move(diff), nullptr));
    std::thread network([m = message]() mutable {
      writer_t none(false);
      EXPECT_TRUE(m->payload.diff->visit(none, nullptr));
      // Dropped after the visit, so an error counted there is in place before the diff can be
      // destroyed.
      m.reset();
    });
    std::thread fs([m = message, fail]() mutable {
      writer_t writer(fail);
      EXPECT_TRUE(m->payload.diff->visit(writer, nullptr));
      m.reset();
    });
    // Without this reset the main thread would still hold the message at the check, and
    // other_thread would stay 0.
    message.reset();
    network.join();
    fs.join();
    ASSERT_EQ(calls.load(), round + 1);
  }
  EXPECT_GT(other_thread.load(), 0);
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(rounds));
  for (int round = 0; round < rounds; ++round) {
    auto& outcome = *outcomes[static_cast<std::size_t>(round)];
    EXPECT_EQ(dynamic_cast<modify::block_rej_t*>(&outcome) != nullptr, round % 3 == 0) << round;
    EXPECT_EQ(outcome.file_name, "movie");
    EXPECT_EQ(outcome.block_index, 1u);
    EXPECT_EQ(outcome.device_id, digest('P'));
  }
  // Back on the cluster's thread: the acknowledgements mark the block present.
  EXPECT_TRUE(outcomes.back()->apply(*cluster));
  // The last round is 1999 and 1999 % 3 is 1, so this outcome is an acknowledgement, for block 1
  // of "movie".
  EXPECT_TRUE(file->is_locally_available(1));
}

} // namespace
} // namespace tallowmere::test
