/*
 * Exercises the file handle that a download is written through, on real files in a scratch
 * directory made anew for each test. A download of non-zero size is opened at a temporary beside
 * its final name and sized at once; closing it as complete sets its time and renames it, while
 * closing or dropping it incomplete leaves the temporary for a later open to continue. The tests
 * follow that path from open through writes, reads and copies to close, then look at the disk
 * itself rather than trusting the handle. The rest cover refusals: names and links that lead out
 * of the folder, entries in the way, and use after close, each with its exact error code.
 */
#include "fs/error.h"
#include "fs/support/model_file.h"
#include "fs/file.h"
#include "fs/internal/sync_all.h"
#include "fs/utils.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace fs = tallowmere::fs;
namespace bfs = boost::filesystem;

namespace {

// The 64-bit operand matters: 5 * gib does not fit in 32 bits, so a plain int here would overflow
// in the large-file test.
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// Error codes compare equal only if both value and category match, so a check against this also
// pins the system category.
boost::system::error_code sys(int value) { return {value, boost::system::system_category()}; }

// A file that cannot be opened reads as an empty string, so a comparison with non-empty bytes also
// proves that the file exists.
std::string slurp(const bfs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held and does not create parent directories; a symbolic link at the
// path would be followed.
void spill(const bfs::path& path, const std::string& bytes) {
  std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
  out << bytes;
}

class FileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The random part keeps test processes running at the same time out of each other's files.
    base = bfs::temp_directory_path() / bfs::unique_path("tallowmere-fs-%%%%-%%%%-%%%%");
    root = base / "folder";
    // A sibling of the folder, so "../outside" from the root really reaches it and an escape would
    // leave a visible trace.
    outside = base / "outside";
    bfs::create_directories(root / "sub");
    bfs::create_directories(outside);
  }
  void TearDown() override {
    boost::system::error_code ec;
    // The overload taking an error code does not throw, so a failed cleanup cannot end the test
    // with an exception.
    bfs::remove_all(base, ec);
  }

  // Describes a download without a model. With no flag passed, is_complete stays empty and a
  // dropped handle counts as incomplete; a flag that is passed must outlive every handle opened
  // from the description.
  fs::download_t download(std::string name, std::uint64_t size, std::int64_t modified_s = 1600000000,
                          bool* complete = nullptr) const {
    fs::download_t d{root, std::move(name), size, modified_s, {}};
    // The pointer is captured, not the value, so the answer is the flag's state when it is asked,
    // possibly long after the open.
    if (complete)
      d.is_complete = [complete] { return *complete; };
    return d;
  }
  // Opens for writing and hands the handle itself to the caller. The error text is built only on
  // failure, since a successful result has no error to ask for.
  fs::file_t open(std::string name, std::uint64_t size, std::int64_t modified_s = 1600000000,
                  bool* complete = nullptr) const {
    auto r = fs::file_t::open_write(download(std::move(name), size, modified_s, complete));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return std::move(r.value());
  }

  bfs::path base, root, outside;
};

TEST_F(FileTest, OpenWriteCreatesAZeroFilledTemporary) {
  auto file = open("sub/a.bin", 1000);
  EXPECT_TRUE(file.is_temporal());
  // get_path names the file on disk now, while get_path_view already gives the name the download
  // will end up with.
  EXPECT_EQ(file.get_path(), root / "sub" / "a.bin.tallowmere-tmp");
  EXPECT_EQ(file.get_path_view(), (root / "sub" / "a.bin").string());
  EXPECT_EQ(slurp(file.get_path()), std::string(1000, '\0'));
  EXPECT_FALSE(bfs::exists(root / "sub" / "a.bin"));
}

TEST_F(FileTest, ReopenKeepsWrittenBlocks) {
  {
    auto file = open("a.bin", 1000);
    ASSERT_TRUE(file.write(100, "block"));
  } // dropped incomplete: stays a temporary
  // The second open must find the temporary and keep its contents: truncating it here would turn
  // the five bytes at 100 into zeros.
  auto file = open("a.bin", 1000);
  auto back = file.read(100, 5);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), "block");
}

