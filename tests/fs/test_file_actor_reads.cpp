// Peers' input to the file actor: block reads answered from complete files only, never from a
// download's temporary, and refused when out of bounds before anything is allocated; hostile
// names and symbolic links that must not reach anything outside the folder.

#include "fs/error.h"
#include "fs/support/file_actor_rig.h"
#include "fs/utils.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/folder_info.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <set>

// The largest allocation while a watch is open: a block read must never size one by the peer.
namespace {
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
} // namespace

// The replacements pair malloc with free; GCC sees only the free once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (watching.load(std::memory_order_relaxed)) {
    auto seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tallowmere::test::file_actor {
namespace {

namespace modify = model::diff::modify;

// -- block reads -------------------------------------------------------------------

TEST(FileActor, ServesBlockReads) {
  rig_t rig(2);
  auto done = peer_file("done", 2, 1000);
  spill(rig.root / "done", block_data('d', 0) + block_data('d', 1, 1000));
  auto scanned = done;
  scanned.clear_version();
  rig.scan(scanned);
  rig.index({peer_file("evicted", 1), peer_file("partial", 2), peer_file("other", 1)});
  rig.clone("evicted");
  rig.append("evicted", 0, block_data('e', 0));
  rig.clone("partial");
  rig.clone("other"); // closes "evicted", still a temporary
  rig.append("partial", 1, block_data('p', 1));
  // complete here, while the peer's newer version of it is written into its temporary
  spill(rig.root / "kept", block_data('k', 0) + block_data('k', 1));
  auto kept = peer_file("kept", 2);
  kept.clear_version();
  rig.scan(kept);
  rig.index({peer_file("kept", 2, 0, 'K', 2)});
  rig.clone("kept");
  rig.append("kept", 0, block_data('K', 0));
  rig.settle();

  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  const auto invalid = fs::make_error_code(fs::error_code_t::invalid_block_request);
  struct {
    const char* what;
    std::string name;
    std::int64_t offset;
    std::int32_t size;
    boost::system::error_code ec;
    std::string data;
  } const cases[] = {
      {"complete file", "done", 0, block, {}, block_data('d', 0)},
      {"complete file, short last block", "done", block, 1000, {}, block_data('d', 1, 1000)},
      {"download in progress: its temporary is never served", "partial", block, block, sys(ENOENT), {}},
      {"download in progress, block not written yet", "partial", 0, 10, sys(ENOENT), {}},
      {"complete file, its newer version's block written", "kept", 0, block, {}, block_data('k', 0)},
      {"complete file, its newer version's block not written", "kept", block, block, {}, block_data('k', 1)},
      {"evicted download: the final path is tried", "evicted", 0, block, sys(ENOENT), {}},
      {"range beyond the end", "done", block, 1001, sys(ENOENT), {}},
      {"offset beyond the end", "done", 10 * block, 1, sys(ENOENT), {}},
      {"size above the block size", "done", 0, block + 1, invalid, {}},
      {"negative size", "done", 0, -1, invalid, {}},
      {"largest size", "done", 0, big, invalid, {}},
      {"negative offset", "done", -1, 10, invalid, {}},
      {"unknown file", "nothing", 0, 10, sys(ENOENT), {}},
      {"unsafe name", "../done", 0, 10, fs::make_error_code(fs::error_code_t::unsafe_name), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    largest = 0;
    watching = true;
    auto r = rig.read(c.name, c.offset, c.size);
    watching = false;
    EXPECT_EQ(r.ec, c.ec) << r.ec.message();
    EXPECT_EQ(r.data, c.data);
    EXPECT_LT(largest.load(), 4u * block) << "no allocation is sized by the request";
  }
  EXPECT_EQ(rig.journal->count("error requesting block; offset = 131072, size = 1001 :: "), 1u);
  EXPECT_EQ(rig.journal->count("error requesting block; offset = 0, size = 2147483647 :: "), 1u);
  EXPECT_EQ(rig.starts(), 1u);
}

// -- hostile names and links ---------------------------------------------------------

TEST(FileActor, HostileNamesAndLinksReachNothingOutsideTheFolder) {
  rig_t rig;
  const auto before = rig.sentinel_listing();
  const auto unsafe = fs::make_error_code(fs::error_code_t::unsafe_name);
  const auto through_link = fs::make_error_code(fs::error_code_t::link_in_path);
  enum class how_t {
    forged,     ///< a name the model refuses: diffs and a request forged to carry it
    downloaded, ///< a peer's file: cloned, one block appended, finished
    deleted,    ///< a peer's deletion of a file
    scanned,    ///< a local record, then a block request for it
    cloned,     ///< a peer's file whose block the model has in the local record above
  };
  struct {
    const char* what;
    std::string name;
    how_t how;
    boost::system::error_code read;
    std::string data; ///< what a read of 10 bytes gives
  } const cases[] = {
      {"parent component", "../x", how_t::forged, unsafe, {}},
      {"absolute", (rig.sentinel / "x").string(), how_t::forged, unsafe, {}},
      {"climbing out", "d/../../x", how_t::forged, unsafe, {}},
      {"NUL byte", std::string("a\0b", 3), how_t::forged, unsafe, {}},
      {"temporary suffix", "a.tallowmere-tmp", how_t::downloaded, unsafe, {}},
      {"symlinked parent directory pointing outside", "out/x", how_t::downloaded, through_link, {}},
      {"file under the peer's link to the sentinel", "l/x", how_t::downloaded, through_link, {}},
      // refused, so no record is left of it
      {"deleted record under that link", "l/x", how_t::deleted, sys(ENOENT), {}},
      {"block request under that link", "l/secret", how_t::scanned, through_link, {}},
      {"clone-block source under that link", "t", how_t::cloned, sys(ENOENT), {}}, // still a download
  };
  bfs::create_symlink(rig.sentinel, rig.root / "out");
  rig.index({peer_file("carrier", 1), peer_entry("l", proto::SYMLINK, rig.sentinel.string())});
  rig.clone("l");
  rig.settle();
  EXPECT_EQ(bfs::read_symlink(rig.root / "l"), rig.sentinel) << "made with the peer's target, never followed";

  std::uint64_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    switch (c.how) {
    case how_t::forged:
      rig.on_network([&] {
        auto carrier = rig.peer("carrier");
        boost::intrusive_ptr<modify::clone_file_t> clone(new modify::clone_file_t(*carrier));
        clone->file.set_name(c.name);
        rig.coordinator->publish(clone);
        boost::intrusive_ptr<modify::append_block_t> append(
            new modify::append_block_t(*carrier, 0, block_data('c', 0), rig.outcome()));
        append->file_name = c.name;
        rig.coordinator->publish(append);
        boost::intrusive_ptr<modify::finish_file_t> finish(new modify::finish_file_t(*carrier));
        finish->file_name = c.name;
        rig.coordinator->publish(finish);
      });
      break;
    case how_t::downloaded:
      rig.index({peer_file(c.name, 1, 0, 'h', ++version)});
      rig.clone(c.name);
      rig.append(c.name, 0, block_data('h', 0));
      rig.settle();
      rig.on_network([&] {
        if (auto local = rig.local(c.name))
          rig.coordinator->publish(new modify::finish_file_t(*local));
      });
      break;
    case how_t::deleted:
      rig.index({peer_entry(c.name, proto::FILE, {}, true)});
      rig.clone(c.name);
      break;
    case how_t::scanned:
      rig.scan(peer_file(c.name, 1, 15));
      break;
    case how_t::cloned:
      rig.index({peer_file(c.name, 1, 15, 'l', ++version)}); // the block of "l/secret"
      rig.clone(c.name);
      rig.clone_block(c.name, 0, "l/secret");
      break;
    }
    rig.settle();
    if (c.how == how_t::forged || c.how == how_t::downloaded || c.how == how_t::cloned) {
      EXPECT_EQ(rig.errors_of(c.name, 0), 1) << "refused: the block is not acknowledged";
    }
    auto r = rig.read(c.name, 0, 10);
    EXPECT_EQ(r.ec, c.read) << r.ec.message();
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(rig.sentinel_listing(), before);
  }
  EXPECT_TRUE(rig.acks().empty());
  EXPECT_EQ(rig.starts(), 1u) << "refusals do not stop the actor";
  EXPECT_FALSE(bfs::exists(rig.root / "a.tallowmere-tmp"));
  EXPECT_FALSE(bfs::exists(rig.root / "a.tallowmere-tmp.tallowmere-tmp"));
  std::set<std::string> beside;
  for (auto& entry : bfs::directory_iterator(rig.base))
    beside.insert(entry.path().filename().string());
  EXPECT_EQ(beside, (std::set<std::string>{"folder", "sentinel"}));
}

// The actor keeps the directories of recent names open; one that another program moved out of
// the folder between two downloads, and replaced, is never written through again.
TEST(FileActor, ADirectoryChangedBetweenTwoDownloadsIsNeverWrittenThrough) {
  struct case_t {
    const char* what;
    bool link; ///< a link to the moved directory in its place, else a new directory
  };
  const case_t cases[] = {
      {"moved out and a link to it put in its place", true},
      {"moved out and a new directory made in its place", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_t rig;
    rig.index({peer_file("sub/one", 1, 300, 'o'), peer_file("sub/two", 1, 300, 't')});
    rig.clone("sub/one");
    rig.append("sub/one", 0, block_data('o', 0, 300));
    rig.finish("sub/one");
    rig.settle();
    ASSERT_EQ(rig.acks(), std::vector<std::string>{"sub/one"});

    auto moved = rig.sentinel / "moved";
    bfs::rename(rig.root / "sub", moved);
    if (c.link)
      bfs::create_symlink(moved, rig.root / "sub");
    else
      bfs::create_directories(rig.root / "sub");
    auto sentinel = rig.sentinel_listing();

    rig.clone("sub/two");
    rig.append("sub/two", 0, block_data('t', 0, 300));
    rig.finish("sub/two");
    rig.settle();
    EXPECT_EQ(rig.sentinel_listing(), sentinel) << "nothing written where the directory went";
    if (c.link) {
      auto refusals = rig.refusals();
      ASSERT_FALSE(refusals.empty());
      for (auto& r : refusals) {
        EXPECT_EQ(r.name, "sub/two");
        EXPECT_EQ(r.ec, boost::system::error_code(fs::error_code_t::link_in_path));
      }
      EXPECT_EQ(rig.errors_of("sub/two", 0), 1);
      EXPECT_EQ(rig.acks(), std::vector<std::string>{"sub/one"});
    } else {
      EXPECT_TRUE(rig.refusals().empty());
      EXPECT_EQ(rig.acks(), (std::vector<std::string>{"sub/one", "sub/two"}));
      EXPECT_EQ(slurp(rig.root / "sub" / "two"), block_data('t', 0, 300));
    }
    EXPECT_EQ(rig.starts(), 1u);
  }
}

} // namespace
} // namespace tallowmere::test::file_actor
