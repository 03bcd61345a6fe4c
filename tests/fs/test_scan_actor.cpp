// The scan actor: the diffs and errors one scan yields for a generated tree (through the real
// hasher proxy on hashing threads), the order of queued scans, the bound on digests in flight
// and block offsets whatever order the replies take, the outcomes of re-checking temporaries,
// and what ends a scan or the actor.

#include "fs/scan_actor.h"

#include "fs/support/scan_actors.h"
#include "fs/support/scan_model.h"
#include "hasher/hasher_proxy_actor.h"
#include "model/diff/support/diff.h"
#include "hasher/hasher_supervisor.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/file_info.h"
#include "model/version.h"
#include "utils/error_code.h"

#include "trellis/test/test_backend.h"

#include <gtest/gtest.h>

#include <set>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <deque>

namespace tallowmere::test::scan {
namespace {

using namespace std::chrono_literals;
constexpr std::time_t t0 = 1'650'000'000;
constexpr std::size_t block = 128 << 10;
const config::fs_config_t fs_config{3600, 16};

void expect_blocks(const proto::FileInfo& file, std::string_view content) {
  SCOPED_TRACE(file.name());
  auto expected = expected_blocks(content, block);
  ASSERT_EQ(file.blocks_size(), static_cast<int>(expected.size()));
  EXPECT_EQ(file.size(), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(file.block_size(), content.empty() ? 0 : static_cast<std::int32_t>(std::min(block, content.size())));
  for (int i = 0; i < file.blocks_size(); ++i) {
    SCOPED_TRACE(i);
    auto& b = file.blocks(i);
    EXPECT_EQ(b.offset(), expected[static_cast<std::size_t>(i)].offset());
    EXPECT_EQ(b.size(), expected[static_cast<std::size_t>(i)].size());
    EXPECT_EQ(b.hash(), expected[static_cast<std::size_t>(i)].hash());
    EXPECT_EQ(b.weak_hash(), expected[static_cast<std::size_t>(i)].weak_hash());
  }
}

std::vector<std::string> describe(const std::vector<update_t>& updates) {
  std::vector<std::string> out;
  for (auto& u : updates) {
    auto line = u.kind + ":" + u.name;
    if (u.kind == "blocks_availability" || u.kind == "lock_file")
      line += ":" + std::to_string(u.index);
    if (u.kind == "local_update" && u.file.deleted())
      line += ":deleted";
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

const update_t* find(const std::vector<update_t>& updates, std::string_view kind, std::string_view name) {
  for (auto& u : updates)
    if (u.kind == kind && u.name == name)
      return &u;
  return nullptr;
}

using names_t = std::vector<std::string>;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : bfs::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// -- the deterministic back end: one locality, the proxy answers when told ---------------

struct rig_t {
  std::shared_ptr<hasher_test::journal_sink_t> journal = install_journal();
  temp_dir_t dir;
  scan_model_t model{dir.path};
  boost::intrusive_ptr<trellis::test::system_context_test_t> ctx{new trellis::test::system_context_test_t()};
  boost::intrusive_ptr<trellis::test::supervisor_test_t> sup;
  boost::intrusive_ptr<coordinator_t> coordinator;
  boost::intrusive_ptr<proxy_t> proxy;
  boost::intrusive_ptr<fs::scan_actor_t> scanner;

  explicit rig_t(std::uint32_t limit = 6, bool start = true) {
    sup = ctx->create_supervisor<trellis::test::supervisor_test_t>().timeout(5s).create_registry().finish();
    // the coordinator applies to the cluster the scanner reads: a replica kept in step
    coordinator = sup->create_actor<coordinator_t>().timeout(5s).cluster(model.cluster).finish();
    proxy = sup->create_actor<proxy_t>().timeout(5s).finish();
    scanner = sup->create_actor<fs::scan_actor_t>()
                  .timeout(4500ms)
                  .fs_config(fs_config)
                  .cluster(model.cluster)
                  .requested_hashes_limit(limit)
                  .finish();
    if (start)
      run();
  }
  ~rig_t() {
    if (sup->get_state() != trellis::state_t::shut_down) {
      sup->do_shutdown();
      run();
    }
  }
  bfs::path at(const std::string& name) const { return dir.path / name; }
  bool run() { return trellis::test::run({sup.get()}); }
  void scan(const std::string& folder) {
    scanner->send<fs::payload::scan_folder_t>(scanner->get_address(), folder);
  }
  /// Runs until nothing moves, answering the kept digest requests each time.
  void drive(bool reverse = false) {
    run();
    while (proxy->answer(reverse))
      run();
  }
  void add_folder(const std::string& id) {
    auto record = folder_record(id, id);
    record.set_path((dir.path / id).string());
    bfs::create_directories(dir.path / id);
    model.apply(model::diff::modify::create_folder_t(record));
  }
};

TEST(ScanActor, TenBlocksInFlightAtMostTwiceTheHashersWhateverTheReplyOrder) {
  rig_t rig(6);
  ASSERT_EQ(rig.scanner->get_state(), trellis::state_t::operational);
  auto content = pattern(10 * block - 1000, 11);
  write_file(rig.at("ten.bin"), content, t0);
  rig.scan(folder_id);
  rig.run();
  EXPECT_EQ(rig.proxy->held(), 6u); // six at once
  rig.proxy->answer(true);          // newest first
  rig.run();
  EXPECT_EQ(rig.proxy->held(), 4u); // each reply let one more go
  rig.drive(true);
  EXPECT_EQ(rig.proxy->received, 10u);
  EXPECT_EQ(rig.proxy->most_held, 6u);
  // the last four are read into the buffers the first answers brought back
  auto& buffers = rig.proxy->buffers;
  ASSERT_EQ(buffers.size(), 10u);
  std::set<const char*> first(buffers.begin(), buffers.begin() + 6);
  EXPECT_EQ(first.size(), 6u);
  for (std::size_t i = 6; i < 10; ++i)
    EXPECT_EQ(first.count(buffers[i]), 1u) << "request " << i;
  auto updates = rig.coordinator->updates();
  ASSERT_EQ(describe(updates), (names_t{"local_update:ten.bin"}));
  EXPECT_TRUE(updates[0].own);
  expect_blocks(updates[0].file, content);
  EXPECT_EQ(updates[0].file.modified_s(), t0);
  EXPECT_EQ(rig.coordinator->completed(), (names_t{folder_id}));
}

TEST(ScanActor, EmptyFilesAndLinksNeedNoDigest) {
  rig_t rig;
  write_file(rig.at("empty"), "", t0);
  bfs::create_symlink("empty", rig.at("link"));
  rig.scan(folder_id);
  rig.run();
  EXPECT_EQ(rig.proxy->received, 0u);
  auto updates = rig.coordinator->updates();
  ASSERT_EQ(describe(updates), (names_t{"local_update:empty", "local_update:link"}));
  auto* empty = find(updates, "local_update", "empty");
  EXPECT_EQ(empty->file.blocks_size(), 0);
  EXPECT_EQ(empty->file.block_size(), 0);
  EXPECT_EQ(empty->file.size(), 0);
  auto* link = find(updates, "local_update", "link");
  EXPECT_EQ(link->file.type(), proto::SYMLINK);
  EXPECT_EQ(link->file.symlink_target(), "empty");
  EXPECT_EQ(rig.coordinator->completed(), (names_t{folder_id}));
}

// What one scan finds goes out in a few aggregates (one store commit each), every file in one
// of them, and all of it before the scan is reported complete.
TEST(ScanActor, ManyFilesGoOutInBatches) {
  rig_t rig;
  const std::size_t n = 2 * fs::scan_actor_t::batch_limit + 3;
  for (std::size_t i = 0; i < n; ++i)
    write_file(rig.at("f" + std::to_string(i)), "", t0);
  rig.scan(folder_id);
  rig.run();
  auto updates = rig.coordinator->updates();
  ASSERT_EQ(updates.size(), n);
  std::set<std::string> names;
  for (auto& u : updates) {
    EXPECT_EQ(u.kind, "local_update");
    EXPECT_TRUE(u.own);
    names.insert(u.name);
  }
  EXPECT_EQ(names.size(), n);
  // at most `batch_limit` files a message; more messages only if a batch grew old meanwhile
  EXPECT_GE(rig.coordinator->model_updates(), 3u);
  EXPECT_LT(rig.coordinator->model_updates(), n);
  EXPECT_EQ(rig.coordinator->completed(), (names_t{folder_id}));
  // a rescan finds them unchanged, again in batches
  rig.scan(folder_id);
  rig.run();
  updates = rig.coordinator->updates();
  ASSERT_EQ(updates.size(), 2 * n);
  EXPECT_TRUE(std::all_of(updates.begin() + static_cast<std::ptrdiff_t>(n), updates.end(),
                          [](auto& u) { return u.kind == "file_availability"; }));
  EXPECT_LT(rig.coordinator->model_updates(), 2 * n);
}

// A file of `batch_bytes` goes out as soon as it is hashed, not with the next ones: a peer can
// fetch it meanwhile.
TEST(ScanActor, ALargeFileGoesOutWithoutWaitingForTheBatch) {
  rig_t rig(1); // one digest at a time: the files are hashed one after the other
  const auto size = static_cast<std::size_t>(fs::scan_actor_t::batch_bytes);
  write_file(rig.at("a.bin"), pattern(size, 1), t0);
  write_file(rig.at("b.bin"), pattern(size, 2), t0);
  rig.scan(folder_id);
  rig.run();
  while (rig.coordinator->model_updates() == 0 && rig.proxy->held() > 0) {
    rig.proxy->answer(false);
    rig.run();
  }
  // the first file came alone, while the second one was still being hashed
  ASSERT_EQ(rig.coordinator->model_updates(), 1u);
  EXPECT_EQ(rig.coordinator->updates().size(), 1u);
  EXPECT_GT(rig.proxy->held(), 0u);
  EXPECT_TRUE(rig.coordinator->completed().empty());
  rig.drive();
  EXPECT_EQ(describe(rig.coordinator->updates()), (names_t{"local_update:a.bin", "local_update:b.bin"}));
  EXPECT_EQ(rig.coordinator->model_updates(), 2u);
  EXPECT_EQ(rig.coordinator->completed(), (names_t{folder_id}));
}

// A scan ended half-way still hands over what it had found; the rest is found by the next one.
TEST(ScanActor, AShutdownMidScanSendsTheFilesFoundSoFar) {
  rig_t rig(1); // one digest at a time: the scan stops between two files
  for (auto name : {"a", "b", "c", "d"})
    write_file(rig.at(name), pattern(100, 1), t0);
  rig.scan(folder_id);
  rig.run();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(rig.proxy->held(), 1u);
    rig.proxy->answer(false);
    rig.run();
  }
  rig.scanner->do_shutdown();
  rig.run();
  auto updates = rig.coordinator->updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].kind, "local_update");
  EXPECT_EQ(updates[1].kind, "local_update");
  EXPECT_TRUE(rig.coordinator->completed().empty());
}

TEST(ScanActor, ScansRunOneAtATimeInTheOrderAsked) {
  rig_t rig;
  for (auto id : {"A", "B", "C", "D"})
    rig.add_folder(id);
  write_file(rig.at("B/slow.bin"), pattern(1000, 1), t0); // B waits for a digest
  rig.scan("A");
  rig.scan("B");
  rig.run();
  EXPECT_EQ(rig.coordinator->completed(), (names_t{"A"}));
  ASSERT_EQ(rig.proxy->held(), 1u);
  rig.scan("C"); // while B runs
  rig.run();
  EXPECT_EQ(rig.coordinator->completed(), (names_t{"A"}));
  rig.drive();
  EXPECT_EQ(rig.coordinator->completed(), (names_t{"A", "B", "C"}));
  rig.scan("D"); // nothing runs: it starts at once
  rig.run();
  EXPECT_EQ(rig.coordinator->completed(), (names_t{"A", "B", "C", "D"}));
  // a folder asked twice is scanned twice; one unknown to the model completes at once
  rig.scan("A");
  rig.scan("A");
  rig.scan("nowhere");
  rig.run();
  EXPECT_EQ(rig.coordinator->completed(), (names_t{"A", "B", "C", "D", "A", "A", "nowhere"}));
}

TEST(ScanActor, ARequestBeforeTheStartWaitsForIt) {
  rig_t rig(6, false);
  write_file(rig.at("early"), "", t0);
  rig.scan(folder_id); // found by name while the actor still initialises
  rig.run();
  EXPECT_EQ(rig.scanner->get_state(), trellis::state_t::operational);
  EXPECT_EQ(describe(rig.coordinator->updates()), (names_t{"local_update:early"}));
  EXPECT_EQ(rig.coordinator->completed(), (names_t{folder_id}));
}

TEST(ScanActor, ATemporaryIsRecheckedAgainstItsSource) {
  struct rehash_case_t {
    const char* name;
    std::vector<int> blocks;    // per block of 6: 1 good, 0 zero, -1 corrupt
    names_t updates;            // for the file
    std::size_t requests;
    bool temporary_kept;
    bool locked = true; ///< the record, as the load leaves a download that was under way
  };
  const rehash_case_t cases[] = {
      {"blocks 0-4 good, block 5 zero", {1, 1, 1, 1, 1, 0}, {"blocks_availability:f.bin:4", "lock_file:f.bin:0"}, 5, true},
      {"every block good", {1, 1, 1, 1, 1, 1}, {"blocks_availability:f.bin:5", "lock_file:f.bin:0"}, 6, true},
      {"block 2 of 6 corrupt", {1, 1, -1, 1, 1, 1}, {"lock_file:f.bin:0"}, 5, false}, // none read after it
      {"good blocks after a gap do not count", {1, 0, 1, 1, 1, 1}, {"blocks_availability:f.bin:0", "lock_file:f.bin:0"}, 1, true},
      // Nothing good to keep, and the download starts over: the lock goes all the same.
      {"the first block zero", {0, 1, 1, 1, 1, 1}, {"lock_file:f.bin:0"}, 0, true},
      {"nothing written yet", {0, 0, 0, 0, 0, 0}, {"lock_file:f.bin:0"}, 0, true},
      {"nothing written yet by a download of this run", {0, 0, 0, 0, 0, 0}, {}, 0, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t rig(4);
    auto content = pattern(6 * block - 77, 12);
    auto local = rig.model.add_download("f.bin", content);
    if (c.locked)
      rig.model.apply(model::diff::modify::lock_file_t(*local, true));
    auto on_disk = content;
    for (std::size_t i = 0; i < 6; ++i) {
      auto at = static_cast<std::ptrdiff_t>(i * block);
      auto end = static_cast<std::ptrdiff_t>(std::min(content.size(), (i + 1) * block));
      if (c.blocks[i] == 0)
        std::fill(on_disk.begin() + at, on_disk.begin() + end, '\0');
      else if (c.blocks[i] < 0)
        on_disk[static_cast<std::size_t>(at) + 5] ^= 0x55;
    }
    write_file(rig.at("f.bin.tallowmere-tmp"), on_disk);
    rig.scan(folder_id);
    rig.drive(true);
    EXPECT_EQ(rig.proxy->received, c.requests);
    EXPECT_LE(rig.proxy->most_held, 4u);
    EXPECT_EQ(describe(rig.coordinator->updates()), c.updates);
    EXPECT_EQ(bfs::exists(rig.at("f.bin.tallowmere-tmp")), c.temporary_kept);
    EXPECT_EQ(rig.journal->contains("removing temporal of 'docs/f.bin' as it corrupted"), !c.temporary_kept);
    EXPECT_EQ(rig.coordinator->completed(), (names_t{folder_id}));
    if (!c.updates.empty() && c.updates[0].starts_with("blocks")) {
      EXPECT_TRUE(rig.model.peer_file("f.bin")->is_locally_available(0)); // applied to the peer's file
    }
  }
}

// A download may take the file up while its temporary is being checked (the peer announced a
// newer version meanwhile): a mismatch found then leaves the temporary and the record to it.
TEST(ScanActor, ATemporaryADownloadTookUpDuringItsCheckIsLeftToIt) {
  rig_t rig(4);
  auto content = pattern(6 * block - 77, 12);
  rig.model.add_download("f.bin", content);
  auto on_disk = content;
  on_disk[2 * block + 5] ^= 0x55;
  write_file(rig.at("f.bin.tallowmere-tmp"), on_disk);
  rig.scan(folder_id);
  rig.run(); // the check's requests wait for their digests
  ASSERT_GT(rig.proxy->received, 0u);
  rig.model.apply(model::diff::modify::lock_file_t(*rig.model.peer_file("f.bin"), true));
  rig.drive();
  EXPECT_EQ(describe(rig.coordinator->updates()), names_t{});
  EXPECT_TRUE(bfs::exists(rig.at("f.bin.tallowmere-tmp")));
  EXPECT_FALSE(rig.journal->contains("as it corrupted"));
  EXPECT_EQ(rig.coordinator->completed(), (names_t{folder_id}));
}

TEST(ScanActor, ChangedRemovedAndUnchangedFiles) {
  rig_t rig;
  auto old = pattern(1000, 2);
  auto now = pattern(3 * block + 5, 3);
  rig.model.add_local("changed.bin", old, t0);
  write_file(rig.at("changed.bin"), now, t0 + 60);
  rig.model.add_local("same.bin", old, t0);
  write_file(rig.at("same.bin"), old, t0);
  rig.model.add_local("gone.bin", old, t0);
  auto link = file_record("ln", "", t0);
  link.set_type(proto::SYMLINK);
  link.set_symlink_target("same.bin");
  rig.model.add_local(link);
  bfs::create_symlink("changed.bin", rig.at("ln"));
  auto version = rig.model.local_file("changed.bin")->get_version();

  rig.scan(folder_id);
  rig.drive();
  auto updates = rig.coordinator->updates();
  EXPECT_EQ(describe(updates), (names_t{"file_availability:same.bin", "local_update:changed.bin",
                                        "local_update:gone.bin:deleted", "local_update:ln"}));
  auto* changed_link = find(updates, "local_update", "ln");
  ASSERT_TRUE(changed_link);
  EXPECT_EQ(changed_link->file.type(), proto::SYMLINK);
  EXPECT_EQ(changed_link->file.symlink_target(), "changed.bin");
  EXPECT_EQ(changed_link->file.modified_s(), t0); // a link's check reads its target only
  auto* changed = find(updates, "local_update", "changed.bin");
  ASSERT_TRUE(changed);
  expect_blocks(changed->file, now); // hashed over its new size
  EXPECT_EQ(changed->file.modified_s(), t0 + 60);
  EXPECT_FALSE(changed->file.deleted());
  auto* gone = find(updates, "local_update", "gone.bin");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->file.blocks_size(), 0);
  // the coordinator applied them: a new local version, and the removal recorded
  auto file = rig.model.local_file("changed.bin");
  EXPECT_EQ(file->get_size(), static_cast<std::int64_t>(now.size()));
  EXPECT_NE(model::compare(file->get_version(), version), model::version_relation_t::identical);
  EXPECT_TRUE(rig.model.local_file("gone.bin")->is_deleted());
  EXPECT_EQ(rig.coordinator->apply_failures(), 0u);

  // a second scan finds everything as it is recorded now
  rig.scan(folder_id);
  rig.drive();
  updates = rig.coordinator->updates();
  EXPECT_EQ(describe(std::vector<update_t>(updates.begin() + 4, updates.end())),
            (names_t{"file_availability:changed.bin", "file_availability:gone.bin", "file_availability:ln",
                     "file_availability:same.bin"}));
}

TEST(ScanActor, EveryLocalUpdateNamesTheRecordItWasJudgedAgainst) {
  rig_t rig;
  auto old = pattern(1000, 2);
  rig.model.add_local("changed.bin", old, t0);
  write_file(rig.at("changed.bin"), pattern(2000, 3), t0 + 60);
  rig.model.add_local("gone.bin", old, t0);
  write_file(rig.at("new.bin"), old, t0);
  auto changed_version = rig.model.local_file("changed.bin")->get_version();
  auto gone_version = rig.model.local_file("gone.bin")->get_version();

  rig.scan(folder_id);
  rig.drive();
  auto updates = rig.coordinator->updates();
  struct case_t {
    const char* name;
    bool known;
    model::version_t version;
  } cases[] = {{"changed.bin", true, changed_version}, {"gone.bin", true, gone_version}, {"new.bin", false, {}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* update = find(updates, "local_update", c.name);
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->basis);
    EXPECT_EQ(update->basis->known, c.known);
    EXPECT_EQ(model::compare(update->basis->version, c.version), model::version_relation_t::identical);
  }
}

TEST(ScanActor, WithoutHashersNoFileIsCommittedWithoutItsBlocks) {
  rig_t rig(0); // hasher_threads 0
  write_file(rig.at("data.bin"), pattern(5000, 4), t0);
  write_file(rig.at("empty"), "", t0);
  bfs::create_symlink("data.bin", rig.at("link"));
  rig.scan(folder_id);
  rig.run();
  EXPECT_EQ(rig.proxy->received, 0u);
  EXPECT_EQ(describe(rig.coordinator->updates()), (names_t{"local_update:empty", "local_update:link"}));
  auto errors = rig.coordinator->io_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, rig.at("data.bin").string());
  EXPECT_EQ(errors[0].ec, utils::make_error_code(utils::error_code_t::service_not_available));
  EXPECT_EQ(rig.coordinator->completed(), (names_t{folder_id}));
}

TEST(ScanActor, AReadErrorWhileHashingDropsTheFile) {
  rig_t rig(1);
  write_file(rig.at("shrinks.bin"), pattern(3 * block, 5), t0);
  write_file(rig.at("unreadable.bin"), "secret", t0);
  bfs::permissions(rig.at("unreadable.bin"), bfs::no_perms);
  no_dac_override_t plain;
  rig.scan(folder_id);
  rig.run();
  ASSERT_EQ(rig.proxy->held(), 1u);
  bfs::resize_file(rig.at("shrinks.bin"), block + 1);
  rig.drive();
  EXPECT_TRUE(rig.coordinator->updates().empty());
  auto errors = rig.coordinator->io_errors();
  ASSERT_EQ(errors.size(), 2u);
  std::sort(errors.begin(), errors.end(), [](auto& a, auto& b) { return a.path < b.path; });
  EXPECT_EQ(errors[0].path, rig.at("shrinks.bin").string());
  EXPECT_EQ(errors[1].path, rig.at("unreadable.bin").string());
  EXPECT_EQ(errors[1].ec.value(), EACCES);
  EXPECT_TRUE(rig.journal->contains("error opening file"));
  EXPECT_EQ(rig.coordinator->completed(), (names_t{folder_id}));
}

// The hashers read the blocks after the scan measured the file: one cut short in between is
// reported once with its path and the short read's error, and nothing is committed for it. A
// run cut in its middle counts the blocks before the cut, and every run in flight is waited
// for, so the scan completes.
TEST(ScanActor, AFileCutShortBeforeItsBlocksAreReadIsDropped) {
  struct case_t {
    const char* name;
    std::size_t blocks;
    std::uint32_t limit;
    std::size_t held; // requests out before any is answered
    std::uintmax_t size;
  };
  const case_t cases[] = {
      {"emptied", 3, 6, 3, 0},
      {"cut inside the second block", 3, 6, 3, block + 1},
      {"cut after two blocks", 3, 6, 3, 2 * block},
      // runs of blocks 0-9 and 10-14 go out first
      {"cut inside block 5 of the first run", 20, 2, 2, 5 * block + 7},
      {"cut inside the second run", 20, 2, 2, 12 * block},
      {"emptied under two runs", 20, 2, 2, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_t rig(c.limit);
    auto before = open_descriptors();
    write_file(rig.at("cut.bin"), pattern(c.blocks * block, 31), t0);
    rig.scan(folder_id);
    rig.run();
    ASSERT_EQ(rig.proxy->held(), c.held) << "all asked for, none read yet";
    bfs::resize_file(rig.at("cut.bin"), c.size);
    rig.drive();
    EXPECT_TRUE(rig.coordinator->updates().empty());
    auto errors = rig.coordinator->io_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].path, rig.at("cut.bin").string());
    EXPECT_EQ(errors[0].ec.value(), ENOENT);
    EXPECT_EQ(rig.coordinator->completed(), (names_t{folder_id}));
    EXPECT_EQ(open_descriptors(), before);
  }
}