TEST_F(FileTest, OpenWriteSizesAnExistingTemporary) {
  struct {
    const char* name;
    std::size_t on_disk;
  } const cases[] = {{"shorter is extended", 600}, {"longer is truncated", 1500}, {"right size is kept", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the temporary left by the previous row, whose handle was dropped at the end of
    // its iteration.
    spill(root / "b.tallowmere-tmp", std::string(c.on_disk, 'x'));
    auto file = open("b", 1000);
    // With 600 bytes on disk, 600 are kept and 400 zeros follow; with 1500, the first 1000 are
    // kept and no zeros are added.
    auto kept = std::min<std::size_t>(c.on_disk, 1000);
    EXPECT_EQ(slurp(file.get_path()), std::string(kept, 'x') + std::string(1000 - kept, '\0'));
  }
}

// A download of size zero has nothing to wait for, so it skips the temporary: the open itself
// empties the old file at the final name, and close only has the time left to set.
TEST_F(FileTest, EmptyFileOpensTheFinalPath) {
  spill(root / "e", "old contents");
  auto file = open("e", 0, 1234567890);
  EXPECT_FALSE(file.is_temporal());
  EXPECT_EQ(file.get_path(), root / "e");
  EXPECT_EQ(bfs::file_size(root / "e"), 0u);
  ASSERT_TRUE(file.close(true));
  EXPECT_EQ(bfs::last_write_time(root / "e"), 1234567890);
}

TEST_F(FileTest, WritesAndReadsBeyondFourGiB) {
  const std::uint64_t size = 5 * gib + 123;
  // Cut to 32 bits this offset would be 7, so a narrowed offset would land near the start of the
  // file and show up in the reads below.
  const std::uint64_t far = 4 * gib + 7;
  const std::uint64_t edge = 4 * gib - 3; // a write across the 32-bit boundary
  {
    auto file = open("big.bin", size);
    EXPECT_EQ(bfs::file_size(file.get_path()), size);
    ASSERT_TRUE(file.write(far, "far away"));
    // Covers 4 GiB - 3 to 4 GiB + 4, ending before the bytes at 4 GiB + 7, and has to seek back
    // from the previous write.
    ASSERT_TRUE(file.write(edge, "straddle"));
    ASSERT_TRUE(file.write(size - 4, "tail"));
    auto back = file.read(far, 8);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), "far away");
    ASSERT_TRUE(file.close(true));
  }
  auto final_path = root / "big.bin";
  EXPECT_EQ(bfs::file_size(final_path), size);
  struct stat st {};
  ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size. Only a few bytes of
  // the 5 GiB were written, so the allocated space must stay far below the length.
  EXPECT_LT(std::uint64_t(st.st_blocks) * 512, gib) << "the file should be sparse";

  auto reader = fs::file_t::open_read(root, final_path);
  ASSERT_TRUE(reader);
  struct {
    std::uint64_t offset;
    // The last row reads a hole at 2 GiB that no write touched. Its string is built with a count
    // because a literal of NULs would end at the first one.
    std::string bytes;
  } const expected[] = {{far, "far away"}, {edge, "straddle"}, {size - 4, "tail"}, {gib * 2, std::string(4, '\0')}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.offset);
    auto got = reader.value().read(e.offset, e.bytes.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value(), e.bytes);
  }
  // Only two of the four bytes exist: the read fails as a whole instead of returning a short
  // result.
  auto past = reader.value().read(size - 2, 4);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), sys(ENOENT));
}

TEST_F(FileTest, ReadPastEndIsErrorTwoAndLeavesTheHandleUsable) {
  spill(root / "r", std::string(1000, 'r'));
  auto file = fs::file_t::open_read(root, root / "r");
  ASSERT_TRUE(file);
  // 950 + 100 passes the end at 1000, although 50 of the bytes are there.
  auto past = file.value().read(950, 100);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), sys(ENOENT));
  EXPECT_EQ(past.error().category(), boost::system::system_category());
  // the same offset again must seek back rather than trust the failed read's position
  auto again = file.value().read(950, 50);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), std::string(50, 'r'));
  // An offset equal to the size is already past the end for a read of one byte.
  auto next = file.value().read(1000, 1);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), sys(ENOENT));
}

