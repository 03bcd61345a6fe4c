// Folder and device administration and peer state: outcomes, and identical keys on replicas.

#include "model/diff/support/diff.h"

#include "model/diff/modify/create_folder.h"
#include "model/diff/peer/cluster_remove.h"
#include "model/diff/peer/peer_state.h"
#include "model/error.h"

#include <gtest/gtest.h>

#include <random>

namespace tallowmere::test {
namespace {

using namespace model::diff;
using model::error_code_t;

// Puts a peer's offer straight into the cluster's unknown folder list, with no diff involved. Each
// call draws one uuid, so replicas that are to be compared need the same offers in the same order.
void offer(model::cluster_t& cluster, char device, std::string_view folder_id, std::uint64_t index,
           std::int64_t max_sequence) {
  db::UnknownFolder record;
  record.mutable_folder()->set_id(std::string(folder_id));
  record.mutable_folder_info()->set_index_id(index);
  record.mutable_folder_info()->set_max_sequence(max_sequence);
  // The dereference holds because digest gives exactly 32 bytes.
  auto id = *model::device_id_t::from_sha256(digest(device));
  cluster.get_unknown_folders().push_front(model::unknown_folder_t::create(cluster.next_uuid(), record, id).value());
}

// The count is made by walking the whole list from begin to end.
std::size_t offers(const model::cluster_t& cluster) {
  return static_cast<std::size_t>(std::distance(cluster.get_unknown_folders().begin(), cluster.get_unknown_folders().end()));
}

TEST(DiffAdmin, CreateFolderMakesOneActualLocalFolderInfoAndRefusesItsIdTwice) {
  auto cluster = make_cluster();
  apply_ok(modify::create_folder_t(folder_record("f", "same")), *cluster);
  // Another id with the same label and path is accepted; only the id counts.
  apply_ok(modify::create_folder_t(folder_record("g", "same")), *cluster);
  auto folder = cluster->get_folders().by_id("f");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->get_cluster(), cluster.get());
  // Nothing has been shared yet, so the one folder info comes from the creation itself and belongs
  // to the local device.
  ASSERT_EQ(folder->get_folder_infos().size(), 1u);
  auto info = folder->get_folder_infos().by_device(*cluster->get_device());
  ASSERT_TRUE(info);
  EXPECT_NE(info->get_index(), 0u);
  EXPECT_EQ(info->get_max_sequence(), 0);
  // Nothing is held and nothing more is announced, so a max sequence of 0 still counts as actual.
  EXPECT_TRUE(info->is_actual());

  auto r = modify::create_folder_t(folder_record("f", "other")).apply(*cluster);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), model::make_error_code(error_code_t::folder_already_exists));
  // The two folders are "f" and "g": the refused diff added no third one, and the next line shows
  // that "f" got no second folder info either.
  EXPECT_EQ(cluster->get_folders().size(), 2u);
  EXPECT_EQ(cluster->get_folders().by_id("f")->get_folder_infos().size(), 1u);
}

// The cases also fix the order of the checks. The first one has both ids wrong and must report the
// folder, so the folder is looked up before the device. The last one needs no earlier share,
// because creating "f" already gave the local device 'L' its folder info.
TEST(DiffAdmin, ShareFolderOutcomes) {
  struct case_t {
    const char* name;
    const char* folder;
    char device;
    error_code_t expected;
  } cases[] = {
      {"unknown folder and device", "nope", 'X', error_code_t::folder_does_not_exist},
      {"unknown device", "f", 'X', error_code_t::device_does_not_exist},
      {"already shared", "f", 'L', error_code_t::folder_is_already_shared},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cluster = make_cluster();
    apply_ok(modify::create_folder_t(folder_record("f")), *cluster);
    auto before = snapshot(*cluster);
    // The twin has the same seed and the same history, so both uuid sequences stand at the same
    // point. If the refused share had drawn a uuid, the two next_uuid calls below would differ.
    auto twin = make_cluster();
    apply_ok(modify::create_folder_t(folder_record("f")), *twin);
    auto r = modify::share_folder_t(digest(c.device), c.folder).apply(*cluster);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), model::make_error_code(c.expected));
    // Nothing drawn: the next uuid is the one the twin draws next.
    EXPECT_EQ(cluster->next_uuid(), twin->next_uuid());
    auto after = snapshot(*cluster);
    // Overwriting the last line with the earlier one leaves it out of the comparison. Every line
    // before it must still match, and a changed number of lines fails too.
    after.back() = before.back();
    EXPECT_EQ(after, before);
  }
}