// A file of many blocks goes out in runs, fewer requests than blocks and never more in flight
// than the limit, shorter toward its end; its block list is right whatever the reply order.
TEST(ScanActor, ALongFileGoesOutInRunsWhateverTheReplyOrder) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "newest first" : "oldest first");
    rig_t rig(2);
    auto content = pattern(20 * block - 300, 41);
    write_file(rig.at("long.bin"), content, t0);
    rig.scan(folder_id);
    rig.drive(reverse);
    EXPECT_LE(rig.proxy->most_held, 2u);
    EXPECT_GT(rig.proxy->received, 2u);
    EXPECT_LT(rig.proxy->received, 10u);
    auto updates = rig.coordinator->updates();
    ASSERT_EQ(describe(updates), (names_t{"local_update:long.bin"}));
    expect_blocks(updates[0].file, content);
    EXPECT_EQ(rig.coordinator->completed(), (names_t{folder_id}));
  }
}

TEST(ScanActor, AFailedCheckUnlocksTheFileAndReportsThePath) {
  rig_t rig;
  auto content = pattern(2 * block, 6);
  rig.model.add_download("ro/f.bin", content);
  auto temporary = rig.at("ro/f.bin.tallowmere-tmp");
  write_file(temporary, "wrong size: removed, but the directory is read-only");
  bfs::permissions(rig.at("ro"), bfs::perms(0555));
  no_dac_override_t plain;
  rig.scan(folder_id);
  rig.drive();
  EXPECT_EQ(describe(rig.coordinator->updates()), (names_t{"lock_file:ro/f.bin:0"}));
  auto errors = rig.coordinator->io_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, temporary.string());
  EXPECT_EQ(errors[0].ec.value(), EACCES);
}