TEST_F(FileTest, ReadsIntoTheCallersMemory) {
  spill(root / "r", "0123456789");
  auto file = fs::file_t::open_read(root, root / "r");
  ASSERT_TRUE(file);
  std::string buffer(4, '#');
  ASSERT_TRUE(file.value().read(3, std::span<char>(buffer)));
  EXPECT_EQ(buffer, "3456");
  // The span's length sets how much is read: "789" replaces the first three characters and the old
  // "6" stays, giving "7896".
  ASSERT_TRUE(file.value().read(7, std::span<char>(buffer).first(3))); // the rest is left alone
  EXPECT_EQ(buffer, "7896");
  auto past = file.value().read(8, std::span<char>(buffer));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), sys(ENOENT));
  // Fills all four bytes, so the result does not depend on what the failed read left in the
  // buffer.
  ASSERT_TRUE(file.value().read(0, std::span<char>(buffer)));
  EXPECT_EQ(buffer, "0123");
}

TEST_F(FileTest, InterleavedReadsAndWritesSeeEachOther) {
  auto file = open("i", 64);
  ASSERT_TRUE(file.write(0, "abcd"));
  ASSERT_TRUE(file.write(4, "efgh")); // continues where the first ended
  // The writes ended at 8, so this read has to move back to 2 and must see bytes written just
  // before.
  auto r1 = file.read(2, 4);          // read right after a write
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1.value(), "cdef");
  // The read covered 2 to 5 and ended at 6, so the offset matches but the direction changes; "XY"
  // replaces "gh".
  ASSERT_TRUE(file.write(6, "XY")); // write right after a read, where it ended
  auto r2 = file.read(0, 10);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2.value(), std::string("abcdefXY") + std::string(2, '\0'));
}

// A download of several write-out steps, written piece by piece in any order and read in
// between, is due a write-out once per step of bytes written (zero pieces over holes are not
// written), and with those started holds exactly its bytes, through the handle and under its
// final name.
TEST_F(FileTest, LargeDownloadWrittenInPiecesReadsBackTheSame) {
  constexpr std::uint64_t step = fs::file_t::writeback_step;
  struct {
    const char* what;
    std::uint64_t size;
    std::uint64_t piece;
    bool backwards;
    bool read_between;
    std::uint64_t zero_every; // every n-th piece is zeros; 0: none
    // One for each full step written, with the remainder not announced: two and a half steps give
    // 2, one and a third give 1, half a step gives 0.
    std::uint64_t hints;      // write-outs due
  } const cases[] = {
      {"in order, 1 MiB pieces", 2 * step + step / 2 + 1234, 1 << 20, false, false, 0, 2},
      {"backwards", 2 * step + 777, 1 << 20, true, false, 0, 2},
      {"odd pieces, read after each write", step + step / 3, 300 * 1024 + 7, false, true, 0, 1},
      {"pieces across steps, some of zeros", 4 * step, 3 << 20, false, true, 2, 1},
      {"below one step", step / 2, 128 * 1024, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected(c.size, '\0');
    // A fixed seed gives the same bytes on every run. It must not be zero, because the shifts and
    // xors below would then stay at zero.
    std::uint32_t seed = 2463534242u;
    for (auto& ch : expected) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      ch = static_cast<char>(seed | 1); // never zero: a zero piece is only one made so
    }
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t at = 0; at < c.size; at += c.piece)
      offsets.push_back(at);
    // The test of zero_every also keeps the loop from running for ever with a stride of 0. A value
    // of 2 blanks pieces 0, 2, 4 and so on.
    for (std::size_t i = 0; c.zero_every && i < offsets.size(); i += c.zero_every) {
      // The last piece may be shorter than the others, so its end is held to the size of the file.
      auto end = std::min(c.size, offsets[i] + c.piece);
      std::fill(expected.begin() + offsets[i], expected.begin() + end, '\0');
    }
    if (c.backwards)
      std::reverse(offsets.begin(), offsets.end());
    // The row's index makes the name unique, so no row opens the file of an earlier one.
    auto name = std::string("piece-") + std::to_string(&c - cases);
    bool complete = false;
    std::uint64_t hints = 0;
    {
      auto file = open(name, c.size, 1600000000, &complete);
      for (auto at : offsets) {
        auto len = std::min(c.piece, c.size - at);
        std::string_view piece(expected.data() + at, len);
        ASSERT_TRUE(file.write(at, piece)) << at;
        // Asked after each write, as the owner of a handle would do; it yields a span only once at
        // least a step of written bytes has gathered.
        if (auto span = file.take_written()) {
          EXPECT_GE(span->size, step);
          EXPECT_EQ(fs::internal::start_writeback(file.descriptor(), span->offset, span->size), 0);
          ++hints;
        }
        if (c.read_between) {
          auto back = file.read(at, len);
          ASSERT_TRUE(back) << at;
          // Compared inside a boolean check so that a mismatch does not print megabytes of binary
          // data.
          ASSERT_TRUE(back.value() == piece) << at;
        }
      }
      // Read before the close, so it must also show bytes that the handle has accepted but the
      // disk may not have yet.
      auto whole = file.read(0, c.size);
      ASSERT_TRUE(whole);
      EXPECT_TRUE(whole.value() == expected);
      ASSERT_TRUE(file.close(true));
    }
    EXPECT_EQ(hints, c.hints);
    EXPECT_FALSE(bfs::exists(root / (name + std::string(fs::temporal_suffix))));
    EXPECT_TRUE(slurp(root / name) == expected);
  }
}

