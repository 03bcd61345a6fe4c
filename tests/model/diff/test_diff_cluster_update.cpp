// A peer's cluster config: the lists the diff carries, the removal it comes with, and the
// model after apply.

#include "model/diff/support/diff.h"

#include "model/diff/aggregate.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/peer/cluster_remove.h"
#include "model/diff/peer/cluster_update.h"
#include "model/diff/peer/update_folder.h"
#include "model/remote_folder_info.h"
#include "model/unknown_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>

namespace tallowmere::test {
namespace {

using namespace model::diff;
using keys_t = peer::cluster_update_t::keys_t;

// What a config says about one device of a folder. The id is taken as raw bytes and not checked,
// so a test can also pass one of the wrong length.
proto::Device entry(std::string id, std::uint64_t index, std::int64_t max_sequence) {
  proto::Device d;
  d.set_id(std::move(id));
  d.set_index_id(index);
  d.set_max_sequence(max_sequence);
  return d;
}

proto::Folder offered(std::string_view id, std::vector<proto::Device> devices) {
  proto::Folder f;
  f.set_id(std::string(id));
  f.set_label(std::string("label-") + std::string(id));
  for (auto& d : devices)
    *f.add_devices() = d;
  return f;
}

// Starting point of these tests: "f" is shared by the local device 'L', the peer 'P' and a third
// device 'T', while "lonely" belongs to the local device alone. Fixtures start from the same
// default seed and take the same steps, so two of them are replicas.
struct shared_t {
  model::cluster_ptr_t cluster = make_cluster();
  model::device_ptr_t peer;