TEST(ScanActor, AStrayTemporaryIsNeverCommitted) {
  rig_t rig;
  write_file(rig.at("stray.bin.tallowmere-tmp"), pattern(2 * block, 7), std::time(nullptr) - 5);
  rig.scan(folder_id);
  rig.drive();
  EXPECT_TRUE(rig.coordinator->updates().empty());
  EXPECT_EQ(rig.proxy->received, 0u);
  EXPECT_TRUE(bfs::exists(rig.at("stray.bin.tallowmere-tmp")));
}

TEST(ScanActor, ADigestTimeOutEndsTheActorAndItsSupervisor) {
  rig_t rig;
  write_file(rig.at("a.bin"), pattern(1000, 8), t0);
  rig.scan(folder_id);
  rig.run();
  ASSERT_EQ(rig.proxy->held(), 1u);
  rig.sup->advance(4400ms);
  rig.run();
  EXPECT_EQ(rig.scanner->get_state(), trellis::state_t::operational);
  rig.sup->advance(200ms); // past the actor's init time-out
  rig.run();
  EXPECT_TRUE(rig.journal->contains("fs::scan_actor, on_hash_new, file: " + rig.at("a.bin").string() +
                                    ", block = 0, error: "));
  EXPECT_TRUE(rig.journal->contains("request timeout"));
  EXPECT_EQ(rig.scanner->get_state(), trellis::state_t::shut_down);
  EXPECT_EQ(rig.sup->get_state(), trellis::state_t::shut_down);
  EXPECT_TRUE(rig.coordinator->updates().empty());
}

