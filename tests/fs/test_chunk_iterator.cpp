// The block readers of the scan: how a new file is cut, how the replies of a temporary's blocks
// are matched by index, and where reading stops.

#include "fs/chunk_iterator.h"

#include "fs/support/scan_model.h"
#include "model/file_info.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fstream>

namespace tallowmere::test::scan {
namespace {

constexpr std::size_t block = 128 << 10;

// The member order matters: the model is rooted at the directory and the task takes the model's
// cluster. Destruction runs the other way, so the directory goes last.
struct fixture_t {
  temp_dir_t dir;
  scan_model_t model{dir.path};
  fs::scan_task_ptr_t task{new fs::scan_task_t(model.cluster, folder_id, config::fs_config_t{86400, 16})};

  fs::file_ptr_t open(const bfs::path& path) {
    auto opened = fs::file_t::open_read(dir.path, path);
    EXPECT_TRUE(opened) << opened.error().message();
    return fs::file_ptr_t(new fs::file_t(std::move(opened.value())));
  }
  // The record carries a size and a block size but no block list, so the iterator has to work out
  // the cut itself. A `block_size` of 0 stands for none recorded.
  fs::new_chunk_iterator_t new_file(const std::string& name, std::string_view content, std::int32_t block_size = 0) {
    write_file(dir.path / name, content);
    proto::FileInfo record;
    record.set_name(name);
    record.set_size(static_cast<std::int64_t>(content.size()));
    record.set_block_size(block_size);
    return fs::new_chunk_iterator_t(task, record, open(dir.path / name));
  }
  /// A download of `content` whose temporary holds `on_disk`.
  fs::chunk_iterator_t download(const std::string& name, std::string_view content, std::string_view on_disk) {
    // The model expects the digests of `content` whatever the temporary holds, so a test can make
    // the two differ through `on_disk`.
    auto local = model.add_download(name, content);
    auto path = dir.path / (name + ".tallowmere-tmp");
    write_file(path, on_disk);
    return fs::chunk_iterator_t(task, local, local->get_source(), open(path));
  }
};

// `hint` is the block size written in the record, and `lengths` are the expected blocks in file
// order.
struct cut_case_t {
  const char* name;
  std::size_t size;
  std::int32_t hint;
  std::vector<std::size_t> lengths;
};

TEST(NewChunkIterator, CutsFilesIntoTheirBlocks) {
  // 300000 is twice 131072 plus 37856. A recorded 1 MiB is kept, so 131073 bytes stay one block; a
  // recorded 300000 is passed over, and 393216 bytes are cut into three blocks of 128 KiB.
  const cut_case_t cases[] = {
      {"300000 bytes", 300000, 0, {131072, 131072, 37856}},
      {"one byte", 1, 0, {1}},
      {"128 KiB + 1 with a recorded block size of 1 MiB", block + 1, 1 << 20, {block + 1}},
      {"a recorded block size that is not a table size", 3 * block, 300000, {block, block, block}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_t f;
    auto content = pattern(c.size, 3);
    auto it = f.new_file("a.bin", content, c.hint);
    std::vector<fs::chunk_t> chunks;
    // Everything is read before the first reply, so the blocks in flight add up to the whole file.
    while (it.has_more_chunks()) {
      auto chunk = it.read();
      ASSERT_TRUE(chunk) << chunk.error().message();
      chunks.push_back(std::move(chunk.value()));
    }
    ASSERT_EQ(chunks.size(), c.lengths.size());
    EXPECT_EQ(it.get_in_flight().size(), c.lengths.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].index, i);
      EXPECT_EQ(chunks[i].data, content.substr(offset, c.lengths[i]));
      offset += c.lengths[i];
    }
    // Reading to the end is not enough: completion waits for the replies.
    EXPECT_FALSE(it.is_complete());
    // replies in any order complete it
    for (std::size_t i = chunks.size(); i-- > 0;)
      it.ack(chunks[i].index, sha256(chunks[i].data), adler32(chunks[i].data),
             static_cast<std::uint32_t>(chunks[i].data.size()));
    EXPECT_TRUE(it.is_complete());
    ASSERT_EQ(it.get_results().size(), chunks.size());
    // Results are kept by block index, not by arrival: the last block is answered first here and
    // still stands at the back.
    EXPECT_EQ(it.get_results().back().length, c.lengths.back());

    // placed for a reader elsewhere: the same blocks, nothing read here
    auto placed = f.new_file("a.bin", content, c.hint);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      ASSERT_TRUE(placed.has_more_chunks());
      auto place = placed.next_block();
      EXPECT_EQ(place.index, i);
      EXPECT_EQ(place.offset, at);
      EXPECT_EQ(place.size, c.lengths[i]);
      at += c.lengths[i];
    }
    EXPECT_FALSE(placed.has_more_chunks());
    // A block that was only placed counts as in flight just like one that was read.
    EXPECT_EQ(placed.get_in_flight().size(), c.lengths.size());
  }
}

