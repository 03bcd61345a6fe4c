/*
 * Pins the exact bytes of the stored protobuf records, because data already on disk must stay
 * readable when the schema changes. Messages are serialized and compared as hex text, and short
 * hand-written byte strings are parsed to check defaults and refusals.
 */
#include "db/structs.pb.h"

#include <gtest/gtest.h>

#include <string>

using namespace tallowmere;

namespace {

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Going through unsigned char keeps bytes above 0x7f from giving a negative index.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

} // namespace

TEST(StoredRecords, DeviceWritesCertNameOnlyWhenSet) {
  db::Device device;
  device.set_name("nas");
  device.set_compression(proto::ALWAYS);
  device.set_auto_accept(true);
  EXPECT_EQ(hex(device.SerializeAsString()), "12036e6173" "2002" "4001");
  device.set_cert_name("tallowmere");
  // Tag 2a is field 5 with a length, and 0a is the length 10. It lands between fields 4 and 8
  // although it was set last.
  EXPECT_EQ(hex(device.SerializeAsString()), "12036e6173" "2002" "2a0a" + hex("tallowmere") + "4001");
}

TEST(StoredRecords, FileInfoBlocksRepeatOncePerBlock) {
  db::FileInfo file;
  file.set_name("a");
  file.set_sequence(3);
  EXPECT_EQ(hex(file.SerializeAsString()), "0a0161" "5003");

  std::string const h1(32, '\x11'), h2(32, '\x22');
  file.add_blocks(h1);
  file.add_blocks(h2);
  file.set_source_device(std::string(32, '\x33'));
  file.mutable_source_version()->add_counters()->set_id(1);
  // Field 17 with a length gives 17 * 8 + 2 = 138, which as a varint is 8a 01; 20 is the length
  // 32. The tag repeats for each block.
  EXPECT_EQ(hex(file.SerializeAsString()), "0a0161" "5003" "8a0120" + hex(h1) + "8a0120" + hex(h2) + "9201040a020801" +
                                               "9a0120" + hex(std::string(32, '\x33')));
}

TEST(StoredRecords, DefaultFolderWritesOnlyWhatIsSet) {
  db::Folder folder;
  folder.set_id("f");
  folder.set_path("/srv/f");
  folder.set_folder_type(db::send);
  folder.set_pull_order(db::random);
  folder.set_rescan_interval(3600);
  // Zero enum values are not written, so send and random leave no bytes. The interval 3600 is 28 *
  // 128 + 16, which gives the varint 90 1c.
  EXPECT_EQ(hex(folder.SerializeAsString()), "0a0166" "4a06" + hex("/srv/f") + "60901c");
  folder.set_folder_type(db::send_and_receive);
  folder.set_pull_order(db::newest);
  EXPECT_EQ(hex(folder.SerializeAsString()), "0a0166" "4a06" + hex("/srv/f") + "5002" "5805" "60901c");
}

TEST(StoredRecords, UnknownFolderReadsAbsentPartsAsDefaults) {
  db::UnknownFolder unknown;
  // The four bytes hold just field 2, a two-byte message whose field 1 is 5; the folder part is
  // absent.
  ASSERT_TRUE(unknown.ParseFromString(std::string("\x12\x02\x08\x05", 4)));
  EXPECT_EQ(unknown.folder().id(), "");
  EXPECT_FALSE(unknown.folder().paused());
  EXPECT_EQ(unknown.folder_info().index_id(), 5u);
  EXPECT_EQ(unknown.folder_info().max_sequence(), 0);
}

TEST(StoredRecords, RefusesNonUtf8Text) {
  db::FileInfo file;
  // c3 opens a two-byte UTF-8 sequence, but 28 is not a valid continuation byte.
  EXPECT_FALSE(file.ParseFromString(std::string("\x0a\x02\xc3\x28", 4)));
  db::IgnoredFolder ignored;
  EXPECT_FALSE(ignored.ParseFromString(std::string("\x12\x01\xff", 3)));
  // The letter L is not a hex digit, so the escape before it ends at 01.
  EXPECT_TRUE(ignored.ParseFromString(std::string("\x12\x01L", 3)));
  EXPECT_EQ(ignored.label(), "L");
}