// -- the real thing: hasher proxy and hashing threads ---------------------------------

struct threads_t {
  std::shared_ptr<hasher_test::journal_sink_t> journal = install_journal();
  network_t network;
  hasher_test::thread_loop_t fs_loop;
  boost::intrusive_ptr<trellis::thread::supervisor_thread_t> fs_sup;
  boost::intrusive_ptr<fs::scan_actor_t> scanner;

  threads_t(std::uint32_t threads, const model::cluster_ptr_t& cluster) : network(threads) {
    fs_loop.ctx.reset(new plain_permissions_context_t());
    fs_sup = fs_loop.ctx->create_supervisor<trellis::thread::supervisor_thread_t>()
                 .timeout(5s)
                 .registry_address(network.registry())
                 .finish();
    scanner = fs_sup->create_actor<fs::scan_actor_t>()
                  .timeout(20s) // also the digest time-out: generous on a loaded machine
                  .fs_config(fs_config)
                  .cluster(cluster)
                  .requested_hashes_limit(threads * 2)
                  .finish();
    network.start();
    fs_loop.start();
  }
  void scan(const std::string& folder) {
    // the journal's lock orders the actor's start before what we read of it
    ASSERT_TRUE(hasher_test::wait_for([&] { return journal->contains("fs::scan_actor, on_start"); }));
    fs_sup->enqueue(trellis::make_message<fs::payload::scan_folder_t>(scanner->get_address(), folder));
  }
  void stop() {
    network.stop(); // the coordinator goes; the fs side follows
    fs_loop.join();
  }
};