TEST_F(FileTest, CopyMovesBytesBetweenHandles) {
  spill(root / "src", "0123456789");
  auto source = fs::file_t::open_read(root, root / "src");
  ASSERT_TRUE(source);
  auto target = open("dst", 10);
  // Takes source bytes 2 to 5 and puts them at 6 to 9, exactly up to the target's end.
  ASSERT_TRUE(target.copy(6, source.value(), 2, 4));
  auto got = target.read(0, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), std::string(6, '\0') + "2345");
  // 8 + 4 passes the source's ten bytes, so the error is the one a read past the end gives.
  auto bad = target.copy(0, source.value(), 8, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), sys(ENOENT));
}

TEST_F(FileTest, CloseCompleteReplacesTheFinalFile) {
  spill(root / "c", "previous version");
  auto file = open("c", 3, 1500000000);
  ASSERT_TRUE(file.write(0, "new"));
  ASSERT_TRUE(file.close(true));
  EXPECT_FALSE(file.is_open());
  EXPECT_FALSE(bfs::exists(root / "c.tallowmere-tmp"));
  EXPECT_EQ(slurp(root / "c"), "new");
  EXPECT_EQ(bfs::last_write_time(root / "c"), 1500000000);
  // Once the rename is done the handle reports the final name, even though it is closed.
  EXPECT_EQ(file.get_path(), root / "c");
}

TEST_F(FileTest, CloseIncompleteKeepsTheTemporary) {
  auto file = open("p", 10, 1400000000);
  ASSERT_TRUE(file.write(0, "part"));
  ASSERT_TRUE(file.close(false));
  EXPECT_FALSE(bfs::exists(root / "p"));
  // The temporary keeps its full size: four bytes written and six zeros from the sizing at open.
  EXPECT_EQ(slurp(root / "p.tallowmere-tmp"), "part" + std::string(6, '\0'));
  EXPECT_EQ(bfs::last_write_time(root / "p.tallowmere-tmp"), 1400000000);
}

TEST_F(FileTest, FailedRenameLeavesTheTemporaryClosed) {
  // A directory at the final name makes the rename fail, since a file cannot replace a directory.
  bfs::create_directories(root / "q" / "child");
  {
    auto file = open("q", 4);
    auto r = file.close(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category(), boost::system::system_category());
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.get_path(), root / "q.tallowmere-tmp");
  }
  // The flag makes the drop try the same rename. Nobody can receive an error from a drop, so the
  // checks after it look at what is left on disk.
  bool complete = true;
  { auto dropped = open("q", 4, 1600000000, &complete); } // only logged
  EXPECT_TRUE(bfs::exists(root / "q.tallowmere-tmp"));
  EXPECT_TRUE(bfs::is_directory(root / "q" / "child"));
}

