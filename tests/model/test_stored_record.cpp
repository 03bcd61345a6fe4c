/*
 * Compares the in-place reader of stored records with protobuf's own parser. Records serialized by
 * protobuf must be read with equal fields, while valid but unusual encodings and broken ones must
 * be refused. A refusal means the bytes are left to protobuf, not that they are malformed. Random
 * damage to a full record then checks the central rule: whatever the reader accepts, protobuf
 * parses to the same values.
 */
#include "model/stored_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace tallowmere;

namespace {

// Brings protobuf's counters into the element type of the reader's span, keeping their order, so
// that the two overloads give directly comparable vectors.
std::vector<model::counter_t> counters(const proto::Vector& v) {
  std::vector<model::counter_t> out;
  for (auto& c : v.counters())
    out.push_back({c.id(), c.value()});
  return out;
}

std::vector<model::counter_t> counters(std::span<const model::counter_t> v) { return {v.begin(), v.end()}; }

/// Every field of the record read in place against protobuf's parse of the same bytes.
void expect_same(const model::stored_file_t& read, const db::FileInfo& parsed) {
  EXPECT_EQ(read.name(), parsed.name());
  EXPECT_EQ(read.type(), parsed.type());
  EXPECT_EQ(read.size(), parsed.size());
  EXPECT_EQ(read.permissions(), parsed.permissions());
  EXPECT_EQ(read.modified_s(), parsed.modified_s());
  EXPECT_EQ(read.deleted(), parsed.deleted());
  EXPECT_EQ(read.invalid(), parsed.invalid());
  EXPECT_EQ(read.no_permissions(), parsed.no_permissions());
  EXPECT_EQ(counters(read.version()), counters(parsed.version()));
  EXPECT_EQ(read.sequence(), parsed.sequence());
  EXPECT_EQ(read.modified_ns(), parsed.modified_ns());
  EXPECT_EQ(read.modified_by(), parsed.modified_by());
  EXPECT_EQ(read.block_size(), parsed.block_size());
  EXPECT_EQ(read.symlink_target(), parsed.symlink_target());
  // An assertion rather than an expectation, because the loop indexes the reader's blocks by the
  // parsed count.
  ASSERT_EQ(read.blocks_size(), parsed.blocks_size());
  for (int i = 0; i < parsed.blocks_size(); ++i)
    EXPECT_EQ(read.blocks()[static_cast<std::size_t>(i)], parsed.blocks(i));
  EXPECT_EQ(counters(read.source_version()), counters(parsed.source_version()));
  EXPECT_EQ(read.source_device(), parsed.source_device());
}

db::FileInfo full_record() {
  db::FileInfo r;
  r.set_name("photos/2024/IMG_1000042.jpg");
  r.set_type(proto::SYMLINK);
  // Needs more than 32 bits, so a size cut to an int would show.
  r.set_size(std::int64_t{1} << 40);
  r.set_permissions(0755);
  r.set_modified_s(-5); // ten-byte varints
  r.set_deleted(true);
  r.set_invalid(true);
  r.set_no_permissions(true);
  auto* c = r.mutable_version()->add_counters();
  // All 64 bits set, the largest id a varint has to carry.
  c->set_id(~std::uint64_t{0});
  c->set_value(3);
  r.mutable_version()->add_counters()->set_value(9); // a counter without id
  r.set_sequence(77);
  r.set_modified_ns(-1);
  r.set_modified_by(0x1234567890abcdefull);
  r.set_block_size(128 << 10);
  r.set_symlink_target("../target");
  for (char b : {'a', 'b', 'c'})
    r.add_blocks(std::string(32, b));
  r.mutable_source_version()->add_counters()->set_id(5);
  r.set_source_device(std::string(32, '\xfe'));
  return r;
}

} // namespace

TEST(StoredRecord, FileInOurFormReadsAsProtobufParsesIt) {
  struct case_t {
    const char* name;
    db::FileInfo record;
  };
  db::FileInfo plain;
  plain.set_name("a.txt");
  plain.set_size(100);
  plain.set_block_size(128 << 10);
  plain.add_blocks(std::string(32, 'h'));
  plain.mutable_version()->add_counters()->set_id(1);
  db::FileInfo empty_version = plain;
  empty_version.mutable_version(); // present, no counters
  const case_t cases[] = {
      {"nothing set", db::FileInfo{}},
      {"plain file", plain},
      {"every field", full_record()},
      {"empty version message", empty_version},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The string must outlive the reader, which works on these bytes in place.
    auto bytes = c.record.SerializeAsString();
    model::stored_file_t read;
    ASSERT_TRUE(read.read(bytes));
    expect_same(read, c.record);
  }
}

