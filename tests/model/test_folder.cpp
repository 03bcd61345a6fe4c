/*
 * Checks folders, the folder info kept for each sharing device, and the messages made from them.
 * Every folder info has an index id and a highest sequence, and counts as actual when the file
 * with that sequence has arrived. Peers report what they hold of this device's index, and that
 * report decides whether they get an initial index or an update. The remaining tests cover the
 * cluster config sent to a peer and the lookups by device, id and key.
 */
#include "model/error.h"
#include "model/remote_folder_info.h"
#include "support/model.h"

#include <gtest/gtest.h>

using namespace tallowmere;

namespace {

// Gives each setting a value of its own, so one that is lost in storage shows in the byte
// comparison. The path holds a non-ASCII letter to check that it survives as well.
db::Folder full_record() {
  db::Folder record;
  record.set_id("abcd-1234");
  record.set_label("photos");
  record.set_read_only(true);
  record.set_ignore_permissions(true);
  record.set_ignore_delete(true);
  record.set_disable_temp_indexes(true);
  record.set_paused(true);
  record.set_watched(true);
  record.set_path("/home/me/Photos ü");
  record.set_folder_type(db::receive);
  record.set_pull_order(db::newest);
  record.set_rescan_interval(3600);
  return record;
}

// Builds a device entry as it stands in a cluster config: the digest says whose index is
// described, and the other two values say how much of it the sender holds.
proto::Device entry_of(const model::device_t& device, std::uint64_t index, std::int64_t max_sequence) {
  proto::Device entry;
  entry.set_id(std::string(device.get_sha256()));
  entry.set_index_id(index);
  entry.set_max_sequence(max_sequence);
  return entry;
}

// The declaration order matters here, since each member is built from those above it.
struct Folder : ::testing::Test {
  model::cluster_ptr_t cluster = test::make_cluster();
  model::folder_ptr_t folder = test::add_folder(*cluster, "f1", "docs");
  model::folder_info_ptr_t local = folder->is_shared_with(*cluster->get_device());
  model::device_ptr_t peer = test::make_device('p', "peer");
  model::folder_info_ptr_t peer_info = test::share(*cluster, *folder, peer);

  model::file_info_ptr_t file(std::string_view name, std::int64_t sequence) {
    auto info = test::make_proto_file(name, 0, 0, 0);
    info.set_sequence(sequence);
    return model::file_info_t::create(cluster->next_uuid(), info, local.get()).value();
  }
  // Plays the part of the peer telling how far it has followed this device's index, which is why
  // the entry describes the cluster's own device but goes into the peer's map.
  void report(std::uint64_t index, std::int64_t max_sequence) {
    peer->get_remote_folder_infos().put(
        model::remote_folder_info_t::create(entry_of(*cluster->get_device(), index, max_sequence),
                                            cluster->get_device().get(), folder.get())
            .value());
  }
};

} // namespace

TEST(FolderRecord, RoundTripsEverySetting) {
  auto uuid = model::make_uuid(std::string(16, '\x07'));
  auto folder = model::folder_t::create(uuid, full_record()).value();
  // A folder key is the prefix 0x11 and the 16 bytes of the uuid, shorter than the 33 bytes of a
  // device key.
  EXPECT_EQ(folder->get_key(), "\x11" + std::string(16, '\x07'));
  db::Folder stored;
  ASSERT_TRUE(stored.ParseFromString(folder->serialize()));
  EXPECT_EQ(stored.SerializeAsString(), full_record().SerializeAsString());
  auto back = model::folder_t::create_from_db(folder->get_key(), stored).value();
  EXPECT_EQ(back->serialize(), folder->serialize());
  EXPECT_EQ(back->get_path(), boost::filesystem::path("/home/me/Photos ü"));
  EXPECT_EQ(back->get_data().pull_order, db::newest);
}

