// The governor on the deterministic back end: the first scan, the periodic rescan and its guard
// against overlapping scans, the order in which commands run and wait for their updates, and
// the inactivity exit with the diff kinds that count as activity.

#include "ui-daemon/support/governor_rig.h"

#include "model/diff/modify/block_diffs.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/cluster_update.h"
#include "model/diff/peer/peer_state.h"
#include "model/diff/peer/update_folder.h"
#include "model/diff/support/diff.h"
#include "model/folder.h"
#include "model/folder_info.h"

#include <gtest/gtest.h>

#include <functional>

namespace tallowmere::test::daemon {
namespace {

namespace modify = model::diff::modify;

// Commands name a device by this printable id, while the cluster looks devices up by digest. Both
// come from one fill character: 'A' here corresponds to std::string(32, 'A') in the by_sha256
// calls below.
std::string id_text(char fill) { return device_id(fill).get_value(); }

// The scanner double only records requests and finishes a scan when told to, so the test can look
// at the governor while both scans are still open.
TEST(Governor, ScansEveryFolderBeforeTheFirstCommand) {
  rig_t rig;
  rig.add_folder("f1", "music", "/srv/music");
  rig.add_folder("f2", "photos", "/srv/photos");
  rig.start({});
  ASSERT_TRUE(rig.run());
  auto& requested = rig.scanner->requested;
  ASSERT_EQ(requested.size(), 2u);
  // Membership is checked instead of position, because the order in which the folders are
  // requested is not part of the contract.
  EXPECT_NE(std::find(requested.begin(), requested.end(), "f1"), requested.end());
  EXPECT_NE(std::find(requested.begin(), requested.end(), "f2"), requested.end());
  auto issued = find_line(rig.journal, "governor, issuing folders (2) rescan");
  ASSERT_NE(issued, std::string::npos);
  // The search starts at the rescan line, so this passes only if the command queue was reported
  // empty after the scans had been issued.
  EXPECT_NE(find_line(rig.journal, "governor, no commands left for processing", issued), std::string::npos);
  // Both scans are still open although the queue is already finished: the commands wait for the
  // first scan to be issued, not for it to complete.
  EXPECT_EQ(rig.governor->scans_outstanding(), 2u);
  rig.scanner->complete_all();
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.governor->scans_outstanding(), 0u);
  EXPECT_TRUE(rig.journal.contains("governor, on_scan_completed, folder = music(f1)"));
}

// The rescan ticks fall at fixed 30 s steps. A tick that finds a scan unfinished requests nothing
// but still arms the next one. The requested list only grows, so its size is the total number of
// scans asked for so far.
TEST(Governor, PeriodicRescanNeverOverlapsAnUnfinishedScan) {
  rig_t rig;
  rig.add_folder("f1", "music", "/srv/music");
  rig.start({"rescan_dirs:30"});
  ASSERT_TRUE(rig.run());
  ASSERT_EQ(rig.scanner->requested.size(), 1u); // the first scan, still running
  // Tick at 30 s: the first scan is still open, so the total stays at 1.
  rig.advance(30s);
  EXPECT_EQ(rig.scanner->requested.size(), 1u);
  EXPECT_EQ(rig.journal.count("governor, scheduling dirs rescan"), 2u); // re-armed all the same
  rig.scanner->complete();
  ASSERT_TRUE(rig.run());
  // The clock now stands at 59 s. Completing the scan does not trigger the skipped rescan; the
  // next request comes with the tick at 60 s.
  rig.advance(29s);
  EXPECT_EQ(rig.scanner->requested.size(), 1u);
  rig.advance(1s);
  EXPECT_EQ(rig.scanner->requested.size(), 2u);

  // A folder asked for twice is unfinished until both scans are done.
  rig.scanner->complete();
  ASSERT_TRUE(rig.run());
  // These two requests bring the total to 4. They are counted separately even though the folder is
  // the same, so a single completion leaves one outstanding.
  rig.governor->force_rescan("f1");
  rig.governor->force_rescan("f1");
  ASSERT_TRUE(rig.run());
  rig.scanner->complete();
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.governor->scans_outstanding(), 1u);
  // Tick at 90 s: one of the two forced scans is still open, so the total stays at 4. After the
  // second completion the tick at 120 s makes it 5.
  rig.advance(30s);
  EXPECT_EQ(rig.scanner->requested.size(), 4u);
  rig.scanner->complete();
  ASSERT_TRUE(rig.run());
  rig.advance(30s);
  EXPECT_EQ(rig.scanner->requested.size(), 5u);