TEST(StoredRecord, OtherFormsAreLeftToProtobuf) {
  auto bytes = full_record().SerializeAsString();
  db::FileInfo non_ascii;
  non_ascii.set_name("Überweisung.pdf");
  std::string name_only = non_ascii.SerializeAsString();
  struct case_t {
    const char* name;
    std::string bytes;
    // Separates refused encodings that protobuf still accepts from bytes that it rejects too.
    bool protobuf_parses;
  };
  // Lengths are spelled out because some of the strings contain zero bytes, which would end a
  // plain literal early. A tag byte is the field number times 8 plus the wire type: 0x18 is field
  // 3 as a varint, so "\x18\x01\x18\x02" holds that field twice. A varint carries 7 bits a byte,
  // so nine bytes fill 63 bits and the tenth has room for one more; protobuf drops the excess
  // there but rejects an eleventh byte.
  const case_t cases[] = {
      {"non-ASCII name", name_only, true},
      {"name not UTF-8", std::string("\x0a\x02\xc3\x28", 4), false},
      {"unknown field", std::string("\x70\x01", 2), true},
      {"field twice", std::string("\x18\x01\x18\x02", 4), true},
      {"fields out of order", std::string("\x50\x01\x18\x02", 4), true},
      {"blocks apart", std::string("\x8a\x01\x00\x92\x01\x00\x8a\x01\x00", 9), true},
      {"wrong wire type", std::string("\x1d\x00\x00\x00\x00", 5), true},
      {"overlong tag", std::string("\x98\x00\x01", 3), true},
      {"tenth varint byte past bit 63", std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11), true},
      {"varint of eleven bytes", std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x81\x00", 12), false},
      {"truncated", bytes.substr(0, bytes.size() - 1), false},
      {"length past the end", std::string("\x0a\x05" "ab", 4), false},
      {"counter field twice", std::string("\x4a\x06\x0a\x04\x08\x01\x08\x02", 8), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::stored_file_t read;
    EXPECT_FALSE(read.read(c.bytes));
    db::FileInfo parsed;
    EXPECT_EQ(parsed.ParseFromString(c.bytes), c.protobuf_parses);
  }
}

// Whatever the bytes, a record read in place is one protobuf parses, with the same values.
TEST(StoredRecord, DamagedRecordsNeverReadOtherwiseThanProtobuf) {
  auto good = full_record().SerializeAsString();
  std::mt19937 random(42);
  int read_count = 0;
  for (int round = 0; round < 20000; ++round) {
    auto bytes = good;
    // One to three bytes are overwritten, and a position may be hit twice.
    auto changes = 1 + round % 3;
    for (int i = 0; i < changes; ++i)
      bytes[random() % bytes.size()] = static_cast<char>(random());
    // Every fifth round also cuts the record to a random shorter length, possibly to nothing.
    if (round % 5 == 0)
      bytes.resize(random() % bytes.size());
    model::stored_file_t read;
    // Refusing damaged bytes is correct at any time, so only accepted records are compared.
    if (!read.read(bytes))
      continue;
    ++read_count;
    db::FileInfo parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes)) << round;
    expect_same(read, parsed);
    // Failures inside expect_same do not end this loop. Stopping here names the first bad round
    // instead of flooding the log with later ones.
    if (::testing::Test::HasFailure())
      FAIL() << "round " << round;
  }
  EXPECT_GT(read_count, 100); // the sweep reached the reader's own path
}

TEST(StoredRecord, BlockRecords) {
  db::BlockInfo block;
  block.set_weak_hash(0xdeadbeef);
  // A negative value is sign-extended to a ten-byte varint, so the reader has to narrow it back to
  // -7.
  block.set_size(-7);
  struct case_t {
    const char* name;
    std::string bytes;
    bool read;
  };
  // An empty record is valid and leaves both fields at their defaults. Fields may be missing but
  // not swapped: 0x10 is field 2 and may not precede 0x08, field 1.
  const case_t cases[] = {
      {"our form", block.SerializeAsString(), true},
      {"nothing set", std::string(), true},
      {"size only", std::string("\x10\x05", 2), true},
      {"fields out of order", std::string("\x10\x05\x08\x01", 4), false},
      {"unknown field", std::string("\x18\x01", 2), false},
      {"truncated", std::string("\x08\x80", 2), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::BlockInfo read, parsed;
    ASSERT_EQ(model::read_stored_block(c.bytes, read), c.read);
    // After a refusal the output record is not looked at, since it may be partly filled.
    if (!c.read)
      continue;
    ASSERT_TRUE(parsed.ParseFromString(c.bytes));
    EXPECT_EQ(read.weak_hash(), parsed.weak_hash());
    EXPECT_EQ(read.size(), parsed.size());
  }
}