TEST_F(FileTest, TheTimeIsSetBeforeTheFinalNameIsTaken) {
  // The rename fails (a directory holds the name): the temporary that would have taken it
  // already carries the download's time, so the final name never shows the time of the writes.
  bfs::create_directories(root / "t" / "child");
  auto file = open("t", 4, 1300000000);
  ASSERT_TRUE(file.write(0, "data"));
  ASSERT_FALSE(file.close(true));
  EXPECT_EQ(bfs::last_write_time(root / "t.tallowmere-tmp"), 1300000000);
}

TEST_F(FileTest, DroppingAHandleClosesByCompleteness) {
  struct {
    const char* name;
    bool complete;
  } const cases[] = {{"complete", true}, {"incomplete", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block below because it is read when the last reference goes, at the
    // block's end.
    bool complete = c.complete;
    {
      fs::file_ptr_t file(new fs::file_t(open(c.name, 4, 1300000000, &complete)));
      ASSERT_TRUE(file->write(0, "done"));
      // Two references share one handle: resetting the first must not close it, and completeness
      // is decided only when the second goes.
      auto copy = file; // the last reference decides
      file.reset();
      EXPECT_TRUE(copy->is_open());
    }
    auto where = c.complete ? root / c.name : fs::make_temporal(root / c.name);
    EXPECT_EQ(bfs::exists(root / c.name), c.complete);
    EXPECT_EQ(slurp(where), "done");
    EXPECT_EQ(bfs::last_write_time(where), 1300000000);
  }
}

TEST_F(FileTest, MovedHandleOwnsTheStream) {
  auto first = open("m", 8);
  fs::file_t second(std::move(first));
  // The moved-from handle is inspected on purpose: it must report itself closed, or two objects
  // would close the same stream.
  EXPECT_FALSE(first.is_open());
  ASSERT_TRUE(second.write(0, "moved"));
  auto other = open("n", 8);
  other = std::move(second); // the handle it held is closed (not complete) on the way
  EXPECT_TRUE(bfs::exists(root / "n.tallowmere-tmp"));
  // The variable was opened for "n" but now holds the handle of "m", so it is "m" that gets its
  // final name.
  ASSERT_TRUE(other.close(true));
  EXPECT_EQ(slurp(root / "m"), "moved" + std::string(3, '\0'));
}

TEST_F(FileTest, RemoveDeletesTheOpenedFile) {
  auto file = open("gone", 100);
  // Removes the temporary, the file this handle has open, and closes the handle too.
  ASSERT_TRUE(file.remove());
  EXPECT_FALSE(bfs::exists(root / "gone.tallowmere-tmp"));
  EXPECT_FALSE(file.is_open());
}

TEST_F(FileTest, FailuresAreErrorCodes) {
  // Occupies the temporary name of a download called "dir", so opening that one for writing meets
  // a directory.
  bfs::create_directories(root / "dir.tallowmere-tmp");
  spill(root / "plain", "x");
  auto reading = fs::file_t::open_read(root, root / "plain");
  ASSERT_TRUE(reading);
  auto of_dir = fs::file_t::open_read(root, root / "sub");
  ASSERT_TRUE(of_dir) << "the C library opens a directory for reading; reading it fails";
  auto closed = open("closed", 10);
  ASSERT_TRUE(closed.close(false));

  // Initialisers in braces run from left to right, so the read past the end happens before the
  // same handle is closed, and the last three rows all meet a handle closed above.
  const std::pair<const char*, boost::system::error_code> cases[] = {
      {"missing directory", fs::file_t::open_write(download("nodir/x", 10)).error()},
      {"missing directory, empty file", fs::file_t::open_write(download("nodir/x", 0)).error()},
      {"directory in the way", fs::file_t::open_write(download("dir", 10)).error()},
      {"missing file", fs::file_t::open_read(root, root / "absent").error()},
      {"unreadable file", of_dir.value().read(0, 1).error()},
      {"read past end", reading.value().read(0, 2).error()},
      {"close of a read handle", reading.value().close(true).error()},
      {"write after close", closed.write(0, "x").error()},
      {"read after close", closed.read(0, 1).error()},
      {"second close", closed.close(true).error()},
  };
  // Paired with the rows above by position; the assertion on the sizes catches a row added to only
  // one of the lists.
  const boost::system::error_code expected[] = {
      sys(ENOENT), sys(ENOENT), sys(EISDIR), sys(ENOENT), sys(EISDIR), sys(ENOENT),
      fs::make_error_code(fs::error_code_t::not_a_download), sys(EBADF), sys(EBADF), sys(EBADF),
  };
  static_assert(std::size(cases) == std::size(expected));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(cases[i].second, expected[i]) << cases[i].second.message();
  }
}