  shared_t() {
    apply_ok(modify::update_peer_t(device_record("p"), digest('P')), *cluster);
    apply_ok(modify::update_peer_t(device_record("t"), digest('T')), *cluster);
    apply_ok(modify::create_folder_t(folder_record("f")), *cluster);
    apply_ok(modify::create_folder_t(folder_record("lonely")), *cluster);
    // Sharing is refused unless both the folder and the device exist, so these two steps must come
    // after the ones above.
    apply_ok(modify::share_folder_t(digest('P'), "f"), *cluster);
    apply_ok(modify::share_folder_t(digest('T'), "f"), *cluster);
    peer = cluster->get_devices().by_sha256(digest('P'));
  }
  // Looks the folder info up anew on each call. A reset puts another object in its place, so a
  // pointer kept from before an apply would show the old state.
  model::folder_info_ptr_t info(char device = 'P') const {
    return cluster->get_folders().by_id("f")->get_folder_infos().by_device_id(digest(device));
  }
  // Only builds the diff for a config sent by the peer; the cluster stays unchanged until the
  // caller applies it.
  cluster_diff_ptr_t judge(std::vector<proto::Folder> folders) const {
    proto::ClusterConfig message;
    for (auto& f : folders)
      *message.add_folders() = f;
    return peer::cluster_update_t::create(*cluster, *peer, message).value();
  }
};

/// The update of a result, and its removal when there is one.
std::pair<const peer::cluster_update_t*, const peer::cluster_remove_t*> split(const cluster_diff_ptr_t& diff) {
  // A diff with nothing to remove is the bare update. Otherwise it is an aggregate of exactly two,
  // the update first and the removal second. The returned pointers are borrowed from the diff,
  // which must outlive them.
  if (auto* update = dynamic_cast<const peer::cluster_update_t*>(diff.get()))
    return {update, nullptr};
  // The cast to a reference throws std::bad_cast if the diff is neither of the two shapes.
  auto& all = dynamic_cast<const aggregate_t&>(*diff);
  EXPECT_EQ(all.diffs.size(), 2u);
  return {dynamic_cast<const peer::cluster_update_t*>(all.diffs[0].get()),
          dynamic_cast<const peer::cluster_remove_t*>(all.diffs[1].get())};
}

TEST(DiffClusterUpdate, JudgedLists) {
  // One fixture serves all cases, because they are judged but never applied.
  shared_t fx;
  auto index = fx.info()->get_index();
  auto local_index = fx.info('L')->get_index();
  struct case_t {
    const char* name;
    std::vector<proto::Folder> folders;
    // Expected list sizes. The held max sequence is 0, so announcing 0 under the same index gives
    // no entry, while 4 or 9 gives an updated one. Entries of known devices other than the sender
    // count as remote: 'L' and 'T' make 2. A folder the cluster lacks is recorded only if the
    // sender lists itself in it, hence 1 with 'P' and 0 with 'T' alone.
    std::size_t updated, reset, remote, unknown;
  } cases[] = {
      {"no folders", {}, 0, 0, 0, 0},
      {"same index, lower max sequence", {offered("f", {entry(digest('P'), index, 0)})}, 0, 0, 0, 0},
      {"same index, higher max sequence", {offered("f", {entry(digest('P'), index, 4)})}, 1, 0, 0, 0},
      {"other known devices are remote entries",
       {offered("f", {entry(digest('L'), local_index, 1), entry(digest('T'), 5, 1), entry(digest('P'), index, 0)})},
       0, 0, 2, 0},
      {"malformed and unknown ids are skipped, the rest judged",
       {offered("f", {entry(std::string(31, 'P'), 1, 1), entry(digest('U'), 1, 1), entry(digest('P'), index, 9)})},
       1, 0, 0, 0},
      {"not shared with the peer: only the others count",
       {offered("lonely", {entry(digest('P'), 1, 1), entry(digest('L'), 1, 1)})}, 0, 0, 1, 0},
      {"a folder the cluster lacks", {offered("new", {entry(digest('L'), 1, 1), entry(digest('P'), 3, 4)})}, 0, 0, 0, 1},
      {"a folder the cluster lacks, not offered by the peer", {offered("new", {entry(digest('T'), 3, 4)})}, 0, 0, 0,
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto diff = fx.judge(c.folders);
    auto [update, removal] = split(diff);
    ASSERT_TRUE(update);
    // No case changes an index or drops an earlier offer, so there is nothing to remove and the
    // update comes alone.
    EXPECT_FALSE(removal);
    EXPECT_EQ(update->updated_folders.size(), c.updated);
    EXPECT_EQ(update->reset_folders.size(), c.reset);
    EXPECT_EQ(update->remote_folders.size(), c.remote);
    EXPECT_EQ(update->unknown_folders.size(), c.unknown);
  }
}

// The max sequence stays what is held, and the peer is told that: when a session ends before
// the announced records came, the next one asks for them again.
TEST(DiffClusterUpdate, HigherMaxSequenceMakesThePeerFolderInfoNotActual) {
  shared_t fx;
  // Announces under the index the peer already has, so no step causes a reset.
  auto announce = [&](std::int64_t max) {
    apply_ok(*fx.judge({offered("f", {entry(digest('P'), fx.info()->get_index(), max)})}), *fx.cluster);
  };
  // Reads back what the peer would be told about itself: the config generated for it, folder "f",
  // its own entry. The result is -1 if there is no such entry, which no step expects. It is
  // written as std::int64_t so that both returns deduce the same type.
  auto told = [&] {
    auto config = fx.cluster->generate(*fx.peer);
    for (auto& folder : config.folders())
      for (auto& d : folder.devices())
        if (folder.id() == "f" && d.id() == digest('P'))
          return d.max_sequence();
    return std::int64_t{-1};
  };
  // Delivers a single file record with this sequence, as an index update from the peer.
  auto receive = [&](const char* name, std::int64_t sequence, int hash) {
    proto::IndexUpdate update;
    update.set_folder("f");
    *update.add_files() = peer_file(name, sequence, {hash});
    apply_ok(*peer::update_folder_t::create(*fx.cluster, *fx.peer, update).value(), *fx.cluster);
  };
  // Each step builds on the state left by the one before, so their order matters. The folder info
  // is actual once the held sequence reaches the announced one: with 4 announced, 3 is not enough
  // and 4 is. With 6 announced, the record of 6 is enough even though 5 never came.
  struct step_t {
    const char* what;
    std::function<void()> act;
    std::int64_t held;
    bool actual;
  } steps[] = {
      {"announced up to 4", [&] { announce(4); }, 0, false},
      {"announced again by the next session", [&] { announce(4); }, 0, false},
      {"records up to 3 came", [&] { receive("a", 3, 1); }, 3, false},
      {"the record of 4 came", [&] { receive("b", 4, 2); }, 4, true},
      {"announced up to 4 once more", [&] { announce(4); }, 4, true},
      {"announced up to 6", [&] { announce(6); }, 4, false},
      {"the record of 6 came first", [&] { receive("c", 6, 3); }, 6, true},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(fx.info()->get_max_sequence(), step.held);
    // The peer must be told the held number and not the announced one, or it would take the
    // outstanding records as received.
    EXPECT_EQ(told(), step.held);
    EXPECT_EQ(fx.info()->is_actual(), step.actual);
  }
}

TEST(DiffClusterUpdate, NewIndexResetsTheFolderInfoAndRemovesItsRecords) {
  // File "a" has blocks 1 and 2, file "b" has 2 and 3. When the peer's index is dropped, 1 and 2
  // lose their last user, while 3 is still needed by the third device's file "c".
  shared_t fx;
  proto::Index index;
  index.set_folder("f");
  *index.add_files() = peer_file("a", 1, {1, 2});
  *index.add_files() = peer_file("b", 2, {2, 3});
  apply_ok(*peer::update_folder_t::create(*fx.cluster, *fx.peer, index).value(), *fx.cluster);
  // Block 3 is also in the third device's index, so it stays.
  index.clear_files();
  *index.add_files() = peer_file("c", 1, {3});
  auto third = fx.cluster->get_devices().by_sha256(digest('T'));
  apply_ok(*peer::update_folder_t::create(*fx.cluster, *third, index).value(), *fx.cluster);

  auto old = fx.info();
  // The key is copied because it is compared after the folder info has been replaced and the
  // pointer to it given up.
  std::string old_key(old->get_key());
  // The file keys are collected before the diff is applied, while the old index still holds its
  // files.
  keys_t files;
  for (auto& file : old->get_file_infos())
    files.insert(file->get_key());
  // Any index other than the stored one means a reset; adding 1 guarantees the difference.
  auto diff = fx.judge({offered("f", {entry(digest('P'), old->get_index() + 1, 7)})});
  auto [update, removal] = split(diff);
  ASSERT_TRUE(update && removal);
  EXPECT_EQ(update->reset_folders.size(), 1u);
  EXPECT_EQ(removal->removed_folder_infos, keys_t{old_key});
  EXPECT_EQ(removal->removed_files, files);
  EXPECT_EQ(removal->removed_blocks, (keys_t{hash_of(1), hash_of(2)}));
  // The update carries the block keys as well as the removal, and the two sets must agree.
  EXPECT_EQ(update->removed_blocks, (keys_t{hash_of(1), hash_of(2)}));
  EXPECT_TRUE(removal->removed_unknown_folders.empty());
  // Gives up the test's own reference before the apply, so that the replaced folder info and its
  // files are not kept alive by it.
  old.reset();

  apply_ok(*diff, *fx.cluster);
  auto fresh = fx.info();
  // A reset does not reuse the old record: the new folder info is stored under a new key.
  EXPECT_NE(std::string(fresh->get_key()), old_key);
  EXPECT_EQ(fresh->get_index(), update->reset_folders[0].second.index_id());
  // Nothing of the new index is held: the peer is told so and sends it from the start.
  EXPECT_EQ(fresh->get_max_sequence(), 0);
  // 7 was announced and 0 is held.
  EXPECT_FALSE(fresh->is_actual());
  EXPECT_TRUE(fresh->get_file_infos().empty());
  EXPECT_FALSE(fx.cluster->get_blocks().by_hash(hash_of(1)));
  EXPECT_FALSE(fx.cluster->get_blocks().by_hash(hash_of(2)));
  EXPECT_TRUE(fx.cluster->get_blocks().by_hash(hash_of(3)));

  // A block that only the peer's files in two folders use goes when both indexes are reset.
  apply_ok(modify::share_folder_t(digest('P'), "lonely"), *fx.cluster);
  // A lambda for the same reason as info: the reset replaces the folder info, so it is looked up
  // when needed.
  auto lonely = [&] { return fx.cluster->get_folders().by_id("lonely")->get_folder_infos().by_device(*fx.peer); };
  // Puts a file with block 4 into both folders of the peer. Judged one folder at a time, the block
  // would still be in use by the other one. Only counting the uses over all resets of the config
  // shows that it can go.
  for (auto folder : {"f", "lonely"}) {
    index.set_folder(folder);
    index.clear_files();
    *index.add_files() = peer_file("x", 1, {4});
    apply_ok(*peer::update_folder_t::create(*fx.cluster, *fx.peer, index).value(), *fx.cluster);
  }
  auto both = fx.judge({offered("f", {entry(digest('P'), fx.info()->get_index() + 1, 1)}),
                        offered("lonely", {entry(digest('P'), lonely()->get_index() + 1, 1)})});
  ASSERT_TRUE(split(both).second);
  // Block 4 is listed once although two removed files use it, since the keys form a set.
  EXPECT_EQ(split(both).second->removed_blocks, keys_t{hash_of(4)});
  fresh.reset(); // would keep the replaced folder info's files
  apply_ok(*both, *fx.cluster);
  EXPECT_FALSE(fx.cluster->get_blocks().by_hash(hash_of(4)));
  EXPECT_EQ(fx.cluster->get_blocks().size(), 1u); // the third device's block 3
}

TEST(DiffClusterUpdate, UnknownFoldersAreAddedKeptOrReplaced) {
  shared_t fx;
  apply_ok(*fx.judge({offered("new", {entry(digest('P'), 3, 4)})}), *fx.cluster);
  // A reference to the live list, so the checks after each later apply see the current records.
  auto& unknown = fx.cluster->get_unknown_folders();
  ASSERT_FALSE(unknown.empty());
  // Holding the record keeps its key readable after it has been removed from the list, which the
  // comparison with its successor needs.
  auto first = unknown.front();
  EXPECT_EQ(first->get_id(), "new");
  EXPECT_EQ(first->get_index(), 3u);
  EXPECT_EQ(first->get_max_sequence(), 4);
  EXPECT_EQ(first->get_data().label, "label-new");

  // Offered again alike: nothing.
  auto same = fx.judge({offered("new", {entry(digest('P'), 3, 4)})});
  EXPECT_TRUE(split(same).first->unknown_folders.empty());
  EXPECT_FALSE(split(same).second);

  // With a new index: the old record goes, a new one comes in front.
  auto changed = fx.judge({offered("new", {entry(digest('P'), 5, 1)})});
  // The index goes from 3 to 5. A changed offer is not edited in place but removed and stored
  // anew, so a removal comes with the update.
  auto [update, removal] = split(changed);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->removed_unknown_folders, keys_t{std::string(first->get_key())});
  apply_ok(*changed, *fx.cluster);
  // The old record must really be gone; if only the addition had worked, there would be two.
  ASSERT_EQ(std::distance(unknown.begin(), unknown.end()), 1);
  EXPECT_EQ(unknown.front()->get_index(), 5u);
  // Same folder and same device, yet another key: the replacement is a record of its own.
  EXPECT_NE(unknown.front()->get_key(), first->get_key());

  // Listed three times in one config: one record, of the last listing; again alike: nothing.
  auto records_of = [&](std::string_view id) {
    std::vector<model::unknown_folder_ptr_t> found;
    for (auto& u : unknown)
      if (u->get_id() == id)
        found.push_back(u);
    return found;
  };
  auto thrice = [&] {
    // The listings differ in index and max sequence, so the surviving record shows which one was
    // used: 3 and 3, from the last.
    return fx.judge({offered("dup", {entry(digest('P'), 1, 1)}), offered("dup", {entry(digest('P'), 2, 2)}),
                     offered("dup", {entry(digest('P'), 3, 3)})});
  };
  for (int round = 0; round < 3; ++round) {
    auto diff = thrice();
    // Only the first round adds a record. In later rounds the stored record equals the last
    // listing, so nothing is added. If it were compared with the first listing, index 1 against
    // the stored 3, each round would replace it.
    EXPECT_EQ(split(diff).first->unknown_folders.size(), round ? 0u : 1u) << round;
    apply_ok(*diff, *fx.cluster);
    auto dup = records_of("dup");
    ASSERT_EQ(dup.size(), 1u) << round;
    EXPECT_EQ(dup[0]->get_index(), 3u);
    EXPECT_EQ(dup[0]->get_max_sequence(), 3);
  }

  // Records stored twice before: the next listing leaves one.
  db::UnknownFolder stored;
  stored.mutable_folder()->set_id("old");
  stored.mutable_folder_info()->set_index_id(4);
  // Put into the list directly, since applying configs would not leave two records for the same
  // folder and device. Each gets its own uuid and so its own key.
  for (int i = 0; i < 2; ++i)
    unknown.push_front(model::unknown_folder_t::create(fx.cluster->next_uuid(), stored, fx.peer->device_id()).value());
  auto heal = fx.judge({offered("old", {entry(digest('P'), 4, 0)})});
  ASSERT_TRUE(split(heal).second);
  // Both old records, and "dup", which this config no longer offers.
  EXPECT_EQ(split(heal).second->removed_unknown_folders.size(), 3u);
  apply_ok(*heal, *fx.cluster);
  // Both stored records were removed although their index equals the offered one, so the record
  // found here was written by this apply.
  ASSERT_EQ(records_of("old").size(), 1u);
  EXPECT_EQ(records_of("old")[0]->get_index(), 4u);
  EXPECT_TRUE(records_of("dup").empty());
}

/// The ids of a device's unknown folders, sorted.
std::vector<std::string> unknown_ids(const model::cluster_t& cluster, char device) {
  // Sorting makes the result independent of the list order, in which newer records stand in front.
  std::vector<std::string> ids;
  for (auto& u : cluster.get_unknown_folders())
    if (u->device_id().get_sha256() == digest(device))
      ids.push_back(u->get_id());
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(DiffClusterUpdate, OnlyTheLatestConfigsOffersStay) {
  shared_t fx;
  auto third = fx.cluster->get_devices().by_sha256(digest('T'));
  // The third device makes its offer first. It must survive all of the peer's rounds, even the one
  // with no offers at all.
  proto::ClusterConfig from_third;
  *from_third.add_folders() = offered("t-offer", {entry(digest('T'), 1, 1)});
  apply_ok(*peer::cluster_update_t::create(*fx.cluster, *third, from_third).value(), *fx.cluster);

  struct round_t {
    std::vector<std::string> offers;
    std::vector<std::string> kept;
    std::size_t removed;
  };
  // The rounds run on one cluster, each starting from what the previous one left. After "a" and
  // "b", a config with "b" and "c" removes one record, "a". The empty config then removes the two
  // that remain, and "d" finds nothing to remove.
  const round_t rounds[] = {
      {{"a", "b"}, {"a", "b"}, 0},
      {{"b", "c"}, {"b", "c"}, 1}, // b offered alike: its record stays as it was
      {{}, {}, 2},
      {{"d"}, {"d"}, 0},
  };
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    SCOPED_TRACE(i);
    auto& r = rounds[i];
    std::vector<proto::Folder> folders;
    for (auto& id : r.offers)
      folders.push_back(offered(id, {entry(digest('P'), 7, 1)}));
    auto diff = fx.judge(folders);
    auto [update, removal] = split(diff);
    EXPECT_EQ(update->removed_unknown_folders.size(), r.removed);
    // With nothing to remove there is no removal diff at all, so its absence counts as 0. When
    // there is one, it must agree with the list in the update.
    EXPECT_EQ(removal ? removal->removed_unknown_folders.size() : 0u, r.removed);
    apply_ok(*diff, *fx.cluster);
    EXPECT_EQ(unknown_ids(*fx.cluster, 'P'), r.kept);
    // Another peer's offers are its own.
    EXPECT_EQ(unknown_ids(*fx.cluster, 'T'), std::vector<std::string>{"t-offer"});
  }
}

// The ids contain the round, for example "r0-5" and "r1-5", so no offer is repeated. From the
// second round on, each config adds per_round records and removes all those of the round before,
// and the list never grows beyond one round.
TEST(DiffClusterUpdate, ManyOffersOverSeveralConfigsLeaveOnlyTheLast) {
#if defined(TALLOWMERE_SANITIZED)
  constexpr int per_round = 300;
#else
  constexpr int per_round = 7000;
#endif
  shared_t fx;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    proto::ClusterConfig message;
    for (int i = 0; i < per_round; ++i)
      *message.add_folders() = offered(fmt::format("r{}-{}", round, i), {entry(digest('P'), 1, 1)});
    auto diff = peer::cluster_update_t::create(*fx.cluster, *fx.peer, message).value();
    auto [update, removal] = split(diff);
    EXPECT_EQ(update->unknown_folders.size(), static_cast<std::size_t>(per_round));
    // The first round starts with an empty list and has nothing to remove.
    EXPECT_EQ(update->removed_unknown_folders.size(), round ? static_cast<std::size_t>(per_round) : 0u);
    apply_ok(*diff, *fx.cluster);
    auto& unknown = fx.cluster->get_unknown_folders();
    EXPECT_EQ(std::distance(unknown.begin(), unknown.end()), per_round);
  }
}

// The peer can report on several devices, but only its view of the local device's index is kept as
// a remote folder info. The entry for 'T' is carried in the diff and leaves nothing in the model.
TEST(DiffClusterUpdate, ThreeDevicesPinTheRemoteFolderInfo) {
  shared_t fx;
  auto local_index = fx.info('L')->get_index();
  // The peer reports its view of our index and of the third device's, twice for the folder.
  auto diff = fx.judge({offered("f", {entry(digest('T'), 77, 9), entry(digest('L'), local_index + 1, 2),
                                      entry(digest('L'), local_index, 5), entry(digest('P'), fx.info()->get_index(), 0)})});
  // Both listings of 'L' and the one of 'T' are carried; the peer's own entry is not a remote one.
  // Repeated listings are settled only when the diff is applied.
  EXPECT_EQ(split(diff).first->remote_folders.size(), 3u);
  apply_ok(*diff, *fx.cluster);
  auto& remotes = fx.peer->get_remote_folder_infos();
  ASSERT_EQ(remotes.size(), 1u);
  auto remote = remotes.by_folder_id("f");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->get_device(), fx.cluster->get_device().get());
  // Of the two listings for the local device the later one stays: the correct index with max
  // sequence 5, not the index one higher with 2.
  EXPECT_EQ(remote->get_index_id(), local_index);
  EXPECT_EQ(remote->get_max_sequence(), 5);
  EXPECT_FALSE(remote->needs_update()); // local max sequence is 0