  // A completion nobody asked for changes nothing.
  rig.scanner->pending.push_front("elsewhere");
  // The foreign folder was put at the front, so it is the one completed here. The fifth scan of f1
  // must remain outstanding; a plain counter decreased on each completion would drop to 0.
  rig.scanner->complete();
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.governor->scans_outstanding(), 1u);
}

// Zero switches a timer off instead of making it fire at once. Both commands are still consumed,
// so the queue runs to its end.
TEST(Governor, RescanWithZeroSecondsSchedulesNothing) {
  rig_t rig;
  rig.start({"rescan_dirs:0", "inactivate:0"});
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.fs->armed_timers(), 0u);
  EXPECT_FALSE(rig.journal.contains("scheduling dirs rescan"));
  EXPECT_FALSE(rig.journal.contains("will track inactivity"));
  EXPECT_TRUE(rig.journal.contains("governor, no commands left for processing"));
}

// Two rescan commands surround add_peer, which makes the number of "scheduling dirs rescan" lines
// show how far the queue got: 1 while the peer update is under way, 2 once it has been applied.
TEST(Governor, AddPeerHoldsTheNextCommandUntilItsUpdateIsApplied) {
  rig_t rig;
  rig.start({"inactivate:60", "rescan_dirs:30", "add_peer:laptop:" + id_text('A'), "rescan_dirs:45"});
  // This stops as soon as the governor waits. Three of the four commands have been taken by then,
  // which leaves the last rescan_dirs.
  ASSERT_TRUE(rig.run_until_waiting());
  EXPECT_TRUE(rig.governor->is_waiting());
  EXPECT_EQ(rig.governor->commands_left(), 1u);
  auto tracked = find_line(rig.journal, "governor, will track inactivity for the next 60 seconds");
  auto scheduled = find_line(rig.journal, "governor, scheduling dirs rescan");
  ASSERT_NE(tracked, std::string::npos);
  EXPECT_GT(scheduled, tracked);
  // The comparison above would also hold for a missing line, since npos is the largest value. This
  // count proves that the line is there.
  EXPECT_EQ(rig.journal.count("governor, scheduling dirs rescan"), 1u);
  ASSERT_TRUE(rig.run());
  EXPECT_FALSE(rig.governor->is_waiting());
  EXPECT_EQ(rig.governor->commands_left(), 0u);
  EXPECT_EQ(rig.journal.count("governor, scheduling dirs rescan"), 2u);
  ASSERT_EQ(rig.coordinator->received<modify::update_peer_t>().size(), 1u);
  // The net side and the fs side each hold their own cluster, so the update has to arrive in both.
  for (auto* cluster : {rig.net_cluster.get(), rig.fs_cluster.get()}) {
    auto peer = cluster->get_devices().by_sha256(std::string(32, 'A'));
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->get_name(), "laptop");
    EXPECT_TRUE(peer->get_static_uris().empty());
  }
}

// Known devices are matched by id, not by name: "again" is refused although the stored peer is
// called "laptop". 'L' was never added by the test and is present from the start.
TEST(Governor, AddPeerSkipsKnownDevices) {
  rig_t rig;
  rig.add_peer('A', "laptop");
  rig.start({"add_peer:me:" + id_text('L'), "add_peer:again:" + id_text('A'), "rescan_dirs:10"});
  // A skipped add_peer sends no update, so there is nothing to wait for. If it waited all the
  // same, the rescan_dirs behind it would never run.
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.governor->commands_left(), 0u);
  EXPECT_TRUE(rig.journal.contains("governor, scheduling dirs rescan"));
  EXPECT_TRUE(rig.journal.contains("governor, device " + id_text('L') + " is already added, skipping"));
  EXPECT_TRUE(rig.journal.contains("governor, device " + id_text('A') + " is already added, skipping"));
  EXPECT_TRUE(rig.coordinator->received<modify::update_peer_t>().empty());
}