TEST_F(FileTest, RefusesPathsOutsideTheFolder) {
  spill(outside / "secret", "secret");
  // The last two names would stay inside the folder but are refused as well: a name has to be in
  // plain form, without empty or dot components.
  for (std::string name : {"../outside/secret", "/etc/passwd", "sub/../../outside/secret", "", "a//b", "./a"}) {
    SCOPED_TRACE(name);
    auto r = fs::file_t::open_write(download(name, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fs::error_code_t::unsafe_name);
  }
  // Paths are judged by where they lead: the first passes through the root and leaves it, while
  // the last two are the folder itself, which is not a file within it.
  for (auto path : {root / ".." / "outside" / "secret", outside / "secret", root, root / "sub" / ".."}) {
    SCOPED_TRACE(path.string());
    auto r = fs::file_t::open_read(root, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fs::error_code_t::outside_folder);
  }
  EXPECT_EQ(slurp(outside / "secret"), "secret");
  EXPECT_FALSE(bfs::exists(outside / "secret.tallowmere-tmp"));
}

TEST_F(FileTest, NeverWritesThroughALinkAtTheOpenedPath) {
  spill(outside / "victim", "keep me");
  bfs::create_symlink(outside / "victim", root / "l.tallowmere-tmp");
  // Opening through a dangling link with creation allowed would make a new file outside the
  // folder, hence the check for it at the end.
  bfs::create_symlink(outside / "dangling", root / "d.tallowmere-tmp");
  bfs::create_symlink(outside / "victim", root / "z");
  // The first two meet the link at their temporary. "z" is empty and opens its final name
  // directly, so its link sits there instead.
  const std::pair<const char*, std::uint64_t> cases[] = {{"l", 10}, {"d", 10}, {"z", 0}};
  for (const auto& [name, size] : cases) {
    SCOPED_TRACE(name);
    auto r = fs::file_t::open_write(download(name, size));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sys(ELOOP));
  }
  EXPECT_EQ(slurp(outside / "victim"), "keep me");
  EXPECT_FALSE(bfs::exists(outside / "dangling"));
}

TEST_F(FileTest, ModelFileOpensAtItsTemporaryAndTakesTheReference) {
  fs_test::model_folder_t model(root);
  auto file = model.make_file("sub/m.bin", 300000, 1200000000);
  ASSERT_EQ(file->get_blocks_count(), 3u);
  {
    auto opened = fs::file_t::open_write(file);
    ASSERT_TRUE(opened) << opened.error().message();
    auto& handle = opened.value();
    EXPECT_EQ(handle.get_model(), file);
    EXPECT_EQ(handle.get_path(), fs::make_temporal(file->get_path()));
    EXPECT_EQ(handle.get_path_view(), file->get_path().string());
    EXPECT_EQ(bfs::file_size(handle.get_path()), 300000u);
    // The last four bytes of the file: 299996 + 4 = 300000.
    ASSERT_TRUE(handle.write(299996, "last"));
  } // dropped with blocks missing: stays a temporary
  EXPECT_FALSE(bfs::exists(root / "sub" / "m.bin"));

  {
    fs::file_ptr_t handle(new fs::file_t(std::move(fs::file_t::open_write(file).value())));
    // Marks the blocks as present after the handle was opened, so the drop must consult the model
    // at that moment and not remember the state from the open.
    fs_test::model_folder_t::complete(*file);
  } // dropped complete: takes its final name and the model's time
  EXPECT_FALSE(bfs::exists(root / "sub" / "m.bin.tallowmere-tmp"));
  EXPECT_EQ(bfs::file_size(root / "sub" / "m.bin"), 300000u);
  EXPECT_EQ(bfs::last_write_time(root / "sub" / "m.bin"), 1200000000);
  // Written through the first handle, so the reopening in between must have kept the temporary's
  // contents.
  EXPECT_EQ(slurp(root / "sub" / "m.bin").substr(299996), "last");
}