TEST(ScanActor, OneScanOfAGeneratedTree) {
  temp_dir_t dir;
  auto at = [&](const std::string& name) { return dir.path / name; };
  scan_model_t model(dir.path);
  auto now = std::time(nullptr);

  auto fresh = pattern(70000, 21);
  write_file(at("new.txt"), fresh, t0);
  auto changed = pattern(2 * block + 3, 22);
  model.add_local("changed.txt", "before", t0);
  write_file(at("changed.txt"), changed, t0 + 1);
  auto same = pattern(4000, 23);
  model.add_local("unchanged.txt", same, t0);
  write_file(at("unchanged.txt"), same, t0);
  model.add_local("deleted.txt", same, t0);
  bfs::create_symlink("unchanged.txt", at("link"));
  write_file(at("empty.txt"), "", t0);
  auto ten = pattern(10 * block - 1, 24);
  write_file(at("sub/ten.bin"), ten, t0);
  auto runs = pattern(40 * block + 17, 25); // goes out in runs of blocks
  write_file(at("sub/runs.bin"), runs, t0);
  auto download = pattern(6 * block - 10, 25);
  auto good = download;
  std::fill(good.begin() + 5 * block, good.end(), '\0');
  model.add_download("good.bin", download);
  write_file(at("good.bin.tallowmere-tmp"), good);
  auto corrupt = download;
  corrupt[2 * block + 7] ^= 1;
  model.add_download("corrupt.bin", download);
  write_file(at("corrupt.bin.tallowmere-tmp"), corrupt);
  model.add_download("outdated.bin", download);
  write_file(at("outdated.bin.tallowmere-tmp"), download, now - 3600);
  model.add_download("mismatch.bin", download);
  write_file(at("mismatch.bin.tallowmere-tmp"), download.substr(7));
  write_file(at("stray.bin.tallowmere-tmp"), download, now - 10);
  auto directory = file_record("photos", "", t0);
  directory.set_type(proto::DIRECTORY);
  model.add_local(directory);
  bfs::create_directories(at("photos"));
  model.add_local("locked/inside.txt", same, t0);
  write_file(at("locked/inside.txt"), same, t0);
  bfs::permissions(at("locked"), bfs::no_perms);
  write_file(at("caf\xe9.txt"), same, t0);

  threads_t rig(3, model.cluster);
  rig.scan(folder_id);
  ASSERT_TRUE(hasher_test::wait_for([&] { return !rig.network.coordinator->completed().empty(); }));
  rig.stop();

  auto updates = rig.network.coordinator->updates();
  EXPECT_EQ(describe(updates), (names_t{"blocks_availability:good.bin:4", "file_availability:unchanged.txt",
                                        "local_update:changed.txt", "local_update:deleted.txt:deleted",
                                        "local_update:empty.txt", "local_update:link", "local_update:new.txt",
                                        "local_update:sub/runs.bin", "local_update:sub/ten.bin", "lock_file:corrupt.bin:0", "lock_file:good.bin:0"}));
  for (auto& u : updates)
    EXPECT_TRUE(u.own) << u.name;
  expect_blocks(find(updates, "local_update", "new.txt")->file, fresh);
  expect_blocks(find(updates, "local_update", "changed.txt")->file, changed);
  expect_blocks(find(updates, "local_update", "sub/ten.bin")->file, ten);
  expect_blocks(find(updates, "local_update", "sub/runs.bin")->file, runs);
  expect_blocks(find(updates, "local_update", "empty.txt")->file, "");
  EXPECT_EQ(find(updates, "local_update", "link")->file.symlink_target(), "unchanged.txt");

  auto errors = rig.network.coordinator->io_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, at("locked").string());
  EXPECT_EQ(errors[0].ec.value(), EACCES);

  EXPECT_TRUE(bfs::exists(at("good.bin.tallowmere-tmp")));
  EXPECT_TRUE(bfs::exists(at("stray.bin.tallowmere-tmp")));
  for (auto name : {"corrupt", "outdated", "mismatch"})
    EXPECT_FALSE(bfs::exists(at(std::string(name) + ".bin.tallowmere-tmp"))) << name;
  EXPECT_TRUE(rig.journal->contains("not valid UTF-8"));
  EXPECT_TRUE(rig.journal->contains("fs::scan_actor, shutdown_finish"));
  EXPECT_TRUE(static_cast<plain_permissions_context_t&>(*rig.fs_loop.ctx).errors().empty());
}