TEST(Governor, AddFolderScansTheNewFolderBeforeTheNextCommand) {
  rig_t rig;
  rig.start({"add_folder:label=music:id=m-1:path=/srv/music", "rescan_dirs:10"});
  ASSERT_TRUE(rig.run_until_waiting());
  EXPECT_TRUE(rig.governor->is_waiting());
  EXPECT_EQ(rig.governor->commands_left(), 1u);
  EXPECT_TRUE(rig.scanner->requested.empty()); // no folder yet at the first scan
  // Once the folder exists, its scan is forced before the queue moves on. The journal positions
  // below check that order.
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.governor->commands_left(), 0u);
  ASSERT_EQ(rig.scanner->requested, std::vector<std::string>{"m-1"});
  auto forced = find_line(rig.journal, "governor, forcing folder 'music' rescan");
  ASSERT_NE(forced, std::string::npos);
  EXPECT_NE(find_line(rig.journal, "governor, scheduling dirs rescan", forced), std::string::npos);
  // The command gives only label, id and path. The remaining values are the defaults the governor
  // fills in, and a change to those defaults has to be repeated here.
  for (auto* cluster : {rig.net_cluster.get(), rig.fs_cluster.get()}) {
    auto folder = cluster->get_folders().by_id("m-1");
    ASSERT_TRUE(folder);
    auto& data = folder->get_data();
    EXPECT_EQ(data.label, "music");
    EXPECT_EQ(data.path, "/srv/music");
    EXPECT_EQ(data.folder_type, db::send_and_receive);
    EXPECT_EQ(data.pull_order, db::random);
    EXPECT_EQ(data.rescan_interval, 3600u);
    EXPECT_TRUE(data.watched && data.ignore_permissions && data.disable_temp_indexes);
    EXPECT_FALSE(data.read_only || data.ignore_delete || data.paused);
    // The new folder must also have an entry for the local device, not just a folder record.
    EXPECT_TRUE(folder->get_folder_infos().by_device(*cluster->get_device()));
  }
}

