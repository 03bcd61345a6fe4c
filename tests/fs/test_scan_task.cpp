// One scan of one folder, step by step: what the walk yields for each kind of entry on disk and
// each model file, which temporaries it removes, and which names it refuses.

#include "fs/scan_task.h"

#include "fs/error.h"

#include "fs/support/scan_actors.h"
#include "fs/support/scan_model.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/file_info.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>

namespace tallowmere::test::scan {
namespace {

// Records in the model and files on disk share this time, so a test makes one look touched by
// shifting a single side, as with t0 + 1.
constexpr std::time_t t0 = 1'650'000'000;
// Handed to the task as its keeping time. Tests place temporaries on either side of it: an age of
// 3540 seconds is kept, one of exactly 3600 is outdated.
constexpr std::uint32_t keep_seconds = 3600;

// One folder on disk, the model that describes it, and everything its scans returned. Tests set up
// both sides, scan, then look up single results. Nothing here is reset between runs, so a test
// that scans twice clears what it needs to.
struct scan_t {
  std::shared_ptr<hasher_test::journal_sink_t> journal = install_journal();
  temp_dir_t dir;
  // Built from dir.path, so dir must stay declared above it: members are initialised in
  // declaration order.
  scan_model_t model{dir.path};
  std::vector<fs::scan_result_t> results;
  // Counts only the listing steps that run() sees. A step a test takes by calling advance() itself
  // is not included.
  std::size_t listings = 0;

