// The file actor writing downloads, driven by real diffs on a real fs thread: blocks in any order
// through a small cache of open files, clones from other downloads, finishes after eviction,
// what a clone-file diff leaves on disk for each kind of record and disk state, a local entry
// of another kind that is kept, and a write failure that makes the spawner replace the actor.

#include "fs/error.h"
#include "fs/support/file_actor_rig.h"
#include "fs/utils.h"
#include "hasher/digest.h"
#include "model/diff/modify/file_lifecycle.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

namespace tallowmere::test::file_actor {
namespace {

// -- downloads -----------------------------------------------------------------

// Files "a" and "b" of two blocks, the second the same in both; "a" downloaded whole.
void download_a_of_a_and_b(rig_t& rig) {
  auto a = peer_file("a", 2);
  auto b = peer_file("b", 2);
  *b.mutable_blocks(1) = a.blocks(1); // the same data at the same place
  rig.index({a, b});
  rig.clone("a");
  rig.append("a", 0, block_data('a', 0));
  rig.append("a", 1, block_data('a', 1));
  rig.settle(); // acknowledged: the data of "a" is present, in its open temporary
}

TEST(FileActor, ClonesABlockFromADownloadInProgress) {
  rig_t rig;
  download_a_of_a_and_b(rig);

  rig.clone("b");
  rig.clone_block("b", 1, "a");
  rig.append("b", 0, block_data('b', 0));
  rig.settle();
  EXPECT_EQ(rig.errors_of("b", 0), 0);
  EXPECT_EQ(rig.errors_of("b", 1), 0);
  rig.finish("b");
  rig.settle();
  EXPECT_EQ(slurp(rig.root / "b"), block_data('b', 0) + block_data('a', 1));
  EXPECT_FALSE(bfs::exists(rig.root / "a")); // still being downloaded
  EXPECT_EQ(slurp(fs::make_temporal(rig.root / "a")), block_data('a', 0) + block_data('a', 1));
  EXPECT_EQ(rig.acks(), std::vector<std::string>{"b"});
}

// A local copy lands only if its bytes still hash to the block: a source changed on disk since
// the model saw it gets nothing written and an error counted, and the actor goes on.
TEST(FileActor, CloneIsCheckedAgainstTheBlockHash) {
  struct {
    const char* what;
    bool finished;       ///< the source is a finished file, else a download in progress
    std::string altered; ///< what the source holds on disk when copied from; empty: untouched
    int errors;
  } const cases[] = {
      {"intact finished file", true, "", 0},
      {"intact download", false, "", 0},
      {"finished file edited in place", true, block_data('a', 0) + block_data('x', 1), 1},
      {"finished file cut short", true, block_data('a', 0), 1},
      {"download whose temporary changed", false, block_data('a', 0) + block_data('x', 1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_t rig;
    download_a_of_a_and_b(rig);
    if (c.finished) {
      rig.finish("a");
      rig.settle();
      ASSERT_EQ(rig.acks(), std::vector<std::string>{"a"});
    }
    auto source = c.finished ? rig.root / "a" : fs::make_temporal(rig.root / "a");
    if (!c.altered.empty())
      spill(source, c.altered);

    rig.clone("b");
    rig.append("b", 0, block_data('b', 0));
    rig.clone_block("b", 1, "a");
    rig.settle();
    EXPECT_EQ(rig.errors_of("b", 0), 0);
    EXPECT_EQ(rig.errors_of("b", 1), c.errors);
    EXPECT_EQ(rig.starts(), 1u) << "a changed source does not stop the actor";
    auto written = slurp(fs::make_temporal(rig.root / "b"));
    ASSERT_EQ(written.size(), 2u * block);
    EXPECT_TRUE(written.substr(block) == (c.errors ? std::string(block, '\0') : block_data('a', 1)));
    EXPECT_EQ(rig.journal->count("not copied from block 1 of " + source.string()), c.errors ? 1u : 0u);
  }
}

TEST(FileActor, AppendsOutOfOrderThroughATwoFileCache) {
  rig_t rig(2);
  auto a = peer_file("a/movie", 4, 1000);
  rig.index({a, peer_file("b", 1), peer_file("c", 1)});
  auto final_path = rig.root / "a" / "movie";
  auto temporary = fs::make_temporal(final_path);

  rig.clone("a/movie");
  rig.append("a/movie", 3, block_data('a', 3, 1000));
  rig.append("a/movie", 1, block_data('a', 1));
  rig.clone("b");
  rig.clone("c");
  rig.append("c", 0, block_data('c', 0)); // the third open file: "a/movie", least recently used, is closed
  rig.settle();
  EXPECT_TRUE(bfs::exists(temporary));
  EXPECT_FALSE(bfs::exists(final_path));
  EXPECT_EQ(bfs::file_size(temporary), static_cast<std::uintmax_t>(a.size()));
  EXPECT_EQ(slurp(temporary).substr(3 * block), block_data('a', 3, 1000));

  rig.append("a/movie", 2, block_data('a', 2)); // reopens the same temporary, contents kept
  rig.append("a/movie", 0, block_data('a', 0));
  rig.settle();
  for (std::uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(rig.errors_of("a/movie", i), 0) << i;
  rig.finish("a/movie");
  rig.settle();

  EXPECT_FALSE(bfs::exists(temporary));
  EXPECT_EQ(slurp(final_path), block_data('a', 0) + block_data('a', 1) + block_data('a', 2) + block_data('a', 3, 1000));
  EXPECT_EQ(bfs::last_write_time(final_path), a.modified_s());
  EXPECT_EQ(rig.acks(), std::vector<std::string>{"a/movie"});
  EXPECT_EQ(rig.journal->count("fs::file_actor, file " + final_path.string()), 1u);
  EXPECT_EQ(rig.starts(), 1u);
}

TEST(FileActor, FinishAfterEviction) {
  enum class state_t { temporary, renamed, spoiled };
  struct {
    const char* what;
    state_t state;
  } const cases[] = {
      {"the temporary is reopened and renamed", state_t::temporary},
      {"a complete download already renamed on eviction is acknowledged", state_t::renamed},
      {"no temporary and no final file of the model's size: no acknowledgement", state_t::spoiled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_t rig(2);
    rig.index({peer_file("t", 1, 700), peer_file("w", 1), peer_file("x", 1), peer_file("y", 1), peer_file("z", 1)});
    auto final_path = rig.root / "t";
    auto temporary = fs::make_temporal(final_path);
    rig.clone("t");
    if (c.state == state_t::temporary) {
      rig.append("t", 0, block_data('t', 0, 700));
      rig.clone("w");
      rig.clone("x");
      rig.append("w", 0, block_data('w', 0));
      rig.append("x", 0, block_data('x', 0)); // closes "t", not complete in the model yet: its temporary stays
      rig.settle();
      ASSERT_TRUE(bfs::exists(temporary));
    } else {
      rig.clone("w");
      rig.clone("x");
      rig.append("w", 0, block_data('w', 0));
      rig.append("x", 0, block_data('x', 0));      // closes "t"
      rig.append("t", 0, block_data('t', 0, 700)); // reopened for the peer's file
      rig.settle();                                  // acknowledged: complete in the model
      rig.clone("y");
      rig.clone("z");
      rig.append("y", 0, block_data('y', 0));
      rig.append("z", 0, block_data('z', 0)); // closes "t" complete: it takes its final name at once
      rig.settle();
      ASSERT_FALSE(bfs::exists(temporary));
      ASSERT_EQ(slurp(final_path), block_data('t', 0, 700));
      if (c.state == state_t::spoiled)
        spill(final_path, "short");
    }
    rig.finish("t");
    rig.settle();
    EXPECT_FALSE(bfs::exists(temporary)) << "a finish never makes a new temporary";
    if (c.state == state_t::spoiled) {
      EXPECT_TRUE(rig.acks().empty());
      EXPECT_EQ(slurp(final_path), "short");
      EXPECT_TRUE(wait_for([&] { return rig.starts() == 2; })); // a failed finish: a new actor
    } else {
      EXPECT_EQ(rig.acks(), std::vector<std::string>{"t"});
      EXPECT_EQ(slurp(final_path), block_data('t', 0, 700));
      EXPECT_EQ(bfs::last_write_time(final_path), mtime + 1);
      EXPECT_EQ(rig.starts(), 1u);
    }
  }
}

// Finishes that reach the fs side in one burst are synced together, and every one of them is
// still put in place and acknowledged, in the order they came.
TEST(FileActor, FinishesOfOneBurstAreAllPutInPlaceInOrder) {
  struct {
    const char* what;
    std::size_t files;
  } const cases[] = {
      {"a few", 3},
      {"more than are held back at once", 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_t rig;
    std::vector<proto::FileInfo> records;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.files; ++i) {
      names.push_back("f" + std::to_string(i));
      records.push_back(peer_file(names.back(), 1, 100 + static_cast<std::int32_t>(i)));
    }
    rig.index(records);
    {
      auto hold = rig.hold_fs();
      for (std::size_t i = 0; i < c.files; ++i) {
        rig.clone(names[i]);
        rig.append(names[i], 0, block_data('f', 0, 100 + static_cast<std::int32_t>(i)));
        rig.finish(names[i]);
      }
      rig.on_network([] {});
    }
    rig.settle();
    EXPECT_EQ(rig.acks(), names);
    for (std::size_t i = 0; i < c.files; ++i) {
      auto final_path = rig.root / names[i];
      EXPECT_FALSE(bfs::exists(fs::make_temporal(final_path))) << names[i];
      ASSERT_TRUE(bfs::exists(final_path)) << names[i];
      EXPECT_EQ(slurp(final_path), block_data('f', 0, 100 + static_cast<std::int32_t>(i))) << names[i];
      EXPECT_EQ(bfs::last_write_time(final_path), mtime + 1) << names[i];
    }
    EXPECT_EQ(rig.starts(), 1u);
  }
}

TEST(FileActor, ReplacedVersionIsWrittenAtItsOwnSize) {
  for (bool evicted : {false, true}) {
    SCOPED_TRACE(evicted ? "closed before the finish" : "open until the finish");
    rig_t rig(2);
    rig.index({peer_file("v", 3, 0, 'v', 1), peer_file("x", 1), peer_file("y", 1)});
    rig.clone("v");
    rig.append("v", 0, block_data('v', 0));
    rig.index({peer_file("v", 1, 500, 'w', 2)}); // the peer changed the file meanwhile
    rig.clone("v");
    rig.append("v", 0, block_data('w', 0, 500));
    if (evicted) {
      rig.clone("x");
      rig.clone("y");
    }
    rig.settle();
    EXPECT_EQ(rig.errors_of("v", 0), 0);
    rig.finish("v");
    rig.settle();
    EXPECT_EQ(slurp(rig.root / "v"), block_data('w', 0, 500));
    EXPECT_EQ(rig.acks(), std::vector<std::string>{"v"});
  }
}

// The peer changed the file during the download, to another block count: the local record keeps
// the first version's size while the newer one is written into the same temporary. The clone
// coming again once blocks past the first version's end are written (or the first blocks, when
// the file shrank) must not cut them off: the finished file holds every block as written.
TEST(FileActor, CloneAgainKeepsTheBlocksOfTheNewerVersionWritten) {
  struct {
    const char* what;
    std::size_t first, newer; ///< blocks of each version, all made from the same data
  } const cases[] = {{"the file grew", 2, 4}, {"the file shrank", 4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_t rig;
    rig.index({peer_file("v", c.first, 0, 'v', 1)});
    rig.clone("v");
    rig.append("v", 0, block_data('v', 0));
    rig.index({peer_file("v", c.newer, 0, 'v', 2)});
    rig.clone("v");
    for (std::uint32_t i = c.newer; i-- > 1;)
      rig.append("v", i, block_data('v', i));
    rig.clone("v"); // a peer's clone of the same version, say
    rig.append("v", 0, block_data('v', 0));
    rig.settle();
    rig.finish("v");
    rig.settle();
    std::string expected;
    for (std::uint32_t i = 0; i < c.newer; ++i)
      expected += block_data('v', i);
    EXPECT_TRUE(slurp(rig.root / "v") == expected);
    EXPECT_EQ(rig.acks(), std::vector<std::string>{"v"});
  }
}

// A download whose blocks were all written is let go (its handle replaced or evicted) after the
// peer replaced that version, or after the local file was pointed at a newer one: it must not
// take the final name. Nothing would acknowledge it, and a scan would take that file, matching
// neither the local record nor its source, for a local change of the older record: our own
// version over the peer's first one, in conflict with the peer's newer one.
TEST(FileActor, CompleteDownloadOfAReplacedVersionLetGoStaysATemporary) {
  struct case_t {
    const char* what;
    bool evicted; ///< let go by the cache's bound rather than replaced at another size
  } const cases[] = {{"replaced at the local record's size", false}, {"evicted from the cache", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_t rig(2);
    rig.index({peer_file("v", 1, 0, 'v', 1), peer_file("x", 1), peer_file("y", 1)});
    rig.clone("v"); // the local record: the first version, one block
    rig.index({peer_file("v", 2, 0, 'w', 2)});
    rig.clone("v"); // pointed at the second version, of two blocks: written whole
    rig.append("v", 0, block_data('w', 0));
    rig.append("v", 1, block_data('w', 1));
    rig.settle();
    EXPECT_EQ(rig.errors_of("v", 1), 0);
    rig.index({peer_file("v", 3, 0, 'z', 3)}); // replaced before its finish came
    if (c.evicted) {
      rig.clone("x");
      rig.clone("y");
    } else {
      rig.clone("v");
    }
    rig.settle();
    EXPECT_FALSE(bfs::exists(rig.root / "v")) << "no final file the model does not record";
    EXPECT_TRUE(rig.acks().empty());
  }
}

// The download of a version still current is put in place when let go complete (here over an
// older file of ours, whose record's size the handle does not have): its finish then finds it
// there and acknowledges it.
TEST(FileActor, CompleteDownloadLetGoTakesItsNameAndIsFinished) {
  rig_t rig(1);
  spill(rig.root / "v", "older");
  auto older = peer_file("v", 1, 5, 'o');
  older.clear_version();
  rig.scan(older);
  rig.index({peer_file("v", 2, 0, 'v', 2), peer_file("x", 1)});
  rig.clone("v");
  rig.append("v", 0, block_data('v', 0));
  rig.append("v", 1, block_data('v', 1));
  rig.settle();
  rig.clone("x");
  rig.append("x", 0, block_data('x', 0)); // opens "x": the handle of "v" goes
  rig.settle();
  EXPECT_TRUE(slurp(rig.root / "v") == block_data('v', 0) + block_data('v', 1));
  EXPECT_FALSE(bfs::exists(fs::make_temporal(rig.root / "v")));
  rig.finish("v");
  rig.settle();
  EXPECT_EQ(rig.acks(), std::vector<std::string>{"v"});
}

// The peer's "v" of two blocks at version 1, cloned and every block written.
void download_first_version(rig_t& rig) {
  rig.index({peer_file("v", 2, 0, 'v', 1)});
  rig.clone("v");
  rig.append("v", 0, block_data('v', 0));
  rig.append("v", 1, block_data('v', 1));
  rig.settle();
}

TEST(FileActor, FinishOfAVersionTheFileGrewPastIsNotTakenForTheNewOne) {
  rig_t rig;
  download_first_version(rig);
  // The fs side takes the finish up only once the network side has the grown version: the
  // finish is done and acknowledged for the first version after the file was pointed elsewhere.
  auto hold = rig.hold_fs();
  rig.finish("v");
  rig.index({peer_file("v", 4, 0, 'v', 2)});
  rig.clone("v");
  rig.on_network([] {}); // the clone applied
  hold->release();
  rig.settle();
  EXPECT_EQ(slurp(rig.root / "v"), block_data('v', 0) + block_data('v', 1));
  EXPECT_EQ(rig.acks(), std::vector<std::string>{"v"});
  std::int64_t size = -1;
  bool complete = false, first_version = false, grown_is_source = false;
  rig.on_network([&] {
    auto local = rig.local("v");
    size = local->get_size();
    complete = local->is_locally_complete();
    first_version = local->get_version().as_proto().counters(0).value() == 1;
    grown_is_source = local->get_source() == rig.peer("v");
  });
  // Blocks 2 and 3 were never written: the local file must not claim the grown version. It
  // records the first one, which is on disk whole, and the grown one is still to be fetched.
  EXPECT_EQ(size, 2 * block);
  EXPECT_TRUE(complete);
  EXPECT_TRUE(first_version);
  EXPECT_TRUE(grown_is_source);
}

// A finish decided for one version reaches the fs side after the file was pointed at a newer
// one whose blocks are being written into the same temporary (same size) or a new one (another
// size): it must neither put that partial temporary in place nor have it acknowledged.
TEST(FileActor, FinishOfAnOlderVersionLeavesTheNewerDownloadAlone) {
  struct {
    const char* what;
    std::size_t blocks; ///< of the newer version
  } const cases[] = {
      {"the newer version has the same size: one temporary", 2},
      {"the newer version has another size: its own temporary", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_t rig;
    download_first_version(rig);
    boost::intrusive_ptr<model::diff::modify::finish_file_t> late;
    rig.on_network([&] { late.reset(new model::diff::modify::finish_file_t(*rig.local("v"))); });

    rig.index({peer_file("v", c.blocks, 0, 'w', 2)}); // another peer's newer version, say
    rig.clone("v");
    rig.append("v", 0, block_data('w', 0));
    rig.settle();
    rig.on_network([&] { rig.coordinator->publish(late); });
    rig.settle();
    EXPECT_TRUE(rig.acks().empty());
    auto final_path = rig.root / "v";
    if (bfs::exists(final_path)) { // only ever the older version, complete
      EXPECT_TRUE(slurp(final_path) == block_data('v', 0) + block_data('v', 1));
    }
    ASSERT_TRUE(bfs::exists(fs::make_temporal(final_path)));
    EXPECT_TRUE(slurp(fs::make_temporal(final_path)).substr(0, block) == block_data('w', 0));
    bool complete = true;
    rig.on_network([&] { complete = rig.local("v")->is_locally_complete(); });
    EXPECT_FALSE(complete) << "the newer version's missing blocks are not taken as present";

    for (std::uint32_t i = 1; i < c.blocks; ++i)
      rig.append("v", i, block_data('w', i));
    rig.settle();
    rig.finish("v");
    rig.settle();
    std::string expected;
    for (std::uint32_t i = 0; i < c.blocks; ++i)
      expected += block_data('w', i);
    EXPECT_TRUE(slurp(final_path) == expected);
    EXPECT_EQ(rig.acks(), std::vector<std::string>{"v"});
    EXPECT_EQ(rig.starts(), 1u);
  }
}

// A finish decided for a version the peer then replaced, reaching the fs side after the newer
// record (not cloned yet): the acknowledgement could not be taken, so the older download must
// not take the final name, where the model would record nothing of it (and a scan could take
// it for a local edit). The newer version is then downloaded and finished as usual.
TEST(FileActor, FinishOfAVersionThePeerReplacedLeavesTheFileAsTheModelHasIt) {
  struct {
    const char* what;
    bool existing; ///< an older complete version is in place
  } const cases[] = {
      {"a new file", false},
      {"an update of a file in place", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_t rig;
    auto final_path = rig.root / "v";
    if (c.existing) {
      rig.index({peer_file("v", 1, 500, 'o', 1)});
      rig.clone("v");
      rig.append("v", 0, block_data('o', 0, 500));
      rig.settle();
      rig.finish("v");
      rig.settle();
      ASSERT_EQ(slurp(final_path), block_data('o', 0, 500));
    }
    rig.index({peer_file("v", 2, 0, 'v', 2)});
    rig.clone("v");
    rig.append("v", 0, block_data('v', 0));
    rig.append("v", 1, block_data('v', 1));
    rig.settle();
    boost::intrusive_ptr<model::diff::modify::finish_file_t> late;
    rig.on_network([&] {
      late.reset(new model::diff::modify::finish_file_t(*rig.local("v")));
      rig.publish_index({peer_file("v", 2, 0, 'w', 3)}); // applied before the finish
      rig.coordinator->publish(late);
    });
    rig.settle();
    EXPECT_EQ(rig.acks().size(), c.existing ? 1u : 0u);
    if (c.existing) {
      EXPECT_EQ(slurp(final_path), block_data('o', 0, 500)) << "what the model records stays in place";
    } else {
      EXPECT_FALSE(bfs::exists(final_path));
    }

    rig.clone("v");
    rig.append("v", 0, block_data('w', 0));
    rig.append("v", 1, block_data('w', 1));
    rig.settle();
    rig.finish("v");
    rig.settle();
    EXPECT_TRUE(slurp(final_path) == block_data('w', 0) + block_data('w', 1));
    EXPECT_EQ(rig.acks().size(), c.existing ? 2u : 1u);
    bool recorded = false;
    rig.on_network([&] {
      recorded = model::compare(rig.local("v")->get_version(), rig.peer("v")->get_version()) ==
                 model::version_relation_t::identical;
    });
    EXPECT_TRUE(recorded);
    EXPECT_EQ(rig.starts(), 1u);
  }
}

// A block of one version whose write or acknowledgement comes after the peer's index replaced
// the file: it is neither written into the newer version's temporary nor taken as present in
// the newer record, so that version's download fetches it and ends with its own bytes.
TEST(FileActor, BlockOfAReplacedVersionIsNotTakenForTheNewOne) {
  enum class when_t { acknowledged, written };
  struct {
    const char* what;
    when_t when;
  } const cases[] = {
      {"its acknowledgement arrives after the index", when_t::acknowledged},
      {"its write arrives after the index", when_t::written},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_t rig;
    rig.index({peer_file("v", 2, 0, 'v', 1)});
    rig.clone("v");
    rig.settle();
    auto newer = peer_file("v", 2, 0, 'w', 2);
    model::diff::block_diff_ptr_t stale;
    rig.on_network([&] {
      stale.reset(new model::diff::modify::append_block_t(*rig.peer("v"), 0, block_data('v', 0), rig.outcome()));
      if (c.when == when_t::acknowledged)
        rig.coordinator->publish(std::move(stale)); // written before, acknowledged after the index
      rig.publish_index({newer});
      if (c.when == when_t::written)
        rig.coordinator->publish(std::move(stale));
    });
    rig.clone("v");
    rig.settle();
    EXPECT_EQ(rig.errors_of("v", 0), 0) << "no failure: the newer version is not given up";
    bool present = true;
    rig.on_network([&] { present = rig.peer("v")->is_locally_available(0); });
    EXPECT_FALSE(present) << "the newer version's block 0 was never written";
    if (c.when == when_t::written) {
      EXPECT_TRUE(slurp(fs::make_temporal(rig.root / "v")).substr(0, block) == std::string(block, '\0'));
    }

    rig.append("v", 0, block_data('w', 0));
    rig.append("v", 1, block_data('w', 1));
    rig.settle();
    rig.finish("v");
    rig.settle();
    EXPECT_TRUE(slurp(rig.root / "v") == block_data('w', 0) + block_data('w', 1));
    EXPECT_EQ(rig.acks(), std::vector<std::string>{"v"});
  }
}

std::uintmax_t allocated(const bfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::uintmax_t>(st.st_blocks) * 512;
}

// Zero blocks written or cloned into a fresh temporary stay holes, so a sparse file arrives
// sparse; where the temporary already holds bytes (written before, or a resumed temporary) the
// zeros are written over them.
TEST(FileActor, ZeroBlocksStayHolesOnlyWhereTheTemporaryReadsZero) {
  const std::string zeros(block, '\0');
  constexpr std::uint32_t count = 16;
  struct {
    const char* what;
    bool rewrite;  ///< block 1 first gets other bytes, then its zeros
    bool reopened; ///< the temporary is closed in between and opened again
  } const cases[] = {
      {"fresh temporary", false, false},
      {"zeros over bytes written through the open handle", true, false},
      {"zeros over bytes of a reopened temporary", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_t rig(2);
    auto sparse = peer_file("sparse", count);
    for (std::uint32_t i = 0; i + 1 < count; ++i) // every zero block has the same hash
      sparse.mutable_blocks(static_cast<int>(i))->set_hash(hasher::digest_block(zeros).digest);
    rig.index({sparse, peer_file("x", 1), peer_file("y", 1)});
    rig.clone("sparse");
    if (c.rewrite)
      rig.append("sparse", 1, block_data('s', 1));
    if (c.reopened) {
      rig.clone("x");
      rig.clone("y");
    }
    rig.append("sparse", 0, zeros);
    rig.append("sparse", 1, zeros);
    rig.append("sparse", count - 1, block_data('s', count - 1));
    rig.settle();
    for (std::uint32_t i = 2; i + 1 < count; ++i)
      rig.clone_block("sparse", i, "sparse");
    rig.settle();
    for (std::uint32_t i = 0; i < count; ++i)
      EXPECT_EQ(rig.errors_of("sparse", i), 0) << i;
    rig.finish("sparse");
    rig.settle();
    EXPECT_EQ(rig.acks(), std::vector<std::string>{"sparse"});
    auto path = rig.root / "sparse";
    std::string expected;
    for (std::uint32_t i = 0; i + 1 < count; ++i)
      expected += zeros;
    expected += block_data('s', count - 1);
    EXPECT_TRUE(slurp(path) == expected);
    if (!c.rewrite) {
      EXPECT_LE(allocated(path), 2u * block) << "zero blocks take no space";
    }
  }
}

TEST(FileActor, WriteFailureCountsAnErrorAndTheSpawnerMakesANewActor) {
  rig_t rig;
  rig.index({peer_file("big", 4)});
  rig.clone("big"); // its temporary is sized before the limit below
  rig.settle();
  ASSERT_EQ(bfs::file_size(fs::make_temporal(rig.root / "big")), 4u * block);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead
  rlimit low = saved;
  low.rlim_cur = 2 * block;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  rig.append("big", 3, block_data('g', 3));
  EXPECT_TRUE(wait_for([&] { return rig.errors_of("big", 3) >= 0; }));
  EXPECT_TRUE(wait_for([&] { return rig.journal->count("fs::file_actor, shutdown_start") == 1; }));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(rig.errors_of("big", 3), 1);

  ASSERT_TRUE(wait_for([&] { return rig.starts() == 2; })); // a second later, with an empty cache
  for (std::uint32_t i = 0; i < 4; ++i)
    rig.append("big", i, block_data('g', i));
  rig.settle();
  for (std::uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(rig.errors_of("big", i), 0) << i;
  rig.finish("big");
  rig.settle();
  EXPECT_EQ(slurp(rig.root / "big"), block_data('g', 0) + block_data('g', 1) + block_data('g', 2) + block_data('g', 3));
  EXPECT_EQ(rig.acks(), std::vector<std::string>{"big"});
}

// -- clone-file outcomes ---------------------------------------------------------

enum class disk_t { absent, file, tree, link_right, link_wrong };

struct clone_case_t {
  const char* what;
  proto::FileInfo record;
  disk_t before;
  std::string after; ///< "absent", "dir", "file:<bytes>", "link:<target>"
  bool temporary;    ///< a temporary of the record's size is open
  bool fails;        ///< the visit fails, and a new file actor takes over
};

proto::FileInfo dir(std::string name) { return peer_entry(std::move(name), proto::DIRECTORY); }
proto::FileInfo link(std::string name, std::string target) {
  return peer_entry(std::move(name), proto::SYMLINK, std::move(target));
}
proto::FileInfo empty(std::string name) { return peer_entry(std::move(name), proto::FILE); }

std::string entry_at(const bfs::path& path) {
  auto status = bfs::symlink_status(path);
  if (status.type() == bfs::file_not_found)
    return "absent";
  if (status.type() == bfs::symlink_file)
    return "link:" + bfs::read_symlink(path).string();
  if (status.type() == bfs::directory_file)
    return "dir";
  return "file:" + slurp(path);
}

// With every slot of the cache taken, a clone makes the same temporary without keeping it open,
// and pushes out no download being written.
TEST(FileActor, CloneFileOutcomes) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "every slot taken" : "room in the cache");
    rig_t rig(full ? 1 : 128);
    auto deleted = [](std::string name, proto::FileInfoType type = proto::FILE) {
      return peer_entry(std::move(name), type, {}, true);
    };
    auto x = (rig.sentinel / "x").string();
    const clone_case_t cases[] = {
        {"deleted, absent", deleted("d1"), disk_t::absent, "absent", false, false},
        {"deleted, file", deleted("d2"), disk_t::file, "absent", false, false},
        {"deleted directory, tree of known files", deleted("d3", proto::DIRECTORY), disk_t::tree, "absent", false, false},
        {"deleted, link: the link goes, not its target", deleted("d4"), disk_t::link_wrong, "absent", false, false},
        {"file, absent", peer_file("f1", 2), disk_t::absent, "absent", true, false},
        {"file, old file kept until the finish", peer_file("f2", 2), disk_t::file, "file:old", true, false},
        {"file, link kept until the finish", peer_file("f3", 1), disk_t::link_wrong, "link:" + x, true, false},
        {"empty file, absent", empty("e1"), disk_t::absent, "file:", false, false},
        {"empty file, file", empty("e2"), disk_t::file, "file:", false, false},
        {"empty file, link replaced", empty("e3"), disk_t::link_wrong, "file:", false, false},
        {"directory, absent", dir("g1"), disk_t::absent, "dir", false, false},
        {"directory, tree", dir("g2"), disk_t::tree, "dir", false, false},
        {"link, absent", link("l1", "../elsewhere"), disk_t::absent, "link:../elsewhere", false, false},
        {"link, right target", link("l2", "t"), disk_t::link_right, "link:t", false, false},
        {"link, another target: replaced, the old target untouched", link("l3", "t"), disk_t::link_wrong, "link:t", false,
         false},
        {"link, target holding a NUL: refused", link("l4", std::string("a\0b", 3)), disk_t::absent, "absent", false,
         false},
    };
    std::vector<proto::FileInfo> records;
    if (full)
      records.push_back(peer_file("held", 1));
    for (const auto& c : cases) {
      auto path = rig.root / c.record.name();
      switch (c.before) {
      case disk_t::absent:
        break;
      case disk_t::file:
        spill(path, "old");
        break;
      case disk_t::tree:
        spill(path / "a", "");
        spill(path / "sub" / "b", "");
        rig.scan(peer_entry(c.record.name() + "/a", proto::FILE));
        rig.scan(peer_entry(c.record.name() + "/sub/b", proto::FILE));
        break;
      case disk_t::link_right:
        bfs::create_symlink("t", path);
        break;
      case disk_t::link_wrong:
        bfs::create_symlink(rig.sentinel / "x", path);
        break;
      }
      records.push_back(c.record);
    }
    rig.index(records);
    if (full) { // the one slot: a download being written
      rig.clone("held");
      rig.append("held", 0, block_data('h', 0));
    }

    auto check = [&](const clone_case_t& c) {
      SCOPED_TRACE(c.what);
      auto path = rig.root / c.record.name();
      EXPECT_EQ(entry_at(path), c.after);
      auto temporary = fs::make_temporal(path);
      EXPECT_EQ(bfs::exists(bfs::symlink_status(temporary)), c.temporary);
      if (c.temporary) {
        EXPECT_EQ(bfs::file_size(temporary), static_cast<std::uintmax_t>(c.record.size()));
      }
      if (c.after == "file:") {
        EXPECT_EQ(bfs::last_write_time(path), mtime);
      }
      if (c.before == disk_t::tree && c.after == "dir") {
        EXPECT_TRUE(bfs::exists(path / "sub" / "b"));
      }
    };
    for (const auto& c : cases)
      if (!c.fails)
        rig.clone(c.record.name());
    rig.settle();
    EXPECT_EQ(rig.starts(), 1u);
    EXPECT_EQ(rig.journal->count("fs::file_actor, refusing to clone 'l4'"), 1u);
    for (const auto& c : cases)
      if (!c.fails)
        check(c);
    // Each failure stops the actor; the next clone goes to its successor.
    for (const auto& c : cases) {
      if (!c.fails)
        continue;
      auto before = rig.starts();
      rig.clone(c.record.name());
      EXPECT_TRUE(wait_for([&] { return rig.starts() == before + 1; })) << c.what;
      check(c);
    }
    EXPECT_EQ(slurp(rig.sentinel / "x"), "sentinel x");
    if (full) { // still open: its finish finds it in the cache
      rig.finish("held");
      rig.settle();
      EXPECT_EQ(rig.journal->count("attempt to flush non-opened file"), 0u);
      EXPECT_EQ(slurp(rig.root / "held"), block_data('h', 0));
    }
  }
}

// Clones the peer's record and writes each of its blocks; how many there are.
std::uint32_t clone_and_write(rig_t& rig, const proto::FileInfo& record) {
  auto& name = record.name();
  auto blocks = static_cast<std::uint32_t>(record.blocks_size());
  rig.clone(name);
  for (std::uint32_t i = 0; i < blocks; ++i)
    rig.append(name, i, block_data(name[0], i, record.blocks(static_cast<int>(i)).size()));
  return blocks;
}

// A peer's record where a local entry of another kind holds the name: refused with a warning,
// the local entry and everything in it kept, nothing outside the folder touched, and the actor
// stays up for the next file. A refused file's blocks count errors and it is never finished.
TEST(FileActor, LocalEntryOfAnotherKindIsKept) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "every slot of the cache taken" : "room in the cache");
    enum class local_t { tree, empty_dir, file, link };
    struct case_t {
      const char* what;
      proto::FileInfo record;
      local_t before;
      std::string after; ///< as entry_at shows it
    };
    rig_t rig(full ? 1 : 128);
    auto x = (rig.sentinel / "x").string();
    const case_t cases[] = {
        {"link over a directory tree", link("l1", x), local_t::tree, "dir"},
        {"link over an empty directory", link("l2", "t"), local_t::empty_dir, "dir"},
        {"link over a file", link("l3", "t"), local_t::file, "file:mine"},
        {"directory over a link", dir("g1"), local_t::link, "link:" + x},
        {"directory over a file", dir("g2"), local_t::file, "file:mine"},
        {"file over a directory tree", peer_file("f1", 2), local_t::tree, "dir"},
        {"file over an empty directory", peer_file("f2", 1, 500, 'F'), local_t::empty_dir, "dir"},
        {"empty file over a directory tree", empty("e1"), local_t::tree, "dir"},
        {"empty file over an empty directory", empty("e2"), local_t::empty_dir, "dir"},
    };
    std::vector<proto::FileInfo> records{peer_file("next", 1, 300), peer_file("held", 1)};
    for (const auto& c : cases) {
      auto path = rig.root / c.record.name();
      switch (c.before) {
      case local_t::tree:
        spill(path / "a", "mine a");
        spill(path / "sub" / "b", "mine b");
        break;
      case local_t::empty_dir:
        bfs::create_directories(path);
        break;
      case local_t::file:
        spill(path, "mine");
        break;
      case local_t::link:
        bfs::create_symlink(rig.sentinel / "x", path);
        break;
      }
      records.push_back(c.record);
    }
    auto sentinel = rig.sentinel_listing();
    rig.index(records);
    if (full)
      rig.clone("held"); // takes the one slot: the clones below make and close their temporaries

    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto& name = c.record.name();
      auto blocks = clone_and_write(rig, c.record);
      if (blocks)
        rig.finish(name);
      rig.settle();
      EXPECT_EQ(rig.starts(), 1u);
      EXPECT_EQ(rig.journal->count("fs::file_actor, refusing to clone '" + name + "'"), 1u);
      auto path = rig.root / name;
      EXPECT_EQ(entry_at(path), c.after);
      if (c.before == local_t::tree) {
        EXPECT_EQ(slurp(path / "a"), "mine a");
        EXPECT_EQ(slurp(path / "sub" / "b"), "mine b");
      }
      EXPECT_FALSE(bfs::exists(bfs::symlink_status(fs::make_temporal(path))));
      for (std::uint32_t i = 0; i < blocks; ++i)
        EXPECT_EQ(rig.errors_of(name, i), 1) << i;
      if (blocks) {
        EXPECT_EQ(rig.journal->count("fs::file_actor, refusing to finish '" + name + "'"), 1u);
      }
    }
    EXPECT_TRUE(rig.acks().empty());
    EXPECT_EQ(rig.sentinel_listing(), sentinel);

    // the next file of the pull is written by the same actor
    rig.clone("next");
    rig.append("next", 0, block_data('n', 0, 300));
    rig.finish("next");
    rig.settle();
    EXPECT_EQ(slurp(rig.root / "next"), block_data('n', 0, 300));
    EXPECT_EQ(rig.acks(), std::vector<std::string>{"next"});
    EXPECT_EQ(rig.starts(), 1u);
  }
}

// Every refusal of a peer's record is answered: a clone or finish with a refusal naming the
// peer's version, a block write with an error on its transaction; never a silent success.
TEST(FileActor, EveryRefusalOfAPeersRecordIsAnswered) {
  enum class local_t { none, dir, file, known_file, link_out, dir_after_writes };
  struct case_t {
    const char* what;
    proto::FileInfo record;
    local_t before;
    std::vector<std::string> refused; ///< "clone" and/or "finish", in order
    boost::system::error_code ec;
  };
  rig_t rig;
  using fs::error_code_t;
  const case_t cases[] = {
      {"a file under our temporary suffix", peer_file("t.tallowmere-tmp", 1, 300), local_t::none,
       {"clone", "finish"}, error_code_t::unsafe_name},
      {"an empty file under our temporary suffix", empty("e.tallowmere-tmp"), local_t::none, {"clone"},
       error_code_t::unsafe_name},
      {"a file under a link out of the folder", peer_file("out/evil", 1, 300), local_t::link_out, {"clone", "finish"},
       error_code_t::link_in_path},
      {"a directory under a link out of the folder", dir("out2/d"), local_t::link_out, {"clone"},
       error_code_t::link_in_path},
      {"a deletion under a link out of the folder", peer_entry("out3/x", proto::FILE, {}, true), local_t::link_out,
       {"clone"}, error_code_t::link_in_path},
      {"a link whose target holds a NUL", link("l", std::string("a\0b", 3)), local_t::none, {"clone"},
       error_code_t::unsafe_name},
      {"a link over a directory", link("l2", "t"), local_t::dir, {"clone"}, error_code_t::entry_in_way},
      {"a directory over a file", dir("g"), local_t::file, {"clone"}, error_code_t::entry_in_way},
      {"a directory over a file of our own", dir("k"), local_t::known_file, {"clone"}, error_code_t::entry_in_way},
      {"a link over a file of our own", link("k2", "t"), local_t::known_file, {"clone"}, error_code_t::entry_in_way},
      {"an empty file over a directory", empty("e"), local_t::dir, {"clone"}, error_code_t::entry_in_way},
      {"a file over a directory", peer_file("f", 1, 300), local_t::dir, {"clone", "finish"},
       error_code_t::entry_in_way},
      {"a directory made where the download was to land", peer_file("late", 1, 300), local_t::dir_after_writes,
       {"finish"}, error_code_t::entry_in_way},
  };
  std::vector<proto::FileInfo> records;
  for (const auto& c : cases) {
    auto path = rig.root / c.record.name();
    if (c.before == local_t::dir)
      bfs::create_directories(path);
    else if (c.before == local_t::file || c.before == local_t::known_file)
      spill(path, "mine");
    if (c.before == local_t::known_file) {
      auto mine = peer_file(c.record.name(), 1, 4, 'm');
      mine.clear_version();
      rig.scan(mine);
    }
    else if (c.before == local_t::link_out)
      bfs::create_symlink(rig.sentinel, path.parent_path());
    records.push_back(c.record);
  }
  auto sentinel = rig.sentinel_listing();
  rig.index(records);
  auto peer_id = digest('P');

  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& name = c.record.name();
    auto blocks = clone_and_write(rig, c.record);
    rig.settle();
    if (c.before == local_t::dir_after_writes)
      bfs::create_directories(rig.root / name);
    if (blocks)
      rig.finish(name);
    rig.settle();
    auto refusals = rig.refusals();
    ASSERT_EQ(refusals.size(), seen + c.refused.size());
    for (std::size_t i = 0; i < c.refused.size(); ++i) {
      SCOPED_TRACE(c.refused[i]);
      auto& r = refusals[seen + i];
      EXPECT_EQ(r.name, name);
      EXPECT_EQ(r.device_id, peer_id) << "it names the peer whose record it was";
      EXPECT_EQ(model::compare(r.version, model::version_t(c.record.version())), model::version_relation_t::identical);
      EXPECT_EQ(r.ec, boost::system::error_code(c.ec));
      EXPECT_EQ(rig.journal->count("fs::file_actor, refusing to " + c.refused[i] + " '" + name + "'"), 1u);
    }
    seen = refusals.size();
    // A refused record without blocks is not kept as ours: our own file comes back as it was.
    if (!blocks) {
      bool present = true, complete = false, ours = false;
      rig.on_network([&] {
        auto local = rig.local(name);
        present = static_cast<bool>(local);
        complete = local && local->is_file() && local->get_size() == 4 && local->is_locally_complete();
        ours = local && model::compare(local->get_version(), model::version_t(c.record.version())) !=
                            model::version_relation_t::identical;
      });
      EXPECT_EQ(present, c.before == local_t::known_file);
      if (present) {
        EXPECT_TRUE(complete);
        EXPECT_TRUE(ours);
      }
    }
    bool writes_refused = c.before != local_t::dir_after_writes;
    for (std::uint32_t i = 0; i < blocks; ++i)
      EXPECT_EQ(rig.errors_of(name, i), writes_refused ? 1 : 0) << i;
    EXPECT_EQ(rig.starts(), 1u);
  }
  EXPECT_TRUE(rig.acks().empty());
  EXPECT_EQ(rig.sentinel_listing(), sentinel);

  // What is not refused sends no refusal.
  rig.index({peer_file("next", 1, 300)});
  rig.clone("next");
  rig.append("next", 0, block_data('n', 0, 300));
  rig.finish("next");
  rig.settle();
  EXPECT_EQ(rig.acks(), std::vector<std::string>{"next"});
  EXPECT_EQ(rig.refusals().size(), seen);
}

TEST(FileActor, AlreadyCompleteFileIsNotTouched) {
  rig_t rig;
  auto record = peer_file("same", 1, 9);
  spill(rig.root / "same", "123456789");
  bfs::last_write_time(rig.root / "same", 1234567890);
  auto scanned = record;
  scanned.clear_version();
  rig.scan(scanned);
  rig.index({record});
  rig.clone("same");
  rig.settle();
  EXPECT_EQ(slurp(rig.root / "same"), "123456789");
  EXPECT_EQ(bfs::last_write_time(rig.root / "same"), 1234567890);
  EXPECT_FALSE(bfs::exists(fs::make_temporal(rig.root / "same")));
}

TEST(FileActor, DeletedDirectoryKeepsWhatTheModelDoesNotKnow) {
  rig_t rig;
  for (auto name : {"gone/a", "gone/sub/b"}) {
    spill(rig.root / name, "known");
    rig.scan(peer_entry(name, proto::FILE));
  }
  spill(rig.root / "gone" / "a.tallowmere-tmp", "our temporary of a known file");
  spill(rig.root / "gone" / "mine.txt", "made here after the last scan");
  spill(rig.root / "gone" / "sub2" / "other", "nobody recorded this either");
  rig.index({peer_entry("gone", proto::DIRECTORY, {}, true)});
  rig.clone("gone");
  rig.settle();
  EXPECT_FALSE(bfs::exists(rig.root / "gone" / "a"));
  EXPECT_FALSE(bfs::exists(rig.root / "gone" / "a.tallowmere-tmp"));
  EXPECT_FALSE(bfs::exists(rig.root / "gone" / "sub"));
  EXPECT_EQ(slurp(rig.root / "gone" / "mine.txt"), "made here after the last scan");
  EXPECT_EQ(slurp(rig.root / "gone" / "sub2" / "other"), "nobody recorded this either");
  EXPECT_EQ(rig.journal->count("fs::file_actor, keeping directory " + (rig.root / "gone").string()), 1u);
  EXPECT_EQ(rig.journal->count("keeping gone/mine.txt: not known to the model"), 1u);
  EXPECT_EQ(rig.starts(), 1u);
}

} // namespace
} // namespace tallowmere::test::file_actor