// Id, label and path are each compared exactly, and one match is enough to refuse. Other letter
// case or a trailing separator makes a different value, so those folders are added.
TEST(Governor, AddFolderRefusesDuplicatesByIdLabelOrPath) {
  struct case_t {
    const char* name;
    const char* text;
    const char* warning; ///< empty: the folder is added
  };
  constexpr case_t cases[] = {
      {"same id", "add_folder:label=other:id=m-1:path=/other", "folder with id = m-1 is already present is the cluster"},
      {"same label", "add_folder:label=music:id=x:path=/other",
       "folder with label = music is already present is the cluster"},
      {"same path", "add_folder:label=other:id=x:path=/srv/music",
       "folder with path = /srv/music is already present is the cluster"},
      {"id in other letter case", "add_folder:label=other:id=M-1:path=/other", ""},
      {"path with a trailing separator", "add_folder:label=other:id=x:path=/srv/music/", ""},
      {"path in other letter case", "add_folder:label=other:id=x:path=/srv/Music", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh rig: several reuse the id "x" or the label "other" and would collide
    // with a folder added by an earlier case.
    rig_t rig;
    rig.add_folder("m-1", "music", "/srv/music");
    rig.start({c.text, "rescan_dirs:10"});
    ASSERT_TRUE(rig.run());
    // The queue empties either way: a refused folder is passed over, and an added one resumes the
    // queue when its update returns.
    EXPECT_EQ(rig.governor->commands_left(), 0u);
    auto created = rig.coordinator->received<modify::create_folder_t>();
    if (*c.warning) {
      EXPECT_TRUE(rig.journal.contains(std::string("governor, ") + c.warning));
      EXPECT_TRUE(created.empty());
    } else {
      EXPECT_EQ(created.size(), 1u);
      EXPECT_EQ(rig.fs_cluster->get_folders().size(), 2u);
    }
  }
}

TEST(Governor, ShareFindsTheFolderAndTheDeviceByEachName) {
  struct case_t {
    const char* name;
    std::string text;
    std::string warning; ///< empty: shared
  };
  auto peer = id_text('A');
  // A folder is found by id or label; a device by its full id, the first seven characters of it,
  // or its name. The four failing cases log a warning and send nothing.
  const case_t cases[] = {
      {"folder id, short id", "share:folder=m-1:device=" + peer.substr(0, 7), ""},
      {"folder label, full id", "share:folder=music:device=" + peer, ""},
      {"device name", "share:folder=music:device=laptop", ""},
      {"unknown folder", "share:folder=films:device=laptop", "governor, folder films not found"},
      {"unknown device", "share:folder=music:device=phone", "governor, device phone not found"},
      {"local device", "share:folder=music:device=local",
       "governor, folder music cannot be share with local device (local)"},
      {"already shared", "share:folder=docs:device=laptop", "governor, folder docs is already shared with laptop"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t rig;
    rig.add_folder("m-1", "music", "/srv/music");
    rig.add_folder("d-1", "docs", "/srv/docs");
    rig.add_peer('A', "laptop");
    // The docs folder is shared by applying the diff straight to both clusters. It bypasses the
    // coordinator, so the share diffs counted below come from the command alone.
    for (auto* cluster : {rig.net_cluster.get(), rig.fs_cluster.get()})
      ASSERT_TRUE(modify::share_folder_t(std::string(32, 'A'), "d-1").apply(*cluster));
    rig.start({c.text, "rescan_dirs:10"});
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.governor->commands_left(), 0u);
    auto shares = rig.coordinator->received<modify::share_folder_t>();
    if (c.warning.empty()) {
      ASSERT_EQ(shares.size(), 1u);
      auto device = rig.fs_cluster->get_devices().by_sha256(std::string(32, 'A'));
      EXPECT_TRUE(rig.fs_cluster->get_folders().by_id("m-1")->get_folder_infos().by_device(*device));
    } else {
      EXPECT_TRUE(rig.journal.contains(c.warning));
      EXPECT_TRUE(shares.empty());
    }
  }
}

// A share does not hold up the next command, so the later ones run before the first has reached
// the model. The governor therefore has to compare them with shares it has sent as well as with
// those already applied.
TEST(Governor, ShareStillOnItsWayCountsAsShared) {
  rig_t rig;
  rig.add_folder("m-1", "music", "/srv/music");
  rig.add_peer('A', "laptop");
  auto peer = id_text('A');
  rig.start({"share:folder=music:device=laptop", "share:folder=music:device=laptop",
             "share:folder=m-1:device=" + peer, "share:folder=m-1:device=" + peer.substr(0, 7)});
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.coordinator->received<modify::share_folder_t>().size(), 1u);
  // The journal repeats the names as typed. One repeat says "music" and two say "m-1", yet all
  // three are recognised as the same folder and device.
  EXPECT_EQ(rig.journal.count("governor, folder music is already shared with laptop"), 1u);
  EXPECT_EQ(rig.journal.count("governor, folder m-1 is already shared with"), 2u);
  EXPECT_FALSE(rig.net_cluster->is_tainted());
  EXPECT_FALSE(rig.fs_cluster->is_tainted());
}