  bfs::path at(const std::string& name) const { return dir.path / name; }
  fs::scan_task_ptr_t task(std::string id = folder_id) {
    return new fs::scan_task_t(model.cluster, std::move(id), config::fs_config_t{keep_seconds, 16});
  }
  /// Runs a whole scan; a short description per step, sorted, without the listings.
  std::vector<std::string> run() { return run(task()); }
  // Drives the task to its end. A bool result is control, not a finding: true means a directory
  // step was done, false means the scan is over. Passing in a task that has already advanced
  // continues it from there, which lets tests change the disk or model between steps.
  std::vector<std::string> run(const fs::scan_task_ptr_t& t) {
    std::vector<std::string> out;
    // The cap turns a task that never returns false into a failed comparison instead of a hanging
    // test.
    for (int steps = 0; steps < 10000; ++steps) {
      auto r = t->advance();
      if (auto* more = std::get_if<bool>(&r)) {
        if (!*more)
          break;
        ++listings;
        continue;
      }
      // The description has to be taken first, because the next line moves the result away.
      out.push_back(describe(r));
      results.push_back(std::move(r));
    }
    // Directory listing order is not fixed, so the result is sorted and each expected list must be
    // in byte order too. For example, "incomplete:resume.bin" precedes
    // "incomplete_removed:closed.bin" because ':' sorts before '_'.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string describe(const fs::scan_result_t& r) const {
    return std::visit(
        [&](auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          // std::visit instantiates this lambda for each alternative, so the types without a file
          // member need their own branch or the last one would not compile.
          if constexpr (std::is_same_v<T, bool>) {
            return "bool";
          } else if constexpr (std::is_same_v<T, fs::scan_errors_t>) {
            // One result can carry several paths. They are joined relative to the folder, so a
            // single failure on locked reads "errors:locked".
            std::string s = "errors";
            for (auto& e : v)
              s += ":" + e.path.lexically_relative(dir.path).string();
            return s;
          } else if constexpr (std::is_same_v<T, fs::unknown_file_t>) {
            return "unknown:" + v.metadata.name();
          } else {
            // Labels are picked by position in the variant, so this table must follow the order of
            // the alternatives in scan_result_t. Reordering them there can still compile and give
            // wrong labels here.
            static constexpr const char* kinds[] = {"",        "",        "changed", "unchanged", "incomplete",
                                                    "removed", "incomplete_removed", "", "file_error"};
            // The visitor only has the unwrapped value, so a copy is wrapped in a variant again
            // just to read its index.
            return std::string(kinds[fs::scan_result_t(v).index()]) + ":" + std::string(v.file->get_name());
          }
        },
        r);
  }
  // Returns the first result of type T for that name, or null. The type matters because one name
  // can yield two results, such as a changed file and its incomplete temporary. The pointer refers
  // into results, so another run or a clear() invalidates it.
  template <typename T> const T* find(std::string_view name) const {
    for (auto& r : results)
      if (auto* v = std::get_if<T>(&r)) {
        // An unknown file has no model file to ask yet, so its name comes from the new metadata.
        if constexpr (std::is_same_v<T, fs::unknown_file_t>) {
          if (v->metadata.name() == name)
            return v;
        } else if (v->file->get_name() == name) {
          return v;
        }
      }
    return nullptr;
  }
};

using names_t = std::vector<std::string>;

// False for a result that is no bool at all, so is(r, false) is not the opposite of is(r, true): a
// finding fails both.
bool is(const fs::scan_result_t& r, bool value) {
  auto* b = std::get_if<bool>(&r);
  return b && *b == value;
}

TEST(ScanTask, EmptyFolderListsItsRootThenEnds) {
  scan_t s;
  auto task = s.task();
  // Even with nothing inside, the root costs one listing step, and the end is reported by a
  // separate one.
  EXPECT_TRUE(is(task->advance(), true));
  EXPECT_TRUE(is(task->advance(), false));
}

TEST(ScanTask, AFolderNotSharedLocallyEndsAtOnce) {
  scan_t s;
  EXPECT_TRUE(is(s.task("no such folder")->advance(), false));
}

TEST(ScanTask, ModelFilesAgainstTheDisk) {
  scan_t s;
  auto same = pattern(1000, 1);
  s.model.add_local("same.txt", same, t0);
  write_file(s.at("same.txt"), same, t0);
  s.model.add_local("bigger.txt", same, t0);
  // Time equal, size different: 1000 bytes recorded, 1004 on disk.
  write_file(s.at("bigger.txt"), same + "more", t0);
  s.model.add_local("touched.txt", same, t0);
  // Content and size equal, time one second later. That alone makes it changed, so the scan judges
  // by metadata and does not compare content.
  write_file(s.at("touched.txt"), same, t0 + 1);
  s.model.add_local("gone.txt", same, t0);
  auto deleted = file_record("deleted.txt", "", t0);
  // A record already marked deleted, with nothing on disk, agrees with the disk. It must come out
  // unchanged, not removed a second time.
  deleted.set_deleted(true);
  s.model.add_local(deleted);
  auto link = file_record("link", "", t0);
  link.set_type(proto::SYMLINK);
  link.set_symlink_target("same.txt");
  s.model.add_local(link);
  // The record says same.txt, so only the target differs from the kept link below. Both links get
  // the current time on disk while their records say t0, which shows that a link is compared by
  // target and not by time.
  bfs::create_symlink("bigger.txt", s.at("link"));
  auto kept_link = link;
  kept_link.set_name("kept-link");
  s.model.add_local(kept_link);
  bfs::create_symlink("same.txt", s.at("kept-link"));
  // a sub-second difference is no change
  write_file(s.at("fraction.txt"), same);
  s.model.add_local("fraction.txt", same, t0);
  // The first entry is the access time, the second the modification time. The latter is one
  // nanosecond short of t0 + 1 and must still count as t0.
  timespec times[2] = {{t0, 0}, {t0, 999'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s.at("fraction.txt").c_str(), times, 0), 0);

  EXPECT_EQ(s.run(), (names_t{"changed:bigger.txt", "changed:link", "changed:touched.txt", "removed:gone.txt",
                              "unchanged:deleted.txt", "unchanged:fraction.txt", "unchanged:kept-link",
                              "unchanged:same.txt"}));
  // The result carries what was found on disk, not what the model recorded.
  auto* bigger = s.find<fs::changed_meta_t>("bigger.txt");
  ASSERT_TRUE(bigger);
  EXPECT_EQ(bigger->size, 1004u);
  EXPECT_EQ(bigger->modified_s, t0);
  auto* touched = s.find<fs::changed_meta_t>("touched.txt");
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->size, 1000u);
  EXPECT_EQ(touched->modified_s, t0 + 1);
  auto* changed_link = s.find<fs::changed_meta_t>("link");
  ASSERT_TRUE(changed_link);
  EXPECT_EQ(changed_link->symlink_target, "bigger.txt");
}

TEST(ScanTask, NewEntriesBecomeRecords) {
  scan_t s;
  write_file(s.at("sub/new.txt"), "hello", t0);
  // Set explicitly so that the umask of the test process cannot alter the value expected below.
  bfs::permissions(s.at("sub/new.txt"), bfs::perms(0640));
  write_file(s.at("empty"), "", t0 + 5);
  bfs::create_symlink("sub/new.txt", s.at("ln"));
  // An entry that is neither file, link nor directory gives no result when the model does not know
  // it; the journal is the only trace.
  ASSERT_EQ(::mkfifo(s.at("fifo").c_str(), 0600), 0);

  EXPECT_EQ(s.run(), (names_t{"unknown:empty", "unknown:ln", "unknown:sub/new.txt"}));
  EXPECT_EQ(s.listings, 2u); // the root and sub
  auto* file = s.find<fs::unknown_file_t>("sub/new.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, s.at("sub/new.txt"));
  EXPECT_EQ(file->metadata.type(), proto::FILE);
  EXPECT_EQ(file->metadata.size(), 5);
  EXPECT_EQ(file->metadata.modified_s(), t0);
  EXPECT_EQ(file->metadata.permissions(), 0640u);
  EXPECT_FALSE(file->metadata.deleted());
  // The record is made from metadata alone: even a file of 5 bytes comes without blocks and with a
  // block size of 0.
  EXPECT_EQ(file->metadata.block_size(), 0);
  EXPECT_EQ(file->metadata.blocks_size(), 0);
  auto* link = s.find<fs::unknown_file_t>("ln");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->metadata.type(), proto::SYMLINK);
  // The target is kept as written in the link, relative, not resolved to a full path.
  EXPECT_EQ(link->metadata.symlink_target(), "sub/new.txt");
  EXPECT_TRUE(s.journal->contains("unknown/unimplemented file type"));
  EXPECT_TRUE(s.journal->contains(s.at("fifo").string()));
}

TEST(ScanTask, DirectoriesGoBreadthFirstAndTheirEntriesBeforeTheirChecks) {
  scan_t s;
  write_file(s.at("a/x"), "x", t0);
  write_file(s.at("a/deep/y"), "y", t0);
  write_file(s.at("b/z"), "z", t0);
  write_file(s.at("top"), "t", t0);
  // With one new and one known file in the root, the order of its steps is fully determined and
  // can be compared unsorted.
  s.model.add_local("known", "k", t0);
  write_file(s.at("known"), "k", t0);
  auto task = s.task();
  std::vector<std::string> order;
  for (int i = 0; i < 100; ++i) {
    auto r = task->advance();
    if (is(r, false))
      break;
    order.push_back(is(r, true) ? "list" : s.describe(r));
  }
  // the root's new entry, then its checked file; a and b (in listing order) before a/deep
  ASSERT_EQ(order.size(), 9u);
  // The nine steps split into 3 for the root, 4 for a and b, and 2 for a/deep. The size assertion
  // above keeps these iterator ranges valid.
  EXPECT_EQ(names_t(order.begin(), order.begin() + 3), (names_t{"list", "unknown:top", "unchanged:known"}));
  // Whether a or b is listed first depends on the file system, so this part is sorted and proves
  // only that both precede a/deep.
  names_t middle(order.begin() + 3, order.begin() + 7);
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (names_t{"list", "list", "unknown:a/x", "unknown:b/z"}));
  EXPECT_EQ(names_t(order.begin() + 7, order.end()), (names_t{"list", "unknown:a/deep/y"}));
}

// A failed listing says nothing about what lies below, so no file under locked is reported
// removed, not even deeper/more.txt, which was never written. Treating them as removed would turn
// a permission problem into deletions. Files elsewhere are still judged: gone.txt is removed.
TEST(ScanTask, AnUnlistableDirectoryHidesItsFiles) {
  scan_t s;
  s.model.add_local("locked/inside.txt", "i", t0);
  s.model.add_local("locked/deeper/more.txt", "m", t0);
  s.model.add_local("gone.txt", "g", t0);
  write_file(s.at("locked/inside.txt"), "i", t0);
  bfs::permissions(s.at("locked"), bfs::no_perms);
  // Mode bits do not bind a process with the DAC override capability, as root usually has, so the
  // directory could still be listed. This object must live through the run.
  no_dac_override_t plain;
  EXPECT_EQ(s.run(), (names_t{"errors:locked", "removed:gone.txt"}));
}

// Unlike an unlistable directory, one that no longer exists is proof that its files are gone, so
// there is no error and the removal is reported.
TEST(ScanTask, ADirectoryThatVanishesIsSkippedAndItsFilesAreRemoved) {
  scan_t s;
  s.model.add_local("sub/a.txt", "a", t0);
  write_file(s.at("sub/a.txt"), "a", t0);
  auto task = s.task();
  ASSERT_TRUE(is(task->advance(), true)); // the root, which queues sub
  bfs::remove_all(s.at("sub"));
  EXPECT_EQ(s.run(task), (names_t{"removed:sub/a.txt"}));
  // The root was stepped by hand and is not counted. The one step here is sub, which still takes
  // its turn although it has vanished.
  EXPECT_EQ(s.listings, 1u);
}

// The name still exists, so this is neither a removal nor a change of content. An unknown pipe, by
// contrast, yields no result at all.
TEST(ScanTask, AModelFileThatIsNowAPipeIsAnError) {
  scan_t s;
  s.model.add_local("p", "data", t0);
  ASSERT_EQ(::mkfifo(s.at("p").c_str(), 0600), 0);
  EXPECT_EQ(s.run(), (names_t{"file_error:p"}));
  auto* error = s.find<fs::file_error_t>("p");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->ec, fs::make_error_code(fs::error_code_t::not_a_file));
}

TEST(ScanTask, AModelLinkThatIsNowAFileStaysUnchanged) {
  scan_t s;
  auto link = file_record("l", "", t0);
  link.set_type(proto::SYMLINK);
  link.set_symlink_target("x");
  s.model.add_local(link);
  write_file(s.at("l"), "now a file", t0);
  EXPECT_EQ(s.run(), (names_t{"unchanged:l"}));
  EXPECT_TRUE(s.journal->contains("not implemented change tracking: symlink -> non-symblink"));
}

// Directory records that still have their directory yield nothing, not even an unchanged result,
// so photos and photos/2023 are absent from the expected list.
TEST(ScanTask, ADirectoryRecordIsRemovedOnlyWhenItsDirectoryIsGone) {
  scan_t s;
  auto dir = file_record("photos", "", t0);
  dir.set_type(proto::DIRECTORY);
  s.model.add_local(dir);
  dir.set_name("photos/2023");
  s.model.add_local(dir);
  dir.set_name("old");
  s.model.add_local(dir);
  bfs::create_directories(s.at("photos/2023"));
  EXPECT_EQ(s.run(), (names_t{"removed:old"}));
}

TEST(ScanTask, NamesThatAreNotUtf8AreSkipped) {
  scan_t s;
  // A hex escape takes in every hex digit that follows, so the character after each one in these
  // literals must not be one; here the dot ends it.
  write_file(s.at("bad\xff.txt"), "b", t0);
  write_file(s.at("dir\xc0\xaf/inside.txt"), "i", t0); // an overlong "/"
  // The name of this link is fine; its target is what gets it refused.
  bfs::create_symlink("target\xfe", s.at("odd-link"));
  write_file(s.at("fine-\xc3\xa9t\xc3\xa9.txt"), "f", t0);
  auto link = file_record("model-link", "", t0);
  link.set_type(proto::SYMLINK);
  link.set_symlink_target("somewhere");
  s.model.add_local(link);
  bfs::create_symlink("now\xff", s.at("model-link"));

  // A refused entry the model does not know is dropped silently from the results. One it does know
  // becomes an error, so that it is not mistaken for a removed file.
  EXPECT_EQ(s.run(), (names_t{"file_error:model-link", "unknown:fine-\xc3\xa9t\xc3\xa9.txt"}));
  EXPECT_EQ(s.listings, 1u); // the directory of a bad name is not walked
  auto* error = s.find<fs::file_error_t>("model-link");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->ec.value(), EILSEQ);
  // Two bad names and two bad link targets, one journal entry each.
  EXPECT_EQ(s.journal->count("not valid UTF-8"), 4u);
}