  // A new config replaces what the previous one said.
  apply_ok(*fx.judge({}), *fx.cluster);
  // The list belongs to the latest config, so one without folders empties it. The reference taken
  // above shows the change.
  EXPECT_TRUE(remotes.empty());
  // The third device's own remote folder infos are not the peer's business.
  EXPECT_TRUE(fx.cluster->get_devices().by_sha256(digest('T'))->get_remote_folder_infos().empty());
}

TEST(DiffClusterUpdate, TwoReplicasApplyTheSameConfigAlike) {
  shared_t a;
  shared_t b;
  // The diff is judged against the first replica only. It can be applied to the second because
  // equal seeds and equal steps gave both the same keys. It covers a reset of "f", whose index
  // becomes 99, and a new unknown folder "x".
  auto diff = a.judge({offered("f", {entry(digest('P'), 99, 3)}), offered("x", {entry(digest('P'), 1, 2)})});
  apply_ok(*diff, *a.cluster);
  apply_ok(*diff, *b.cluster);
  EXPECT_EQ(snapshot(*a.cluster), snapshot(*b.cluster));
}

// The peer's session hands its config over: the diff takes the listings it keeps instead of
// copying them, and must come out the same.
TEST(DiffClusterUpdate, TakenConfigGivesTheSameDiff) {
  shared_t a;
  shared_t b;
  // Both replicas get the same file, so the two diffs are judged from equal states.
  for (auto* fx : {&a, &b}) { // a peer index with a block, so that the reset removes records
    proto::Index index;
    index.set_folder("f");
    *index.add_files() = peer_file("x", 1, {1});
    apply_ok(*peer::update_folder_t::create(*fx->cluster, *fx->peer, std::move(index)).value(), *fx->cluster);
  }
  // One config that reaches several lists. In "f", 'L' and 'T' are remote entries and index 77
  // resets the peer. In "lonely", 'L' is a third remote entry. "new" is listed twice, and only the
  // second listing counts.
  proto::ClusterConfig message;
  for (auto& f : {offered("f", {entry(digest('L'), a.info('L')->get_index(), 2), entry(digest('T'), 5, 1),
                                entry(digest('P'), 77, 3)}),
                  offered("lonely", {entry(digest('L'), 1, 1)}), offered("new", {entry(digest('P'), 3, 4)}),
                  offered("new", {entry(digest('T'), 1, 1), entry(digest('P'), 4, 5)})})
    *message.add_folders() = f;
  // The copying call must come first, because the next line moves the message away and leaves it
  // in an unspecified state.
  auto copied = peer::cluster_update_t::create(*a.cluster, *a.peer, message);
  auto taken = peer::cluster_update_t::create(*b.cluster, *b.peer, std::move(message));
  ASSERT_TRUE(copied && taken);
  auto [c, c_removal] = split(copied.value());
  auto [t, t_removal] = split(taken.value());
  // A removal must be present in both, since the reset drops the peer's file and its block.
  ASSERT_TRUE(c && t && c_removal && t_removal);
  // Turns each entry into its folder id and serialized device, so whole lists can be compared,
  // order included.
  auto text = [](const peer::cluster_update_t::entries_t& entries) {
    std::vector<std::string> out;
    for (auto& [folder, device] : entries)
      out.push_back(folder + ":" + device.SerializeAsString());
    return out;
  };
  EXPECT_EQ(text(t->reset_folders), text(c->reset_folders));
  EXPECT_EQ(text(t->updated_folders), text(c->updated_folders));
  EXPECT_EQ(text(t->remote_folders), text(c->remote_folders));
  EXPECT_EQ(t->reset_folders.size(), 1u);
  EXPECT_EQ(t->remote_folders.size(), 3u);
  ASSERT_EQ(t->unknown_folders.size(), 1u);
  ASSERT_EQ(c->unknown_folders.size(), 1u);
  EXPECT_EQ(t->unknown_folders[0].SerializeAsString(), c->unknown_folders[0].SerializeAsString());
  // A listing moved away too early would have lost devices here; both 'T' and 'P' must still be in
  // it.
  EXPECT_EQ(t->unknown_folders[0].devices_size(), 2); // the last listing, whole
  EXPECT_EQ(t->removed_blocks, c->removed_blocks);
  EXPECT_EQ(t_removal->removed_files, c_removal->removed_files);
  EXPECT_EQ(t_removal->removed_blocks, c_removal->removed_blocks);
  apply_ok(*copied.value(), *a.cluster);
  apply_ok(*taken.value(), *b.cluster);
  // Equal diffs must also have equal effects: each replica applies its own diff and both end with
  // the same stored records.
  EXPECT_EQ(snapshot(*a.cluster), snapshot(*b.cluster));
}

} // namespace
} // namespace tallowmere::test