// The first share is sent without waiting, so its update comes back while the second command is
// waiting for its own. Only that second update may resume the queue.
TEST(Governor, ShareComingBackDoesNotResumeAWaitingCommand) {
  struct case_t {
    const char* name;
    std::vector<std::string> texts;
  };
  auto peer_b = id_text('B');
  const case_t cases[] = {
      {"add_peer waits", {"share:folder=music:device=laptop", "add_peer:phone:" + peer_b, "share:folder=music:device=phone"}},
      {"add_folder waits",
       {"share:folder=music:device=laptop", "add_folder:label=films:id=f-1:path=/srv/films",
        "share:folder=films:device=laptop"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t rig;
    rig.add_folder("m-1", "music", "/srv/music");
    rig.add_peer('A', "laptop");
    rig.start(c.texts);
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.governor->commands_left(), 0u);
    // Had the returning share resumed the queue, the third command would have looked for a phone
    // or a films folder that did not exist yet and logged "not found".
    EXPECT_FALSE(rig.journal.contains("not found"));
    EXPECT_EQ(rig.coordinator->received<modify::share_folder_t>().size(), 2u);
    // The last share went out only after the update it depends on had come back.
    ASSERT_EQ(rig.coordinator->records.size(), 3u);
    EXPECT_TRUE(dynamic_cast<const modify::share_folder_t*>(rig.coordinator->records[2].diff.get()));
  }
}

/// A peer, a folder shared with it, and one file of the peer with one block: what the activity
/// diffs are made from. The governor only visits them: they reach it unapplied.
struct peer_model_t {
  model::cluster_ptr_t cluster = test::make_cluster(3);
  model::file_info_ptr_t file;

  // The order matters: the folder and the peer must exist before the share, and the share before
  // the peer's index, which brings in the file. The checks are EXPECT because gtest's ASSERT
  // macros cannot be used in a constructor.
  peer_model_t() {
    test::apply_ok(modify::create_folder_t(test::folder_record("m-1", "music")), *cluster);
    test::apply_ok(modify::update_peer_t(test::device_record("laptop"), test::digest('A')), *cluster);
    test::apply_ok(modify::share_folder_t(test::digest('A'), "m-1"), *cluster);
    auto peer = cluster->get_devices().by_sha256(test::digest('A'));
    auto diff = model::diff::peer::update_folder_t::create(*cluster, *peer, "m-1",
                                                            model::diff::peer::update_folder_t::files_t{test::peer_file("a.bin", 1, {1})});
    EXPECT_TRUE(diff) << diff.error().message();
    test::apply_ok(*diff.value(), *cluster);
    auto folder = cluster->get_folders().by_id("m-1");
    file = folder->get_folder_infos().by_device(*peer)->get_file_infos().by_name("a.bin");
    EXPECT_TRUE(file);
  }
};

// Inactivity is checked at the end of each 10 s period; activity does not restart the clock.
// Activity at 5 s makes the check at 10 s pass, and the one at 20 s exits, 15 s after the
// activity. Without activity the exit comes at 10 s.
TEST(Governor, ExitsBetweenOneAndTwoPeriodsAfterTheLastActivity) {
  peer_model_t m;
  // The helpers wrap a factory, so each diff is created only when it is sent. There are two
  // because cluster diffs and block diffs travel in different pointer types.
  auto cluster_diff = [](std::function<model::diff::cluster_diff_t*(peer_model_t&)> make) -> std::function<void(rig_t&, peer_model_t&)> {
    return [make](rig_t& rig, peer_model_t& m) { rig.post(model::diff::cluster_diff_ptr_t(make(m))); };
  };
  auto block_diff = [](std::function<model::diff::block_diff_t*(peer_model_t&)> make) -> std::function<void(rig_t&, peer_model_t&)> {
    return [make](rig_t& rig, peer_model_t& m) { rig.post(model::diff::block_diff_ptr_t(make(m))); };
  };
  struct case_t {
    const char* name;
    std::function<void(rig_t&, peer_model_t&)> send;
    std::chrono::seconds exit; ///< activity at 5 s, limit 10 s
  };
  auto& peer = *m.cluster->get_devices().by_sha256(test::digest('A'));
  // The 20 s rows count as activity: a peer's config or index arriving, and file content being
  // cloned, written or copied. The 10 s rows do not, among them local scans, peer state, locks and
  // acknowledgements.
  const case_t cases[] = {
      {"peer's cluster config", cluster_diff([&](auto&) {
         return new model::diff::peer::cluster_update_t(peer, {}, {}, {}, {}, {}, {});
       }), 20s},
      {"peer's index", cluster_diff([](auto&) {
         return new model::diff::peer::update_folder_t("m-1", test::digest('A'), {}, {}, {});
       }), 20s},
      {"local copy of a peer's file", cluster_diff([](auto& m) { return new modify::clone_file_t(*m.file); }), 20s},
      {"block written", block_diff([](auto& m) { return new modify::append_block_t(*m.file, 0, "data", {}); }), 20s},
      {"block copied", block_diff([](auto& m) {
         return new modify::clone_block_t(model::file_block_t{m.file->get_block(0).get(), m.file.get(), 0, false}, {});
       }), 20s},
      {"local scan", cluster_diff([](auto& m) {
         return new modify::local_update_t(*m.cluster, "m-1", test::peer_file("b.bin", 1, {2}));
       }), 10s},
      {"peer state", cluster_diff([](auto& m) {
         return new model::diff::peer::peer_state_t(*m.cluster, test::digest('A'), {}, model::device_state_t::online);
       }), 10s},
      {"file locked", cluster_diff([](auto& m) { return new modify::lock_file_t(*m.file, true); }), 10s},
      {"file finished", cluster_diff([](auto& m) { return new modify::finish_file_t(*m.file); }), 10s},
      {"block acknowledged", block_diff([](auto& m) {
         // The acknowledgement is built from an append, which counts as activity when sent by
         // itself. The acknowledgement does not.
         return new modify::block_ack_t(modify::append_block_t(*m.file, 0, "data", {}));
       }), 10s},
      {"folder shared", cluster_diff([](auto&) { return new modify::share_folder_t(test::digest('A'), "m-1"); }), 10s},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t rig;
    rig.start({"inactivate:10"});
    ASSERT_TRUE(rig.run());
    rig.advance(5s);
    c.send(rig, m);
    // This brings the clock to 1 ms before the expected exit: 5 s + 14.999 s = 19.999 s for
    // activity, 9.999 s otherwise. The next millisecond must bring the daemon down.
    rig.advance(c.exit - 5s - 1ms);
    EXPECT_FALSE(rig.journal.contains("inactivity timeout, exiting..."));
    EXPECT_FALSE(rig.governor_down());
    rig.advance(1ms);
    EXPECT_EQ(rig.journal.count("info inactivity timeout, exiting..."), 1u);
    EXPECT_TRUE(rig.governor_down());
    // Created with autoshutdown: the fs side follows.
    EXPECT_EQ(rig.fs->get_state(), trellis::state_t::shut_down);
  }
}

TEST(Governor, ContinuousActivityKeepsTheDaemonRunning) {
  peer_model_t m;
  rig_t rig;
  rig.start({"inactivate:10"});
  ASSERT_TRUE(rig.run());
  // Twenty steps of 3 s cover 60 s, six whole periods, with at least three diffs in each, so no
  // check finds a quiet period.
  for (int i = 0; i < 20; ++i) {
    rig.advance(3s);
    rig.post(model::diff::block_diff_ptr_t(new modify::append_block_t(*m.file, 0, "data", {})));
  }
  EXPECT_FALSE(rig.governor_down());
  // The last diff is posted at 60 s, after that moment's check. The check at 70 s still sees it,
  // and the one at 80 s exits, which is the full two periods.
  rig.advance(20s);
  EXPECT_TRUE(rig.governor_down());
}

// A new limit must also cancel the timer of the old one. In the second case a leftover 10 s timer
// would end the daemon 20 s too early.
TEST(Governor, ASecondLimitReplacesTheFirst) {
  struct case_t {
    const char* name;
    std::vector<std::string> texts;
    std::chrono::seconds exit;
  };
  const case_t cases[] = {
      {"longer, then shorter", {"inactivate:30", "inactivate:10"}, 10s},
      {"shorter, then longer", {"inactivate:10", "inactivate:30"}, 30s},
      {"the same twice", {"inactivate:10", "inactivate:10"}, 10s},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t rig;
    rig.start(c.texts);
    ASSERT_TRUE(rig.run());
    rig.advance(c.exit - 1ms);
    EXPECT_FALSE(rig.governor_down());
    rig.advance(1ms);
    EXPECT_TRUE(rig.governor_down());
  }
}

TEST(Governor, FileErrorsAreOnlyLogged) {
  rig_t rig;
  rig.start({"inactivate:10"});
  ASSERT_TRUE(rig.run());
  model::payload::io_error_t::item_t item{"/srv/music/a.bin", boost::system::errc::make_error_code(boost::system::errc::permission_denied)};
  // The error goes to the coordinator's own address, and the governor picks it up there, as the
  // journal lines below show.
  rig.coordinator->send<model::payload::io_error_t>(rig.coordinator->get_address(),
                                                    std::vector<model::payload::io_error_t::item_t>{item});
  ASSERT_TRUE(rig.run());
  EXPECT_TRUE(rig.journal.contains("governor, on_io_error, count = 1"));
  // The expected text stops after "problem: " because the message that follows comes from the
  // error code and may differ between platforms.
  EXPECT_TRUE(rig.journal.contains("warning governor, on_io_error (ignored) path: /srv/music/a.bin, problem: "));
  // The error arrived within the first period. Had it counted as activity, the exit would come at
  // 20 s instead of 10 s.
  rig.advance(10s); // no activity either
  EXPECT_TRUE(rig.governor_down());
}

} // namespace
} // namespace tallowmere::test::daemon