TEST(ScanTask, Utf8Check) {
  struct utf8_case_t {
    const char* name;
    std::string_view text;
    bool valid;
  };
  // Several refused texts have well-formed lead and continuation bytes and are wrong only by
  // value: overlong forms, surrogates and code points beyond the limit. A check of the byte
  // pattern alone would accept them.
  const utf8_case_t cases[] = {
      {"ascii", "plain/name.txt", true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "a\x80", false},
      {"overlong two bytes", "\xc1\xbf", false},
      {"overlong three bytes", "\xe0\x9f\xbf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated", "\xe2\x82", false},
      {"latin-1", "caf\xe9", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::is_valid_utf8(c.text), c.valid);
  }
}

TEST(ScanTask, TemporariesOfDownloads) {
  scan_t s;
  // Read once, so that the ages below are all measured from the same moment.
  auto now = std::time(nullptr);
  auto content = pattern(300000, 2);
  // resumable: young, with its source, of the source's size
  s.model.add_download("resume.bin", content);
  // Age 3600 - 60 = 3540 seconds, which leaves a minute for a slow test run. The content is all
  // zeros, unlike the source, so only the size has to match for a temporary to be resumable.
  write_file(s.at("resume.bin.tallowmere-tmp"), std::string(content.size(), '\0'), now - keep_seconds + 60);
  // too old: exactly the keeping time
  s.model.add_download("old.bin", content);
  // The limit itself already counts as outdated, and time passing during the test can only make
  // the file older.
  write_file(s.at("old.bin.tallowmere-tmp"), std::string(content.size(), '\0'), now - keep_seconds);
  // the wrong size
  s.model.add_download("short.bin", content);
  write_file(s.at("short.bin.tallowmere-tmp"), "short");
  // the peer moved on: the recorded source version is gone
  s.model.add_download("moved.bin", content);
  write_file(s.at("moved.bin.tallowmere-tmp"), std::string(content.size(), '\0'));
  // The temporary has the size of the version recorded as its source, so the missing source is the
  // only reason left to remove it.
  s.model.update_peer("moved.bin", content + "x");
  // cannot be opened
  s.model.add_download("closed.bin", content);
  write_file(s.at("closed.bin.tallowmere-tmp"), std::string(content.size(), '\0'));
  // Deleting a file needs write access to its directory, not to the file, so one that cannot be
  // opened can still be removed.
  bfs::permissions(s.at("closed.bin.tallowmere-tmp"), bfs::no_perms);
  no_dac_override_t plain;

  // a download without its final file is not a removed file
  EXPECT_EQ(s.run(), (names_t{"incomplete:resume.bin", "incomplete_removed:closed.bin", "incomplete_removed:moved.bin",
                              "incomplete_removed:old.bin", "incomplete_removed:short.bin"}));
  for (auto name : {"old", "short", "moved", "closed"})
    EXPECT_FALSE(bfs::exists(s.at(std::string(name) + ".bin.tallowmere-tmp"))) << name;
  ASSERT_TRUE(bfs::exists(s.at("resume.bin.tallowmere-tmp")));
  auto* resume = s.find<fs::incomplete_t>("resume.bin");
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->temporal->get_path(), s.at("resume.bin.tallowmere-tmp"));
  for (auto line : {"removing outdated temporally", "removing size-mismatched temporally", "source file missing for",
                    "which cannot open"})
    EXPECT_TRUE(s.journal->contains(line)) << line;

  // the next scan finds neither their temporaries nor their final files: still no removal
  s.results.clear();
  // The records still wait for their downloads, so the same outcome is reported although four
  // temporaries are already gone. The results were cleared before this run, which also ended the
  // life of the object resume points to.
  EXPECT_EQ(s.run(), (names_t{"incomplete:resume.bin", "incomplete_removed:closed.bin", "incomplete_removed:moved.bin",
                              "incomplete_removed:old.bin", "incomplete_removed:short.bin"}));
}