// A block read elsewhere that could not be read leaves the iterator invalid: never complete,
// even once every other block is answered.
TEST(NewChunkIterator, ABlockThatFailedElsewhereMakesItInvalid) {
  fixture_t f;
  auto content = pattern(3 * block, 4);
  auto it = f.new_file("a.bin", content);
  // All three blocks are handed out before any answer, so the failure below meets one answered
  // block and one still outstanding.
  for (int i = 0; i < 3; ++i)
    (void)it.next_block();
  auto ack = [&](std::uint32_t i) {
    auto bytes = content.substr(i * block, block);
    it.ack(i, sha256(bytes), adler32(bytes), static_cast<std::uint32_t>(bytes.size()));
  };
  ack(2);
  it.fail(1);
  EXPECT_TRUE(it.is_invalid());
  EXPECT_FALSE(it.has_more_chunks());
  // A reply that arrives after the failure is still taken and removes its block from flight.
  ack(0);
  EXPECT_TRUE(it.get_in_flight().empty());
  // Nothing in flight does not mean complete; the failed block decides.
  EXPECT_FALSE(it.is_complete());
}

// Runs for a reader elsewhere: consecutive blocks, never past the file's end, the last one
// short where the file ends so.
TEST(NewChunkIterator, RunsPlaceConsecutiveBlocks) {
  // The expected place of one run: its first block, how many blocks it has and the length of its
  // last one.
  struct run_t {
    std::uint32_t index;
    std::uint32_t count;
    std::uint32_t last_size; // 0 for a single block
  };
  struct run_case_t {
    const char* name;
    std::size_t size;
    std::vector<std::uint32_t> most; // asked per run
    std::vector<run_t> runs;
  };
  // 7 * 131072 + 5 bytes are eight blocks. Asking for three at a time gives runs at 0, 3 and 6;
  // the last has only two blocks left, the second of them 5 bytes long. Asking for ten of a file
  // of two blocks gives both.
  const run_case_t cases[] = {
      {"runs of three, the file's end shortening the last", 7 * block + 5, {3, 3, 3}, {{0, 3, block}, {3, 3, block}, {6, 2, 5}}},
      {"a run of one is a block", 2 * block, {1, 1}, {{0, 1, 0}, {1, 1, 0}}},
      {"asked more than there is", block + 9, {10}, {{0, 2, 9}}},
      {"a short file", 1000, {4}, {{0, 1, 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_t f;
    auto content = pattern(c.size, 5);
    auto it = f.new_file("a.bin", content);
    std::vector<fs::new_chunk_iterator_t::block_place_t> places;
    for (auto most : c.most)
      places.push_back(it.next_run(most));
    // The requests of each case together use up the file.
    EXPECT_FALSE(it.has_more_chunks());
    ASSERT_EQ(places.size(), c.runs.size());
    std::uint32_t in_flight = 0;
    for (std::size_t i = 0; i < places.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(places[i].index, c.runs[i].index);
      EXPECT_EQ(places[i].offset, std::uint64_t{c.runs[i].index} * block);
      // `size` is the length of a run's first block, so a short end shows only in `last_size`. The
      // file of 1000 bytes is a single block of size 1000.
      EXPECT_EQ(places[i].size, std::min<std::size_t>(block, c.size));
      EXPECT_EQ(places[i].count, c.runs[i].count);
      EXPECT_EQ(places[i].last_size, c.runs[i].last_size);
      in_flight += c.runs[i].count;
    }
    // Blocks are counted here, not runs: the first case has 3 + 3 + 2 = 8 in flight.
    EXPECT_EQ(it.get_in_flight().size(), in_flight);
  }
}

// A run answered up to a failed read: the blocks before it are recorded, it and the rest are
// failed, and nothing stays in flight.
TEST(NewChunkIterator, ARunFailedInItsMiddleKeepsTheEarlierDigests) {
  fixture_t f;
  auto content = pattern(5 * block, 6);
  auto it = f.new_file("a.bin", content);
  auto run = it.next_run(5);
  ASSERT_EQ(run.count, 5u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto bytes = content.substr(i * block, block);
    it.ack(i, sha256(bytes), adler32(bytes), block);
  }
  // The first failure already makes the iterator invalid, but each remaining block must be failed
  // too, or it would stay in flight.
  for (std::uint32_t i = 2; i < 5; ++i)
    it.fail(i);
  EXPECT_TRUE(it.is_invalid());
  EXPECT_TRUE(it.get_in_flight().empty());
  EXPECT_FALSE(it.is_complete());
  // Digests recorded before the failure stay readable, while an unanswered block keeps an entry
  // with an empty digest. A caller must therefore look at the validity, not only at the results.
  EXPECT_EQ(it.get_results()[1].digest, sha256(content.substr(block, block)));
  EXPECT_TRUE(it.get_results()[2].digest.empty());
}

TEST(NewChunkIterator, EmptyFilesAndLinksAreCompleteAtOnce) {
  fixture_t f;
  auto empty = f.new_file("empty", "");
  EXPECT_FALSE(empty.has_more_chunks());
  EXPECT_TRUE(empty.is_complete());
  EXPECT_TRUE(empty.get_results().empty());
  // With no blocks there is no block size either.
  EXPECT_EQ(empty.get_block_size(), 0u);

  proto::FileInfo link;
  link.set_name("link");
  link.set_type(proto::SYMLINK);
  link.set_size(4096); // whatever a link's record says, nothing is read
  // A null file will do for a link, because the type rules out reading before the size matters.
  fs::new_chunk_iterator_t it(f.task, link, nullptr);
  EXPECT_FALSE(it.has_more_chunks());
  EXPECT_TRUE(it.is_complete());
}

TEST(NewChunkIterator, AFileThatShrankFailsToRead) {
  fixture_t f;
  auto it = f.new_file("a.bin", pattern(3 * block, 4));
  // The iterator has already planned three blocks from the recorded size. The first still fits in
  // 131082 bytes; the second finds only 10.
  bfs::resize_file(f.dir.path / "a.bin", block + 10);
  ASSERT_TRUE(it.read());
  auto second = it.read();
  EXPECT_FALSE(second);
  EXPECT_TRUE(it.is_invalid());
  // One failed read ends the reading, and the third block is not tried.
  EXPECT_FALSE(it.has_more_chunks());
  EXPECT_FALSE(it.is_complete());
}

// A buffer handed back is read into again, neither allocated nor cleared anew, and what it held
// before never shows through.
TEST(ChunkIterators, ReadIntoTheBufferTheyAreHandedBack) {
  fixture_t f;
  auto content = pattern(2 * block + 100, 6);
  // Generic, because the two iterators are different types that share the same way of reading.
  auto check = [&](auto& it) {
    auto first = it.read();
    ASSERT_TRUE(first);
    // A block is far too long for a string's internal storage, so moving the string passes on its
    // heap memory, and an equal address shows that the memory was reused.
    auto* memory = first.value().data.data();
    for (std::size_t i = 1; i < 3; ++i) {
      auto buffer = std::move(first.value().data);
      // Marks the old content. The last block has 100 bytes, so a buffer that kept its former
      // length would show these marks after them.
      std::fill(buffer.begin(), buffer.end(), '#');
      auto next = it.read(std::move(buffer));
      ASSERT_TRUE(next);
      EXPECT_EQ(next.value().index, i);
      EXPECT_EQ(next.value().data.data(), memory);
      // A plain comparison, so that a failure does not print 128 KiB of binary data.
      EXPECT_TRUE(next.value().data == content.substr(i * block, block)) << "block " << i;
      first = std::move(next);
    }
  };
  auto fresh = f.new_file("a.bin", content);
  check(fresh);
  auto download = f.download("b.bin", content, content);
  check(download);
}

#if !defined(TALLOWMERE_SANITIZED)
TEST(NewChunkIterator, ReadsBeyondFourGiB) {
  fixture_t f;
  auto path = f.dir.path / "big.bin";
  // 4299967296 bytes, more than a 32-bit offset can express.
  constexpr std::uint64_t size = (std::uint64_t{4} << 30) + 5'000'000;
  {
    std::ofstream out(path.string(), std::ios::binary);
    // Seeking past the end and writing 8 bytes sets the length without writing the rest; the gap
    // reads as zeros.
    out.seekp(static_cast<std::streamoff>(size - 8));
    out.write("the tail", 8);
  }
  proto::FileInfo record;
  record.set_name("big.bin");
  record.set_size(static_cast<std::int64_t>(size));
  fs::new_chunk_iterator_t it(f.task, record, f.open(path));
  ASSERT_EQ(it.get_block_size(), 4u << 20);
  // Only the latest chunk is kept, so the test does not hold the whole file in memory.
  fs::chunk_t last;
  std::uint64_t total = 0;
  while (it.has_more_chunks()) {
    auto chunk = it.read();
    ASSERT_TRUE(chunk) << chunk.error().message();
    total += chunk.value().data.size();
    last = std::move(chunk.value());
  }
  EXPECT_EQ(total, size);
  // The size is no multiple of 4 MiB, so the rounded-down quotient, 1025, is the index of the
  // short last block.
  EXPECT_EQ(last.index, size / (4u << 20));
  // An offset cut to 32 bits would have read from the start of the file and missed this text.
  EXPECT_EQ(last.data.substr(last.data.size() - 8), "the tail");
}
#endif

TEST(ChunkIterator, RepliesOutOfOrderCloseTheGap) {
  fixture_t f;
  auto content = pattern(3 * block, 5);
  auto it = f.download("a.bin", content, content);
  std::vector<fs::chunk_t> chunks;
  while (it.has_more_chunks())
    chunks.push_back(it.read().value());
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(it.get_queued(), 3u);

  // One reply takes two calls: ack_hashing, then ack_block with the digest and the index.
  auto reply = [&](std::uint32_t index) {
    it.ack_hashing();
    return it.ack_block(sha256(chunks[index].data), index);
  };
  EXPECT_TRUE(reply(2));
  // -1 means that no unbroken row of good blocks starts at block 0 yet. Block 2 is good but has to
  // wait in the out-of-order set.
  EXPECT_EQ(it.get_last_good(), -1);
  EXPECT_EQ(it.get_out_of_order(), std::set<std::uint64_t>{2});
  EXPECT_TRUE(reply(0));
  EXPECT_EQ(it.get_last_good(), 0);
  EXPECT_TRUE(reply(1));
  // Block 1 closes the gap, and the waiting block 2 is taken with it: from 0 to 2 in one step.
  EXPECT_EQ(it.get_last_good(), 2);
  EXPECT_TRUE(it.get_out_of_order().empty());
  EXPECT_EQ(it.get_unhashed(), 0u);
  EXPECT_EQ(it.get_queued(), 0u);
  EXPECT_FALSE(it.is_invalid());
}

TEST(ChunkIterator, AnAllZeroBlockEndsWhatCounts) {
  struct zero_case_t {
    const char* name;
    std::size_t zero_block; // of 4
    std::size_t requests;
  };
  // Only blocks before the zero one are handed out for hashing, so the number of requests equals
  // its index.
  const zero_case_t cases[] = {{"block 1 is zero", 1, 1}, {"block 0 is zero", 0, 0}, {"the last block is zero", 3, 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_t f;
    // 524188 bytes: three full blocks and a last one of 130972. The pattern has no zero bytes, so
    // the only zero block is the one made below.
    auto content = pattern(4 * block - 100, 6);
    auto on_disk = content;
    // For block 3 the computed end, 524288, lies past the content and is cut back to it.
    auto zero_end = std::min(on_disk.size(), (c.zero_block + 1) * block);
    std::fill(on_disk.begin() + static_cast<std::ptrdiff_t>(c.zero_block * block),
              on_disk.begin() + static_cast<std::ptrdiff_t>(zero_end), '\0');
    // a block written after the gap does not count either
    auto it = f.download("a.bin", content, on_disk);
    std::vector<fs::chunk_t> chunks;
    while (it.has_more_chunks()) {
      auto chunk = it.read();
      ASSERT_TRUE(chunk);
      // Reaching the zero block is a successful read with empty data, which needs no digest and
      // gets no reply.
      if (!chunk.value().data.empty())
        chunks.push_back(std::move(chunk.value()));
    }
    EXPECT_TRUE(it.is_stopped());
    ASSERT_EQ(chunks.size(), c.requests);
    for (auto& chunk : chunks) {
      it.ack_hashing();
      EXPECT_TRUE(it.ack_block(sha256(chunk.data), chunk.index));
    }
    // The zero block and all after it are accounted for as well, so nothing is left waiting to be
    // hashed.
    EXPECT_EQ(it.get_unhashed(), 0u);
    // Cast before subtracting, so that no requests give -1 and not a huge unsigned number.
    EXPECT_EQ(it.get_last_good(), static_cast<std::int64_t>(c.requests) - 1);
  }
}

TEST(ChunkIterator, AWrongOrShortDigestMakesItInvalid) {
  fixture_t f;
  auto content = pattern(2 * block, 7);
  auto it = f.download("a.bin", content, content);
  auto first = it.read().value();
  it.ack_hashing();
  // The right digest less its last byte: a matching prefix is not accepted.
  EXPECT_FALSE(it.ack_block(sha256(first.data).substr(0, 31), first.index));
  EXPECT_TRUE(it.is_invalid());
  EXPECT_FALSE(it.has_more_chunks());

  // A second fixture, since the first iterator is now invalid and cannot show the other case.
  fixture_t g;
  auto other = g.download("b.bin", content, content);
  auto chunk = other.read().value();
  other.ack_hashing();
  EXPECT_FALSE(other.ack_block(sha256("something else"), chunk.index));
  EXPECT_TRUE(other.is_invalid());
}

TEST(ChunkIterator, AReadErrorStopsWithoutAccountingTheRest) {
  fixture_t f;
  auto content = pattern(3 * block, 8);
  auto it = f.download("a.bin", content, content);
  // Cut after opening, so the iterator still expects three blocks and the second read finds no
  // bytes.
  bfs::resize_file(f.dir.path / "a.bin.tallowmere-tmp", block);
  auto first = it.read();
  ASSERT_TRUE(first);
  EXPECT_FALSE(it.read());
  EXPECT_TRUE(it.is_stopped());
  it.ack_hashing();
  // The block read before the error can still be answered and is accepted.
  EXPECT_TRUE(it.ack_block(sha256(first.value().data), 0));
  EXPECT_EQ(it.get_queued(), 0u);
  EXPECT_NE(it.get_unhashed(), 0u); // the rehash ends without a result
}

} // namespace
} // namespace tallowmere::test::scan
