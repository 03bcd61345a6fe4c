// Choosing downloads and announcing local changes: the file and block iterators and the
// updates streamer over a cluster built through diffs.

#include "model/diff/support/diff.h"

#include "model/diff/file_iterator.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/cluster_update.h"
#include "model/diff/peer/update_folder.h"
#include "model/diff/updates_streamer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tallowmere::test {
namespace {

using namespace model::diff;

// The start state of these tests: peer 'P' is known and folder "f" is shared with it, so the
// folder has an info both for our own device and for the peer. The helpers push the peer's
// messages through the diffs and put our own files straight into the model.
struct fixture_t {
  model::cluster_ptr_t cluster = make_cluster();
  model::device_ptr_t peer;

  fixture_t() {
    // Sharing names the device and the folder by id, so both have to be in the cluster before it.
    apply_ok(modify::update_peer_t(device_record("p"), digest('P')), *cluster);
    apply_ok(modify::create_folder_t(folder_record("f")), *cluster);
    apply_ok(modify::share_folder_t(digest('P'), "f"), *cluster);
    peer = cluster->get_devices().by_sha256(digest('P'));
  }
  model::folder_t& folder() const { return *cluster->get_folders().by_id("f"); }
  model::folder_info_ptr_t info(const model::device_t& device) const {
    return folder().get_folder_infos().by_device(device);
  }
  // Plays one index update from the peer. Calls add up, and a file whose name was sent before gets
  // a new object in place of the old one, which a test uses to change a file under a running
  // iterator.
  void index(std::vector<proto::FileInfo> files) {
    proto::IndexUpdate message;
    message.set_folder("f");
    for (auto& f : files)
      *message.add_files() = f;
    apply_ok(*peer::update_folder_t::create(*cluster, *peer, message).value(), *cluster);
  }
  /// A local file of the same name with the given positions present (blocks shared with the peer's).
  model::file_info_ptr_t local(const proto::FileInfo& record, std::vector<std::size_t> present) {
    // Blocks are looked up in the cluster by hash, so a record with blocks needs the peer's index
    // applied first. Positions not in `present` are assigned but stay unavailable, which makes the
    // copy partial or leaves it without any data.
    auto local_info = info(*cluster->get_device());
    auto file = model::file_info_t::create(cluster->next_uuid(), record, local_info.get()).value();
    for (int i = 0; i < record.blocks_size(); ++i)
      file->assign_block(cluster->get_blocks().by_hash(record.blocks(i).hash()), static_cast<std::size_t>(i));
    for (auto i : present)
      file->mark_local_available(i);
    local_info->add(file, true);
    return file;
  }
  /// The peer's cluster config announcing files up to `max_sequence`.
  void announce(std::int64_t max_sequence) {
    proto::ClusterConfig config;
    auto* f = config.add_folders();
    f->set_id("f");
    auto* d = f->add_devices();
    d->set_id(digest('P'));
    // The index id the cluster already holds, so the message changes how far the peer's index
    // reaches and does not pass for a new index.
    d->set_index_id(info(*peer)->get_index());
    d->set_max_sequence(max_sequence);
    apply_ok(*peer::cluster_update_t::create(*cluster, *peer, config).value(), *cluster);
  }
  model::file_info_ptr_t peer_named(std::string_view name) const {
    return info(*peer)->get_file_infos().by_name(name);
  }
};

// Lowers the first version counter by one, so a local copy made from the result is behind the
// peer's file. The record must have a counter; the caller's own record stays as it was, since `f`
// is a copy.
proto::FileInfo older(proto::FileInfo f) {
  f.mutable_version()->mutable_counters(0)->set_value(f.version().counters(0).value() - 1);
  return f;
}

// Runs the iterator dry. A null from next() is skipped and does not end the loop; the iterator's
// own truth value does.
std::vector<std::string> drain(model::file_iterator_t& it) {
  std::vector<std::string> names;
  while (it)
    if (auto f = it.next())
      names.emplace_back(f->get_name());
  return names;
}

// The peer sends the files in another order than the expected one, so the result shows the
// iterator's own ranking: an older copy that is partly present, an older copy with no data, then a
// file we have no copy of. "deleted" falls into that last group, while "invalid" is left out.
TEST(FileIterator, PartialThenUpdatedThenMissing) {
  fixture_t fx;
  auto p1 = peer_file("partial", 5, {1, 2});
  auto u1 = peer_file("updated", 6, {3});
  auto invalid = peer_file("invalid", 7, {});
  invalid.set_invalid(true);
  auto deleted = peer_file("deleted", 8, {});
  deleted.set_deleted(true);
  fx.index({peer_file("missing", 4, {4}), u1, p1, invalid, deleted, peer_file("same", 9, {5})});
  fx.local(older(p1), {0});
  fx.local(older(u1), {});
  fx.local(peer_file("same", 9, {5}), {0}); // identical and complete: nothing to fetch
  // A locked file is passed over, so "missing" does not show up although we have no copy of it.
  fx.peer_named("missing")->lock();

  model::file_iterator_t it(*fx.cluster, fx.peer);
  auto names = drain(it);
  EXPECT_EQ(names, (std::vector<std::string>{"partial", "updated", "deleted"}));
}

TEST(FileIterator, NotActualFolderInfoQueuesNothingAndNextFollowsNewerObjects) {
  fixture_t fx;
  fx.index({peer_file("a", 1, {1})});
  // The peer announces more than it has sent so far.
  fx.announce(5);
  // Sequence 1 has arrived of the 5 announced, so the folder info is not complete and "a" is held
  // back as well.
  EXPECT_FALSE(model::file_iterator_t(*fx.cluster, fx.peer));

  // File "b" has sequence 5 and so reaches the announced maximum; now both files are queued.
  fx.index({peer_file("b", 5, {2})});
  model::file_iterator_t it(*fx.cluster, fx.peer);
  ASSERT_TRUE(it);
  auto first = fx.peer_named("a");
  fx.index({peer_file("a", 6, {3})}); // replaced after the scan, same uuid
  std::vector<model::file_info_ptr_t> got;
  while (it)
    got.push_back(it.next());
  ASSERT_EQ(got.size(), 2u);
  auto a = std::find_if(got.begin(), got.end(), [](auto& g) { return g && g->get_name() == "a"; });
  ASSERT_NE(a, got.end());
  EXPECT_NE(*a, first);
  EXPECT_EQ((*a)->get_sequence(), 6);
}

// An exhausted iterator can be filled again: append() makes it true once more without a new scan
// of the folder.
TEST(FileIterator, AppendQueuesFilesOfLaterUpdatesWithoutRescan) {
  fixture_t fx;
  fx.index({peer_file("a", 1, {1})});
  model::file_iterator_t it(*fx.cluster, fx.peer);
  EXPECT_EQ(it.next()->get_name(), "a");
  EXPECT_FALSE(it);
  fx.index({peer_file("b", 2, {2})});
  it.append(fx.peer_named("b"));
  it.append(fx.peer_named("b")); // queued once
  EXPECT_EQ(drain(it), (std::vector<std::string>{"b"}));
}

// The iterator takes folders it has dealt with out of the caller's map, so what remains is still
// to be scanned. In the first case "gone" names no file of the peer and "c" comes twice, so four
// names yield "c", "b".
TEST(FileIterator, TouchedScansOnlyTheNamedFilesAndKeepsAFolderWhoseIndexIsArriving) {
  struct case_t {
    const char* name;
    bool whole;
    std::vector<std::string> touched;
    std::vector<std::string> expected;
  };
  const case_t cases[] = {
      {"names only, in the order touched", false, {"c", "gone", "b", "c"}, {"c", "b"}},
      {"nothing needed", false, {"same"}, {}},
      {"whole folder", true, {}, {"a", "b", "c"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_t fx;
    fx.index({peer_file("a", 1, {1}), peer_file("b", 2, {2}), peer_file("c", 3, {3}), peer_file("same", 4, {4})});
    fx.local(peer_file("same", 4, {4}), {0});
    model::touched_files_t touched;
    touched["f"].whole = c.whole;
    for (auto& n : c.touched)
      touched["f"].add(n);
    touched["no such folder"].add("x");
    model::file_iterator_t it(*fx.cluster, fx.peer, touched);
    auto names = drain(it);
    // No order is asked of a scan of the whole folder, whereas named files have to come in the
    // order touched.
    if (c.whole)
      std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.expected);
    EXPECT_TRUE(touched.empty());
  }

  // An index still arriving: the folder stays touched as a whole, then is scanned in full.
  fixture_t fx;
  fx.index({peer_file("a", 1, {1})});
  fx.announce(5);
  model::touched_files_t touched;
  touched["f"].add("b");
  // Nothing can be queued yet, and the name "b" alone would lose "a" later. The folder therefore
  // stays in the map with `whole` set.
  EXPECT_FALSE(model::file_iterator_t(*fx.cluster, fx.peer, touched));
  ASSERT_EQ(touched.size(), 1u);
  EXPECT_TRUE(touched["f"].whole);
  fx.index({peer_file("b", 5, {2})});
  model::file_iterator_t it(*fx.cluster, fx.peer, touched);
  EXPECT_EQ(drain(it), (std::vector<std::string>{"b", "a"})); // the touched one first
  EXPECT_TRUE(touched.empty());
}

// Of four blocks, positions 0 and 1 are present and position 2 is locked through its block, which
// leaves position 3 as the sole candidate.
TEST(BlocksIterator, SkipsPresentAndLockedBlocks) {
  fixture_t fx;
  auto record = peer_file("a", 1, {1, 2, 3, 4});
  fx.index({record});
  auto file = fx.peer_named("a");
  file->mark_local_available(0);
  file->mark_local_available(1);
  fx.cluster->get_blocks().by_hash(hash_of(3))->lock();

  model::blocks_iterator_t it(file);
  ASSERT_TRUE(it);
  // next(false) only looks and gives position 3 each time; next(true) moves on, after which
  // nothing is left.
  EXPECT_EQ(it.next(false).block_index, 3u);
  EXPECT_EQ(it.next(false).block_index, 3u);
  auto b = it.next(true);
  EXPECT_EQ(b.block_index, 3u);
  EXPECT_EQ(b.file, file.get());
  EXPECT_FALSE(it);

  fx.cluster->get_blocks().by_hash(hash_of(3))->unlock();
  model::blocks_iterator_t again(file);
  ASSERT_TRUE(again);
  // Position 3 is still absent after position 2 is handed out, yet the iterator ends. The mark is
  // set after construction, so it has to be looked at along the way and not just at the start.
  file->mark_unreachable(true);
  EXPECT_EQ(again.next(true).block_index, 2u);
  EXPECT_FALSE(again);

  fx.index({peer_file("empty", 2, {})});
  EXPECT_FALSE(model::blocks_iterator_t(fx.peer_named("empty")));
}

/// Local files of the folder with the given sequences, through the model.
void local_files(fixture_t& fx, std::vector<std::int64_t> sequences) {
  // Files without blocks suffice, since streaming goes by sequence. Sequence 3 gives the name
  // "l3".
  for (auto s : sequences)
    fx.local(peer_file("l" + std::to_string(s), s, {}), {});
}

// The peer's cluster config saying how much of our index it holds: the entry for 'L' carries the
// index id and the highest sequence the peer knows of our files.
void report(fixture_t& fx, std::uint64_t index, std::int64_t max_sequence) {
  proto::ClusterConfig config;
  auto* f = config.add_folders();
  f->set_id("f");
  auto* d = f->add_devices();
  d->set_id(digest('L'));
  d->set_index_id(index);
  d->set_max_sequence(max_sequence);
  auto* p = f->add_devices();
  p->set_id(digest('P'));
  p->set_index_id(fx.info(*fx.peer)->get_index());
  apply_ok(*peer::cluster_update_t::create(*fx.cluster, *fx.peer, config).value(), *fx.cluster);
}

// The result of next() is used unchecked here: as long as the streamer is true, it has to give a
// file.
std::vector<std::int64_t> drain(model::updates_streamer_t& s) {
  std::vector<std::int64_t> out;
  while (s)
    out.push_back(s.next()->get_sequence());
  return out;
}

// With a matching index id, sending starts above the reported maximum, so 10 leaves 11 and 12.
// With another id the reported 10 says nothing about our files and 3 goes out too. The files are
// added as 12, 3, 11, so the order comes from the streamer.
TEST(UpdatesStreamer, SendsWhatThePeerLacksInSequenceOrder) {
  struct case_t {
    const char* name;
    bool same_index;
    std::int64_t remote_max;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"behind on the same index", true, 10, {11, 12}},
      {"another index", false, 10, {3, 11, 12}},
      {"up to date", true, 12, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_t fx;
    local_files(fx, {12, 3, 11});
    auto local_index = fx.info(*fx.cluster->get_device())->get_index();
    report(fx, c.same_index ? local_index : local_index + 1, c.remote_max);
    model::updates_streamer_t streamer(*fx.cluster, fx.peer);
    EXPECT_EQ(drain(streamer), c.expected);
  }
}

TEST(UpdatesStreamer, UpdatesJoinReplaceOrAreIgnored) {
  fixture_t fx;
  local_files(fx, {1, 2});
  model::updates_streamer_t idle;
  idle.on_update(fx.info(*fx.cluster->get_device())->get_file_infos().by_name("l1"));
  EXPECT_FALSE(idle);

  // Not reported by the peer: never streamed.
  model::updates_streamer_t unreported(*fx.cluster, fx.peer);
  EXPECT_FALSE(unreported);
  unreported.on_update(fx.info(*fx.cluster->get_device())->get_file_infos().by_name("l1"));
  EXPECT_FALSE(unreported);

  auto local_index = fx.info(*fx.cluster->get_device())->get_index();
  report(fx, local_index, 2);
  model::updates_streamer_t streamer(*fx.cluster, fx.peer);
  EXPECT_FALSE(streamer);
  auto l1 = fx.info(*fx.cluster->get_device())->get_file_infos().by_name("l1");
  // The peer reported 2 and "l1" has sequence 1, yet the update is queued: on_update() does not
  // hold a file against the reported maximum.
  streamer.on_update(l1);
  ASSERT_TRUE(streamer);
  l1->set_sequence(5);
  streamer.on_update(l1); // same uuid: replaces the queued entry
  auto other = fx.local(peer_file("m", 5, {}), {});
  streamer.on_update(other); // same sequence as a queued file: dropped
  EXPECT_EQ(drain(streamer), (std::vector<std::int64_t>{5}));
}

TEST(UpdatesStreamer, PendingFolderIgnoresUpdatesUntilItsTurn) {
  fixture_t fx;
  local_files(fx, {1, 2});
  // A reported maximum of 0 makes both files due. The update of "l2" must not send it twice, so
  // the result is 1, 2 and not 1, 2, 2.
  report(fx, fx.info(*fx.cluster->get_device())->get_index(), 0);
  model::updates_streamer_t streamer(*fx.cluster, fx.peer);
  // The only folder was queued at once; an update of one of its files joins the queue.
  auto l2 = fx.info(*fx.cluster->get_device())->get_file_infos().by_name("l2");
  streamer.on_update(l2);
  EXPECT_EQ(drain(streamer), (std::vector<std::int64_t>{1, 2}));
}

TEST(UpdatesStreamer, EqualSequencesOfTwoFoldersAreBothSent) {
  fixture_t fx;
  apply_ok(modify::create_folder_t(folder_record("g", "other")), *fx.cluster);
  apply_ok(modify::share_folder_t(digest('P'), "g"), *fx.cluster);
  proto::ClusterConfig config;
  // No maximum sequence is set, which protobuf reads as 0. The streamer still starts out false,
  // because neither folder has a file yet.
  for (auto id : {"f", "g"}) {
    auto* folder = config.add_folders();
    folder->set_id(id);
    auto* d = folder->add_devices();
    d->set_id(digest('L'));
    auto& local = *fx.cluster->get_device();
    d->set_index_id(fx.cluster->get_folders().by_id(id)->get_folder_infos().by_device(local)->get_index());
  }
  apply_ok(*peer::cluster_update_t::create(*fx.cluster, *fx.peer, config).value(), *fx.cluster);
  model::updates_streamer_t streamer(*fx.cluster, fx.peer);
  EXPECT_FALSE(streamer);
  // Sequences count per folder: both folders' first file has sequence 1.
  apply_ok(modify::local_update_t(*fx.cluster, "g", peer_file("in-g", 0, {})), *fx.cluster);
  apply_ok(modify::local_update_t(*fx.cluster, "f", peer_file("in-f", 0, {})), *fx.cluster);
  // The updates arrive as "g", "f" and leave as "f", "g". Within one folder a second file of a
  // queued sequence is dropped; across folders both must survive.
  for (auto folder : {"g", "f"}) {
    auto info = fx.cluster->get_folders().by_id(folder)->get_folder_infos().by_device(*fx.cluster->get_device());
    streamer.on_update(info->get_file_infos().by_name(std::string("in-") + folder));
  }
  std::vector<std::string> names;
  while (streamer)
    names.emplace_back(streamer.next()->get_name());
  EXPECT_EQ(names, (std::vector<std::string>{"in-f", "in-g"}));
}

} // namespace
} // namespace tallowmere::test