// The peer's file is locked while its blocks are written: its temporary, whatever it holds or
// its size, is left to that download, neither re-checked nor removed.
TEST(ScanTask, TheTemporaryOfADownloadInProgressIsLeftAlone) {
  struct case_t {
    const char* name;
    // Zero stands for "as large as the source", not for an empty file; both uses below translate
    // it.
    std::size_t size; // of the temporary, against the source's
    bool locked;
    names_t expected;
  } cases[] = {
      {"of the source's size, being written", 0, true, {}},
      {"of another size, being written", 5, true, {}},
      {"of the source's size, no download on it", 0, false, {"incomplete:f"}},
      {"of another size, no download on it", 5, false, {"incomplete_removed:f"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    scan_t s;
    auto content = pattern(300000, 6);
    s.model.add_download("f", content);
    write_file(s.at("f.tallowmere-tmp"), std::string(c.size ? c.size : content.size(), 'x'));
    // The lock goes on the peer's file, reached through the source of the local record, not on the
    // local record itself.
    if (c.locked)
      s.model.apply(model::diff::modify::lock_file_t(*s.model.local_file("f")->get_source(), true));
    EXPECT_EQ(s.run(), c.expected);
    // Where no result is expected, the temporary must still be there. The other cases are settled
    // by their result.
    EXPECT_TRUE(bfs::exists(s.at("f.tallowmere-tmp")) || !c.expected.empty());
    if (c.locked) {
      EXPECT_EQ(bfs::file_size(s.at("f.tallowmere-tmp")), c.size ? c.size : content.size());
    }
  }
}

// Neither check may hide the other: the old file under the final name is a local change, while the
// full-size temporary beside it remains resumable.
TEST(ScanTask, AFileAndItsTemporaryAreCheckedApart) {
  scan_t s;
  auto content = pattern(200000, 3);
  s.model.add_download("a", content);
  write_file(s.at("a"), "an older version");
  write_file(s.at("a.tallowmere-tmp"), std::string(content.size(), '\0'));
  EXPECT_EQ(s.run(), (names_t{"changed:a", "incomplete:a"}));
}

// A download reaches the disk and the model at different moments, and a scan can fall in between.
// Each case places those events at chosen points around the root's listing and checks that only a
// real local edit comes out as changed.
TEST(ScanTask, ADownloadPutInPlaceDuringTheScanIsNoLocalChange) {
  static constexpr std::time_t peer_time = 1'600'000'000; // what the peer's records say
  auto v0 = pattern(1000, 4);
  auto v1 = pattern(2000, 5);
  using step_t = std::function<void(scan_t&)>;
  step_t nothing = [](scan_t&) {};
  step_t recorded = [&](scan_t& s) { // scanned earlier, as it is on disk
    s.model.add_local("f", v0, t0);
    write_file(s.at("f"), v0, t0);
  };
  // The file actor's part: the download takes its final name with the peer's time.
  step_t in_place = [&](scan_t& s) { write_file(s.at("f"), v1, peer_time); };
  step_t acknowledged = [&](scan_t& s) {
    s.model.apply(model::diff::modify::finish_file_ack_t(*s.model.local_file("f")));
  };
  step_t cloned = [&](scan_t& s) { s.model.add_download("f", v1); };
  // Locks the local record itself, unlike the test above, which locks the peer's file.
  step_t locked = [&](scan_t& s) { s.model.apply(model::diff::modify::lock_file_t(*s.model.local_file("f"), true)); };
  // The returned step holds its own copy of the list, because the argument is gone by the time it
  // runs. The steps inside refer to v0 and v1 by reference, so they must not outlive this test.
  auto all = [](std::vector<step_t> steps) -> step_t {
    return [steps](scan_t& s) {
      for (auto& step : steps)
        step(s);
    };
  };
  // The record must exist before it can be acknowledged, and the file is in place before the model
  // is told so.
  step_t finished = all({cloned, in_place, acknowledged});
  struct case_t {
    const char* name;
    step_t before_task, before_listing, after_listing;
    names_t expected;
  } cases[] = {
      {"a new file finished before the listing", nothing, finished, nothing, {"unchanged:f"}},
      {"a new file finished after the listing", in_place, nothing, all({cloned, acknowledged}), {"unchanged:f"}},
      {"a local file replaced by a download", recorded, finished, nothing, {"unchanged:f"}},
      {"in place, its acknowledgement still on the way", recorded, all({cloned, in_place}), nothing, {}},
      // the acknowledgement was lost with the last run: the record is let go, not changed
      {"in place, the record locked since the load", recorded, all({cloned, in_place, locked}), nothing,
       {"incomplete_removed:f"}},
      {"a local file gone, then replaced by a download after the listing",
       [&](scan_t& s) { s.model.add_local("f", v0, t0); }, nothing, finished, {}},
      // what the user did to a file being downloaded is still a change
      {"a local edit during a download", recorded,
       all({cloned, [&](scan_t& s) { write_file(s.at("f"), v0 + "edit", t0 + 5); }}), nothing, {"changed:f"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    scan_t s;
    c.before_task(s);
    // The same task is used throughout: it is created, the model or disk may change, the root is
    // listed, they may change again, and run() finishes it. Creating a new task later would lose
    // the stale listing that the after_listing cases depend on.
    auto task = s.task();
    c.before_listing(s);
    ASSERT_TRUE(is(task->advance(), true)); // the root's listing
    c.after_listing(s);
    EXPECT_EQ(s.run(task), c.expected);
  }
}

// No download record claims these temporaries, so age alone decides: 10 seconds stays, 3601 goes,
// in subdirectories as well. Either way they show up only in the journal and on disk, not among
// the results.
TEST(ScanTask, StrayTemporariesAreLeftOrRemovedOnceOutdated) {
  scan_t s;
  auto now = std::time(nullptr);
  write_file(s.at("young.bin.tallowmere-tmp"), "partial", now - 10);
  write_file(s.at("sub/old.bin.tallowmere-tmp"), "partial", now - keep_seconds - 1);
  // a temporary of a name that is a link in the model is as stray
  auto link = file_record("l", "", t0);
  link.set_type(proto::SYMLINK);
  link.set_symlink_target("x");
  s.model.add_local(link);
  bfs::create_symlink("x", s.at("l"));
  write_file(s.at("l.tallowmere-tmp"), "partial", now - 10);

  EXPECT_EQ(s.run(), (names_t{"unchanged:l"})); // never a new file
  EXPECT_TRUE(bfs::exists(s.at("young.bin.tallowmere-tmp")));
  EXPECT_TRUE(bfs::exists(s.at("l.tallowmere-tmp")));
  EXPECT_FALSE(bfs::exists(s.at("sub/old.bin.tallowmere-tmp")));
  // The two are young.bin's and the one beside the link; the outdated one is journalled with a
  // different message.
  EXPECT_EQ(s.journal->count("leaving stray temporary"), 2u);
  EXPECT_TRUE(s.journal->contains("removing outdated stray temporary '" + s.at("sub/old.bin.tallowmere-tmp").string()));
}

} // namespace
} // namespace tallowmere::test::scan