// What a clone leaves when it keeps no handle: the file open_write would open, made and sized
// with the same refusals, and no descriptor left open.
TEST_F(FileTest, PrepareMakesTheDownloadsFileAndClosesIt) {
  enum class before_t { absent, same_size, other_size, link, dangling, pipe };
  struct {
    const char* what;
    before_t before;
    std::int64_t size;
    boost::system::error_code refused;
  } const cases[] = {
      {"absent: a zero-filled temporary", before_t::absent, 5000, {}},
      {"a temporary of the right size keeps its bytes", before_t::same_size, 5000, {}},
      {"a temporary of another size is sized", before_t::other_size, 5000, {}},
      {"empty: the final name", before_t::absent, 0, {}},
      {"a link at the temporary", before_t::link, 5000, sys(ELOOP)},
      {"a dangling link at the temporary", before_t::dangling, 5000, sys(ELOOP)},
      {"a pipe at the temporary, never waited on", before_t::pipe, 5000, fs::error_code_t::not_a_file},
  };
  spill(outside / "victim", "keep me");
  fs_test::model_folder_t model(root);
  auto open_descriptors = [] {
    // The iterator's own descriptor is counted too, but equally in both calls, so it cancels out
    // in the comparison. Reading /proc ties this to Linux.
    return std::distance(bfs::directory_iterator("/proc/self/fd"), bfs::directory_iterator());
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto name = "sub/p" + std::to_string(n++);
    auto file = model.make_file(name, c.size, 1200000000);
    // The path that prepare is expected to create or size: the temporary, or the final name for an
    // empty file.
    auto made = c.size > 0 ? fs::make_temporal(file->get_path()) : file->get_path();
    switch (c.before) {
    case before_t::absent:
      break;
    case before_t::same_size:
      spill(made, std::string(5000, 'k'));
      break;
    case before_t::other_size:
      spill(made, "short");
      break;
    case before_t::link:
      bfs::create_symlink(outside / "victim", made);
      break;
    case before_t::dangling:
      bfs::create_symlink(outside / "dangling", made);
      break;
    case before_t::pipe:
      // Opening a pipe for writing alone normally waits for a reader. None ever comes here, so a
      // blocking open would hang the test.
      ASSERT_EQ(::mkfifo(made.c_str(), 0600), 0);
      break;
    }
    // Counted after the row's own files are set up, so only prepare lies between the two counts.
    auto descriptors = open_descriptors();
    auto r = fs::file_t::prepare(*file);
    EXPECT_EQ(open_descriptors(), descriptors);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.refused);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(bfs::file_size(made), static_cast<std::uintmax_t>(c.size));
    auto size = static_cast<std::size_t>(c.size);
    // For the row with another size this becomes "short" followed by 4995 zeros.
    std::string expected(size, '\0'); // what was there stays, the rest reads as zeros
    if (c.before == before_t::same_size)
      expected = std::string(size, 'k');
    else if (c.before == before_t::other_size)
      expected.replace(0, 5, "short");
    EXPECT_TRUE(slurp(made) == expected);
    // Limited to non-empty files, because for an empty one the final name is the very file that
    // was made.
    EXPECT_FALSE(c.size > 0 && bfs::exists(file->get_path())) << "the final name waits for the finish";
  }
  EXPECT_EQ(slurp(outside / "victim"), "keep me");
  EXPECT_FALSE(bfs::exists(outside / "dangling"));
}

// With no blocks to wait for, the model file counts as complete from the start, so dropping the
// handle without an explicit close is enough to set the model's time.
TEST_F(FileTest, EmptyModelFileIsCompleteAtOnce) {
  fs_test::model_folder_t model(root);
  auto file = model.make_file("empty", 0, 1100000000);
  {
    auto opened = fs::file_t::open_write(file);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened.value().is_temporal());
  }
  EXPECT_TRUE(bfs::exists(root / "empty"));
  EXPECT_EQ(bfs::last_write_time(root / "empty"), 1100000000);
}

} // namespace