// Every block of a file is read through a descriptor the hashing threads share: all of them are
// closed once the scan is over.
TEST(ScanActor, EveryDescriptorIsClosedWhenTheScanEnds) {
  temp_dir_t dir;
  scan_model_t model(dir.path);
  std::vector<std::string> contents;
  for (std::uint32_t i = 0; i < 6; ++i) {
    contents.push_back(pattern((3 + i) * block + i, 40 + i));
    write_file(dir.path / ("f" + std::to_string(i)), contents.back(), t0);
  }
  threads_t rig(8, model.cluster);
  ASSERT_TRUE(hasher_test::wait_for([&] { return rig.journal->contains("fs::scan_actor, on_start"); }));
  auto before = open_descriptors();
  rig.scan(folder_id);
  ASSERT_TRUE(hasher_test::wait_for([&] { return !rig.network.coordinator->completed().empty(); }));
  // the last reference may go on a hashing thread just after the answer it carried
  EXPECT_TRUE(hasher_test::wait_for([&] { return open_descriptors() == before; }))
      << open_descriptors() << " open, " << before << " before the scan";
  rig.stop();
  auto updates = rig.network.coordinator->updates();
  ASSERT_EQ(updates.size(), contents.size());
  for (std::uint32_t i = 0; i < contents.size(); ++i)
    expect_blocks(find(updates, "local_update", "f" + std::to_string(i))->file, contents[i]);
}

} // namespace
} // namespace tallowmere::test::scan