TEST_F(Folder, FolderInfoSequenceRules) {
  struct case_t {
    std::string_view name;
    std::int64_t stored_max;
    std::int64_t sequence;
    bool update;
    std::int64_t max_after;
    bool actual_after;
  };
  // A folder info becomes actual when a file with exactly the highest sequence is added. With 5
  // stored, file 3 changes nothing, and file 7 raises the maximum to 7 only if the update flag is
  // set. Without the flag the maximum stays 5 and the info keeps waiting for its file.
  const case_t cases[] = {
      {"zero is actual", 0, 0, false, 0, true},
      {"matching file without update", 5, 5, false, 5, true},
      {"matching file with update", 5, 5, true, 5, true},
      {"lower file", 5, 3, true, 5, false},
      {"higher with update", 5, 7, true, 7, true},
      {"higher without update", 5, 7, false, 5, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::FolderInfo record;
    record.set_max_sequence(c.stored_max);
    // A new folder info for each row keeps an earlier file from making the next row actual.
    auto info = model::folder_info_t::create(cluster->next_uuid(), record, peer.get(), folder.get()).value();
    EXPECT_EQ(info->is_actual(), c.stored_max == 0);
    info->add(file("x", c.sequence), c.update);
    EXPECT_EQ(info->get_max_sequence(), c.max_after);
    EXPECT_EQ(info->is_actual(), c.actual_after);
  }
}

TEST_F(Folder, RaisedMaxSequenceWaitsForItsFile) {
  local->add(file("a", 9), true);
  ASSERT_TRUE(local->is_actual());
  // Setting the maximum clears the actual state even when the value stays at 9. Only another file
  // with that sequence restores it, and no update flag is needed because the maximum already
  // matches.
  local->set_max_sequence(9);
  EXPECT_FALSE(local->is_actual());
  local->add(file("b", 9), false);
  EXPECT_TRUE(local->is_actual());
  db::FolderInfo stored;
  ASSERT_TRUE(stored.ParseFromString(local->serialize()));
  EXPECT_EQ(stored.max_sequence(), 9);
  EXPECT_EQ(stored.index_id(), local->get_index());
}

TEST_F(Folder, InitialIndexAndNeedsUpdate) {
  // Brings the local maximum to 4, the level that the reported values in the table are measured
  // against.
  local->add(file("a", 4), true);
  struct case_t {
    std::string_view name;
    bool reported;
    bool same_index;
    std::int64_t remote_max;
    bool index;
    bool needs_update;
  };
  // An initial index is due when the peer reports another index id or holds nothing. A peer at 2
  // of 4 has a usable start, so it needs an update but no new index. At 4 or above nothing is due,
  // and a peer that has reported nothing gets no index either.
  const case_t cases[] = {
      {"not reported", false, true, 0, false, false},
      {"other index", true, false, 4, true, true},
      {"same index, nothing held", true, true, 0, true, true},
      {"same index, behind", true, true, 2, false, true},
      {"same index, level", true, true, 4, false, false},
      {"same index, ahead", true, true, 9, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the report from the row before would remain and the "not reported" state could
    // not occur again.
    peer->get_remote_folder_infos().clear();
    if (c.reported)
      report(c.same_index ? local->get_index() : local->get_index() + 1, c.remote_max);
    auto index = peer_info->make_initial_index();
    ASSERT_EQ(index.has_value(), c.index);
    if (index) {
      EXPECT_EQ(index->folder(), "f1");
      // The initial index only names the folder. The files themselves are not part of it.
      EXPECT_EQ(index->files_size(), 0);
    }
    if (auto remote = peer->get_remote_folder_infos().by_folder(*folder)) {
      EXPECT_EQ(remote->needs_update(), c.needs_update);
    }
  }
}

TEST_F(Folder, ClusterConfigListsEverySharingDeviceOnce) {
  auto third = test::make_device('t', "third");
  auto third_info = test::share(*cluster, *folder, third);
  local->set_max_sequence(11);
  peer_info->set_max_sequence(22);
  // This folder is not shared with the peer, so it must not appear in the config generated for
  // that peer.
  auto lonely = test::add_folder(*cluster, "f2", "lonely");

  auto config = cluster->generate(*peer);
  ASSERT_EQ(config.folders_size(), 1);
  auto& entry = config.folders(0);
  EXPECT_EQ(entry.id(), "f1");
  EXPECT_EQ(entry.label(), "docs");
  ASSERT_EQ(entry.devices_size(), 3);
  // Entries are looked up by digest, so the test does not depend on their order in the message.
  std::map<std::string, const proto::Device*> by_id;
  for (auto& d : entry.devices()) {
    EXPECT_EQ(d.addresses_size(), 0);
    by_id[d.id()] = &d;
  }
  // Three entries with three different digests show that no device is listed twice.
  ASSERT_EQ(by_id.size(), 3u);
  auto& me = *by_id.at(std::string(cluster->get_device()->get_sha256()));
  EXPECT_EQ(me.max_sequence(), 11);
  EXPECT_EQ(me.index_id(), local->get_index());
  EXPECT_EQ(me.cert_name(), "local-cert");
  EXPECT_EQ(by_id.at(std::string(peer->get_sha256()))->max_sequence(), 22);
  EXPECT_EQ(by_id.at(std::string(third->get_sha256()))->index_id(), third_info->get_index());
  EXPECT_EQ(by_id.at(std::string(third->get_sha256()))->name(), "third");

  // A device that shares no folder still gets a config, but an empty one. Asking a single folder
  // for a device it is not shared with gives no entry at all.
  EXPECT_EQ(cluster->generate(*test::make_device('z')).folders_size(), 0);
  EXPECT_FALSE(lonely->generate(*peer));
}

TEST_F(Folder, RemoteViewIsThePeersViewOfThisDevice) {
  auto third = test::make_device('t', "third");
  test::share(*cluster, *folder, third);
  auto& remotes = peer->get_remote_folder_infos();
  auto mine = model::remote_folder_info_t::create(entry_of(*cluster->get_device(), local->get_index(), 3),
                                                  cluster->get_device().get(), folder.get())
                  .value();
  // This entry tells what the peer knows about a third device. Its index 999 and maximum 77 differ
  // from those of the first entry, so the checks below reveal it if it is stored.
  auto theirs = model::remote_folder_info_t::create(entry_of(*third, 999, 77), third.get(), folder.get()).value();
  remotes.put(theirs);
  // The map drops entries about other devices, so after the first put it must still be empty for
  // this folder.
  EXPECT_FALSE(remotes.by_folder(*folder));
  remotes.put(mine);
  remotes.put(theirs); // listed after this device: must not take its place
  auto kept = remotes.by_folder(*folder);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get_index_id(), local->get_index());
  EXPECT_EQ(kept->get_max_sequence(), 3);
  EXPECT_EQ(kept->get_folder_id(), "f1");
}

TEST_F(Folder, LookupsByDevice) {
  EXPECT_EQ(folder->is_shared_with(*peer), peer_info);
  EXPECT_EQ(folder->get_folder_infos().by_device_id(peer->get_sha256()), peer_info);
  // Lookups for an unknown device or folder id give an empty pointer, which callers have to test
  // before use.
  EXPECT_FALSE(folder->is_shared_with(*test::make_device('q')));
  EXPECT_EQ(cluster->get_folders().by_id("f1"), folder);
  EXPECT_FALSE(cluster->get_folders().by_id("f9"));
  EXPECT_EQ(cluster->get_folders().by_key(folder->get_key()), folder);
}