// Two of the three offers agree with the share in only one respect, folder or device. Taking the
// index from either of them would show as 0x99 or 0x98 instead of 0x1234.
TEST(DiffAdmin, ShareFolderTakesOverTheMatchingOfferOnly) {
  auto cluster = make_cluster();
  apply_ok(modify::update_peer_t(device_record("p"), digest('P')), *cluster);
  apply_ok(modify::update_peer_t(device_record("q"), digest('Q')), *cluster);
  apply_ok(modify::create_folder_t(folder_record("f")), *cluster);
  apply_ok(modify::create_folder_t(folder_record("g")), *cluster);
  offer(*cluster, 'Q', "f", 0x99, 3); // same folder, another device
  offer(*cluster, 'P', "g", 0x98, 4); // same device, another folder
  offer(*cluster, 'P', "f", 0x1234, 17);
  apply_ok(modify::share_folder_t(digest('P'), "f"), *cluster);
  auto peer = cluster->get_devices().by_sha256(digest('P'));
  auto info = cluster->get_folders().by_id("f")->get_folder_infos().by_device(*peer);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get_index(), 0x1234u);
  // Held: nothing yet; announced: the offer's.
  EXPECT_EQ(info->get_max_sequence(), 0);
  EXPECT_EQ(info->get_expected_sequence(), 17);
  // 17 is announced and 0 is held, so records are still to come.
  EXPECT_FALSE(info->is_actual());
  // Three offers were made and only the matching one was used up.
  EXPECT_EQ(offers(*cluster), 2u);

  // An offer with index 0 gives its max sequence but stays.
  offer(*cluster, 'Q', "g", 0, 5);
  apply_ok(modify::share_folder_t(digest('Q'), "g"), *cluster);
  auto q = cluster->get_devices().by_sha256(digest('Q'));
  auto q_info = cluster->get_folders().by_id("g")->get_folder_infos().by_device(*q);
  EXPECT_EQ(q_info->get_index(), 0u);
  EXPECT_EQ(q_info->get_max_sequence(), 0);
  EXPECT_EQ(q_info->get_expected_sequence(), 5);
  // The two offers left from before and the new one: sharing removed none of them.
  EXPECT_EQ(offers(*cluster), 3u);
}

TEST(DiffAdmin, UpdatePeerAddsOrUpdatesInPlace) {
  auto cluster = make_cluster();
  apply_ok(modify::update_peer_t(device_record("first", {"tcp://1.2.3.4:1"}), digest('P')), *cluster);
  auto device = cluster->get_devices().by_sha256(digest('P'));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->get_name(), "first");
  // The key is one prefix byte followed by the 32 digest bytes, so it depends on the device id
  // alone and draws no uuid.
  EXPECT_EQ(device->get_key(), static_cast<char>(0x10) + digest('P'));
  auto count = cluster->get_devices().size();
  apply_ok(modify::update_peer_t(device_record("second"), digest('P')), *cluster);
  // This compares pointers: the second diff changes the existing object, and whoever holds the
  // device sees the new name.
  EXPECT_EQ(cluster->get_devices().by_sha256(digest('P')), device);
  EXPECT_EQ(device->get_name(), "second");
  EXPECT_EQ(cluster->get_devices().size(), count);

  // One byte too few and one too many around the required 32. Both must be refused before a device
  // is added, which the count after the loop confirms.
  for (std::size_t size : {31u, 33u}) {
    auto r = modify::update_peer_t(device_record("bad"), std::string(size, 'Z')).apply(*cluster);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), model::make_error_code(error_code_t::malformed_device_id));
  }
  EXPECT_EQ(cluster->get_devices().size(), count);
}

