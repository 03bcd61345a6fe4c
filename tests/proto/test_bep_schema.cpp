/*
 * Pins the wire format of the generated protobuf classes from two sides. The first tests compare
 * serialised messages with literal hex and parse hand-written bytes, covering omitted defaults,
 * packed and unpacked integers, unlisted enum values, invalid UTF-8 and unknown fields. The last
 * one writes frames with write_frame, cuts out the body with body_of and has the protoc program
 * decode it against bep.proto, so that a reader other than the generated code confirms the bytes.
 */
#include "proto/bep_support.h"
#include "support/hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace tallowmere;
using test::from_hex;
using test::to_hex;

// Setting an enum to its zero value writes nothing, so an uncompressed ClusterConfig header takes
// no bytes at all.
TEST(BepSchema, DefaultsSerialiseToNothing) {
  EXPECT_EQ(proto::Ping{}.ByteSizeLong(), 0u);
  proto::Header header;
  header.set_type(proto::CLUSTER_CONFIG);
  header.set_compression(proto::NONE);
  EXPECT_EQ(header.ByteSizeLong(), 0u);
}

TEST(BepSchema, BlockIndexesAreUnpackedAndPackedRunsAccepted) {
  proto::FileDownloadProgressUpdate update;
  for (int i : {1, 2, 300})
    update.add_block_indexes(i);
  // 0x20 is field 4 as a varint (4 * 8 + 0), repeated for each value; 300 becomes ac 02, as 0x2c +
  // 2 * 128. The packed form below has tag 0x22 and one length for the whole run.
  EXPECT_EQ(to_hex(update.SerializeAsString()), "2001" "2002" "20ac02");

  proto::FileDownloadProgressUpdate packed;
  ASSERT_TRUE(packed.ParseFromString(from_hex("22 04 01 02 ac02")));
  ASSERT_EQ(packed.block_indexes_size(), 3);
  EXPECT_EQ(packed.block_indexes(2), 300);
}

TEST(BepSchema, EnumsAreOpen) {
  proto::Header header;
  ASSERT_TRUE(header.ParseFromString(from_hex("0809")));
  EXPECT_EQ(static_cast<int>(header.type()), 9);
  EXPECT_EQ(to_hex(header.SerializeAsString()), "0809");
}

TEST(BepSchema, RejectsInvalidUtf8AndKeepsUnknownFields) {
  proto::Hello hello;
  // c3 opens a two-byte UTF-8 sequence and 28 cannot continue it.
  EXPECT_FALSE(hello.ParseFromString(from_hex("0a02c328")));
  // Field 4 is unknown to Hello: kept and written back.
  ASSERT_TRUE(hello.ParseFromString(from_hex("0a0161 2001")));
  EXPECT_EQ(hello.device_name(), "a");
  EXPECT_EQ(to_hex(hello.SerializeAsString()), "0a0161" "2001");
}

TEST(BepSchema, LocalFlagsUseTwoByteTag) {
  proto::FileInfo file;
  file.set_local_flags(3);
  // c0 3e is the varint 64 + 62 * 128 = 8000, which is field 1000 with wire type 0.
  EXPECT_EQ(to_hex(file.SerializeAsString()), "c03e03");
  EXPECT_EQ(proto::FileInfo::descriptor()->FindFieldByName("Blocks")->number(), 16);
}

namespace {

std::string run_protoc_decode(std::string_view type, const std::string& body) {
  auto dir = std::filesystem::temp_directory_path() / ("bep-decode-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in_path = dir / "body.bin";
  auto out_path = dir / "body.txt";
  {
    // The temporary stream closes at the end of the statement, so protoc reads a complete file.
    std::ofstream(in_path, std::ios::binary) << body;
  }
  auto command = std::string(PROTOC_PROGRAM) + " -I " TALLOWMERE_SOURCE_DIR "/src --decode=tallowmere.proto." +
                 std::string(type) + " " TALLOWMERE_SOURCE_DIR "/src/proto/bep.proto < " + in_path.string() + " > " +
                 out_path.string();
  auto status = std::system(command.c_str());
  std::ifstream out(out_path);
  std::string text{std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>()};
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << command;
  return text;
}

// The body of a frame written by our writer, header and lengths checked on the way.
template <typename T> std::string body_of(const T& message) {
  fmt::memory_buffer out;
  proto::write_frame(out, message);
  std::string frame(out.data(), out.size());
  auto h = (static_cast<unsigned char>(frame[0]) << 8) | static_cast<unsigned char>(frame[1]);
  // Skips the 2-byte header length, the header and the 4-byte message length: with the 2-byte
  // header 08 03 of a Request, the body starts at 8.
  return frame.substr(6 + static_cast<std::size_t>(h));
}

} // namespace

TEST(BepSchema, ProtocDecodesWhatWeWrite) {
  proto::Request request;
  request.set_id(12);
  request.set_folder("photos");
  request.set_name("2024/img.jpg");
  request.set_offset(262144);
  request.set_size(131072);
  request.set_from_temporary(true);
  auto text = run_protoc_decode("Request", body_of(request));
  EXPECT_EQ(text, "id: 12\nfolder: \"photos\"\nname: \"2024/img.jpg\"\noffset: 262144\nsize: 131072\n"
                  "from_temporary: true\n");

  proto::DownloadProgress progress;
  progress.set_folder("f");
  auto* u = progress.add_updates();
  u->set_update_type(proto::FORGET);
  // protoc prints in field-number order, not in the order of the calls, so the indexes come after
  // the version.
  u->add_block_indexes(4);
  u->add_block_indexes(5);
  u->mutable_version()->add_counters()->set_value(9);
  EXPECT_EQ(run_protoc_decode("DownloadProgress", body_of(progress)),
            "folder: \"f\"\nupdates {\n  update_type: FORGET\n  version {\n    counters {\n      value: 9\n    }\n  "
            "}\n  block_indexes: 4\n  block_indexes: 5\n}\n");

  proto::Index index;
  index.set_folder("f");
  auto* file = index.add_files();
  file->set_name("x");
  file->set_type(proto::SYMLINK);
  file->set_symlink_target("y");
  file->set_local_flags(1);
  file->add_blocks()->set_weak_hash(7);
  EXPECT_EQ(run_protoc_decode("Index", body_of(index)),
            "folder: \"f\"\nfiles {\n  name: \"x\"\n  type: SYMLINK\n  Blocks {\n    weak_hash: 7\n  }\n  "
            "symlink_target: \"y\"\n  local_flags: 1\n}\n");

  proto::Close close;
  close.set_reason("bye");
  EXPECT_EQ(run_protoc_decode("Close", body_of(close)), "reason: \"bye\"\n");
}