TEST(DiffAdmin, PeerStateChangesOnlyKnownDevices) {
  auto cluster = make_cluster();
  apply_ok(modify::update_peer_t(device_record("p"), digest('P')), *cluster);
  // Whether the device is known can be read before the diff is applied, since the constructor is
  // given the cluster. Applying the diff for a stranger succeeds and adds no device.
  peer::peer_state_t stranger(*cluster, digest('S'), {}, model::device_state_t::online);
  EXPECT_FALSE(stranger.known);
  auto before = snapshot(*cluster);
  apply_ok(stranger, *cluster);
  EXPECT_EQ(snapshot(*cluster), before);

  peer::peer_state_t online(*cluster, digest('P'), {}, model::device_state_t::online, "cert", {}, "client");
  EXPECT_TRUE(online.known);
  apply_ok(online, *cluster);
  auto device = cluster->get_devices().by_sha256(digest('P'));
  EXPECT_EQ(device->get_state(), model::device_state_t::online);
  apply_ok(peer::peer_state_t(*cluster, digest('P'), {}, model::device_state_t::offline), *cluster);
  EXPECT_EQ(device->get_state(), model::device_state_t::offline);

  before = snapshot(*cluster);
  // None of these keys is stored. Removing them is a success without effect, not an error. The
  // letters x and y are not hex digits, so each escape before them ends after two digits.
  apply_ok(peer::cluster_remove_t(digest('P'), {"\x12x"}, {"\x13y"}, {static_cast<char>(0x17) + digest('B')}, {}),
           *cluster);
  EXPECT_EQ(snapshot(*cluster), before);
}

// All diffs are built first and the same objects are applied to both clusters, so a difference can
// only come from the apply. Twenty folder ids and eight devices, 'A' to 'H', make repeats and
// missing targets frequent in 200 steps.
TEST(DiffAdmin, RandomAdministrationGivesTwoReplicasTheSameKeys) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    // The output of std::mt19937 is fixed by the standard for a given seed, so a failing seed can
    // be run again with the same picks.
    std::mt19937 pick(seed);
    std::vector<cluster_diff_ptr_t> diffs;
    for (int i = 0; i < 200; ++i) {
      auto folder = "f" + std::to_string(pick() % 20);
      auto device = digest(static_cast<char>('A' + pick() % 8));
      switch (pick() % 3) {
      case 0:
        diffs.emplace_back(new modify::create_folder_t(folder_record(folder)));
        break;
      case 1:
        diffs.emplace_back(new modify::share_folder_t(device, folder));
        break;
      default:
        diffs.emplace_back(new modify::update_peer_t(device_record("d" + std::to_string(i)), device));
      }
    }
    auto first = make_cluster(seed);
    auto second = make_cluster(seed);
    std::size_t failures = 0;
    for (auto& diff : diffs) {
      auto a = diff->apply(*first);
      auto b = diff->apply(*second);
      // A refusal is allowed here, but both replicas must refuse the same step. That is why
      // counting the failures of the first is enough.
      ASSERT_EQ(static_cast<bool>(a), static_cast<bool>(b));
      failures += a ? 0 : 1;
    }
    EXPECT_GT(failures, 0u); // the sequence exercised refusals too
    // Guards against a run in which nearly everything was refused and two almost empty clusters
    // compared equal.
    EXPECT_GT(first->get_folders().size(), 5u);
    EXPECT_EQ(snapshot(*first), snapshot(*second));
  }
}

} // namespace
} // namespace tallowmere::test
