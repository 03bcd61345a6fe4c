/*
 * Checks the framing layer: write_hello, write_frame and write_response_head on one side,
 * read_bep_frame on the other. A frame is a 2-byte big-endian header length, the header, a 4-byte
 * message length and the body; a compressed body starts with its 4-byte uncompressed size, U. A
 * read gives a message with the bytes consumed, a success that consumed nothing because more input
 * is needed, or an error, and message_of, needs_more and code_of tell these apart. Compressed
 * frames are put together in compressed_frame, since write_frame leaves the body as it is.
 */
#include "config/main.h"
#include "proto/bep_support.h"
#include "support/hex.h"
#include "utils/constants.h"
#include "utils/error_code.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

using namespace tallowmere;
using test::from_hex;
using test::to_hex;

namespace {

// Copies, so the bytes survive the buffer being written again.
std::string as_string(const fmt::memory_buffer& buffer) { return {buffer.data(), buffer.size()}; }

template <typename T> std::string framed(const T& message, proto::MessageCompression compression = proto::NONE) {
  fmt::memory_buffer out;
  proto::write_frame(out, message, compression);
  return as_string(out);
}

std::string be32(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  return out;
}

std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// A frame with a compressed body: header (type, compression), U, then the block bytes as given.
std::string compressed_frame(proto::MessageType type, std::uint32_t uncompressed_size, std::string_view block,
                             proto::MessageCompression compression = proto::LZ4) {
  // The header is serialised by protobuf, so default values vanish from it: PING with LZ4 is 08 06
  // 10 01, four bytes.
  proto::Header header;
  header.set_type(type);
  header.set_compression(compression);
  auto h = header.SerializeAsString();
  // The message length counts the four bytes of U as well as the block, so a one-byte block is
  // announced as 5.
  return be16(static_cast<std::uint16_t>(h.size())) + h + be32(static_cast<std::uint32_t>(block.size() + 4)) +
         be32(uncompressed_size) + std::string(block);
}

std::string lz4_block(std::string_view data) {
  // The bound is the worst case for this input size, so the compression cannot run out of room;
  // the string is then cut to the bytes really used.
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  auto n = LZ4_compress_default(data.data(), out.data(), static_cast<int>(data.size()), static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

boost::system::error_code code_of(const utils::outcome::result<proto::message::wrapped_message_t>& r) {
  return r ? boost::system::error_code{} : r.error();
}

// All parts are needed: a success that consumed nothing and holds a null pointer in the variant's
// first alternative. The result is tested first because an error has no value to look into.
bool needs_more(const utils::outcome::result<proto::message::wrapped_message_t>& r) {
  return r && r.value().consumed == 0 && r.value().message.index() == 0 && !std::get<0>(r.value().message);
}

// The pointer refers into r and is valid only while r lives. It is null on an error, for a message
// of another type and when more input is needed.
template <typename T> const T* message_of(const utils::outcome::result<proto::message::wrapped_message_t>& r) {
  if (!r)
    return nullptr;
  auto* held = std::get_if<std::unique_ptr<T>>(&r.value().message);
  return held ? held->get() : nullptr;
}

proto::Vector version_of(std::uint64_t id, std::uint64_t value) {
  proto::Vector v;
  auto* c = v.add_counters();
  c->set_id(id);
  c->set_value(value);
  return v;
}

// Gives the fields distinct values, so that a lost or swapped one shows in a comparison. The name
// holds non-ASCII UTF-8, and the weak hash has its top bit set, which a signed 32-bit field could
// not keep.
proto::FileInfo sample_file() {
  proto::FileInfo file;
  file.set_name("dir/ünïcode.txt");
  file.set_type(proto::FILE);
  file.set_size(300000);
  file.set_permissions(0644);
  file.set_modified_s(1700000000);
  file.set_modified_ns(123);
  file.set_modified_by(0x1122334455667788ULL);
  *file.mutable_version() = version_of(7, 3);
  file.set_sequence(42);
  file.set_block_size(131072);
  file.set_local_flags(5);
  for (int i = 0; i < 3; ++i) {
    auto* b = file.add_blocks();
    b->set_offset(i * 131072);
    b->set_size(131072);
    b->set_hash(std::string(32, static_cast<char>('a' + i)));
    b->set_weak_hash(0xDEADBEEF);
  }
  return file;
}

} // namespace

TEST(BepHello, WritesTheSpecifiedBytes) {
  fmt::memory_buffer out;
  // write_hello has to replace what the buffer holds; appending would fail the size check below.
  out.append(std::string_view("stale content is replaced"));
  ASSERT_TRUE(proto::write_hello(out, "abcdef"));
  auto bytes = as_string(out);
  // 4 bytes of magic, 2 of length and 28 of Hello (0x1c): each of the three fields costs a tag and
  // a length byte, so 8 + 12 + 8.
  ASSERT_EQ(bytes.size(), 34u);
  EXPECT_EQ(to_hex(bytes.substr(0, 6)), "2ea7d90b001c");
  EXPECT_EQ(bytes.substr(6), from_hex("0a06") + "abcdef" + from_hex("120a") + std::string(constants::client_name) +
                                 from_hex("1a06") + "v0.3.0");

  auto r = proto::read_bep_frame(bytes);
  auto* hello = message_of<proto::Hello>(r);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(r.value().consumed, 34u);
  EXPECT_EQ(hello->device_name(), "abcdef");
  EXPECT_EQ(hello->client_name(), "tallowmere");
  EXPECT_EQ(hello->client_version(), "v0.3.0");
}

TEST(BepHello, RefusesNameThatOverflowsLength) {
  // Hello = 3 + name (tag, 3-byte length) + 12 + 8: the longest name giving L = 65535.
  constexpr std::size_t longest = 65535 - 4 - 12 - 8;
  fmt::memory_buffer out;
  // The 65511 letters need a tag and a 3-byte length, which with 12 and 8 bytes for the other
  // fields gives exactly 65535, the most that a 2-byte length can hold.
  ASSERT_TRUE(proto::write_hello(out, std::string(longest, 'n')));
  EXPECT_EQ(out.size(), 6u + 65535u);
  auto r = proto::read_bep_frame(as_string(out));
  ASSERT_NE(message_of<proto::Hello>(r), nullptr);
  EXPECT_EQ(r.value().consumed, 6u + 65535u);

  auto refused = proto::write_hello(out, std::string(longest + 1, 'n'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), utils::make_error_code(utils::error_code_t::protocol_error));
  // A refusal leaves the buffer empty, not with the earlier Hello or half of a new one.
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(config::max_device_name_size, longest) << "the configuration must refuse what no Hello carries";
}

// The configuration's smallest receive buffer holds the part of any frame before its body.
TEST(BepFrame, EveryHeaderFitsTheSmallestReceiveBuffer) {
  proto::Close close;
  for (int type = proto::CLUSTER_CONFIG; type <= proto::CLOSE; ++type)
    for (auto compression : {proto::NONE, proto::LZ4}) {
      fmt::memory_buffer out;
      // The type is passed on its own here, so one empty Close can take the header of each kind.
      // The longest part before a body is 2 + 4 + 4 = 10 bytes, with a nonzero type and LZ4.
      proto::detail::write_frame(out, close, proto::MessageType(type), compression);
      EXPECT_LE(out.size() - close.ByteSizeLong(), config::min_bep_rx_buff_size) << type << " " << compression;
    }
}

TEST(BepFrame, WritesTheSpecifiedBytes) {
  // Header length 2, the header 08 06 for type 6, and a body length of zero. A ClusterConfig has
  // type 0 and no compression, so even its header is empty and six zero bytes make the frame.
  EXPECT_EQ(to_hex(framed(proto::Ping{})), "0002080600000000");
  EXPECT_EQ(to_hex(framed(proto::ClusterConfig{})), "000000000000");
  // The compression value only goes into the header; the body is written as is.
  proto::Close close;
  close.set_reason("bye");
  EXPECT_EQ(to_hex(framed(close, proto::LZ4)), "00040807100100000005" + to_hex(from_hex("0a03") + "bye"));
}

// write_response_head is given just the size of the data, and what it writes, followed by the
// data, must be the frame that write_frame makes. That holds because the data ends the frame when
// no error code is set.
TEST(BepFrame, ResponseHeadAndDataAreTheWholeFrame) {
  // Id 0 is left out of the message and -1 takes ten varint bytes. The sizes sit on both sides of
  // the steps at 128 and 16384, and 2097152 is the first that needs four length bytes.
  struct case_t {
    std::int32_t id;
    std::size_t size;
  };
  // Ids of one to five varint bytes and negative; data lengths at each varint length step.
  const case_t cases[] = {{0, 1},       {1, 127},           {127, 128},      {128, 16383},
                          {300, 16384}, {1 << 20, 1 << 20}, {-1, 2097152},   {2147483647, 1 << 24}};
  std::mt19937 rng(7);
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << ", " << c.size << " bytes");
    std::string data(c.size, '\0');
    for (auto& byte : data)
      byte = static_cast<char>(rng());
    proto::Response response;
    response.set_id(c.id);
    response.set_data(data);
    fmt::memory_buffer whole;
    proto::write_frame(whole, response);
    fmt::memory_buffer head;
    proto::write_response_head(head, c.id, c.size);
    // Fatal, because the views below could otherwise reach past the end of the frame.
    ASSERT_EQ(head.size() + c.size, whole.size());
    EXPECT_EQ(std::string_view(head.data(), head.size()), std::string_view(whole.data(), head.size()));
    EXPECT_EQ(std::string_view(whole.data() + head.size(), c.size), data);
  }
}

TEST(BepFrame, ReadsTheSpecifiedBytes) {
  auto ping = proto::read_bep_frame(from_hex("00 02 08 06 00 00 00 00"));
  ASSERT_NE(message_of<proto::Ping>(ping), nullptr);
  // The variant's index is the frame type plus one: PING is 6 and sits at 7.
  EXPECT_EQ(ping.value().message.index(), 7u);
  EXPECT_EQ(ping.value().consumed, 8u);

  auto config = proto::read_bep_frame(from_hex("000000000000"));
  ASSERT_NE(message_of<proto::ClusterConfig>(config), nullptr);
  EXPECT_EQ(config.value().message.index(), 1u);
  EXPECT_EQ(config.value().consumed, 6u);
}

TEST(BepFrame, RoundTripsEveryKind) {
  proto::ClusterConfig config;
  auto* folder = config.add_folders();
  folder->set_id("f1");
  folder->set_label("Photos");
  folder->set_paused(true);
  auto* device = folder->add_devices();
  device->set_id(std::string(32, '\x7f'));
  device->set_name("laptop");
  device->add_addresses("tcp://192.168.1.2:22000");
  device->set_compression(proto::ALWAYS);
  device->set_max_sequence(-1);
  device->set_index_id(0xFFFFFFFFFFFFFFFFULL);

  proto::Index index;
  index.set_folder("f1");
  *index.add_files() = sample_file();
  proto::IndexUpdate update;
  update.set_folder("f1");
  *update.add_files() = sample_file();
  update.mutable_files(0)->set_deleted(true);

  proto::Request request;
  request.set_id(-5);
  request.set_folder("f1");
  request.set_name("a/b");
  request.set_offset(1LL << 40);
  request.set_size(131072);
  request.set_hash(std::string(32, '\x01'));
  request.set_from_temporary(true);
  request.set_weak_hash(99);

  proto::Response response;
  response.set_id(-5);
  response.set_data(std::string(4096, '\0'));
  response.set_code(proto::NO_SUCH_FILE);

  proto::DownloadProgress progress;
  progress.set_folder("f1");
  auto* u = progress.add_updates();
  u->set_update_type(proto::FORGET);
  u->set_name("x");
  *u->mutable_version() = version_of(1, 2);
  u->add_block_indexes(0);
  u->add_block_indexes(-1);

  proto::Close close;
  close.set_reason("shutting down");

  // The second comparison ties the variant's order to the frame types, so moving an alternative on
  // one side only fails here. An ASSERT in the lambda leaves just the lambda, and the other kinds
  // are still checked.
  auto check = [](const auto& sent, std::size_t index) {
    using T = std::decay_t<decltype(sent)>;
    SCOPED_TRACE(T::descriptor()->name());
    auto bytes = framed(sent);
    auto r = proto::read_bep_frame(bytes);
    auto* got = message_of<T>(r);
    ASSERT_NE(got, nullptr) << code_of(r).message();
    EXPECT_EQ(r.value().message.index(), index);
    EXPECT_EQ(index, static_cast<std::size_t>(proto::frame_type_t<T>::value) + 1);
    EXPECT_EQ(r.value().consumed, bytes.size());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, sent));
  };
  check(config, 1);
  check(index, 2);
  check(update, 3);
  check(request, 4);
  check(response, 5);
  check(progress, 6);
  check(proto::Ping{}, 7);
  check(close, 8);
}

TEST(BepFrame, ReadsFramesOneAfterAnother) {
  proto::Close close;
  close.set_reason("r");
  auto first = framed(proto::Ping{});
  auto input = first + framed(close);
  auto r = proto::read_bep_frame(input);
  ASSERT_NE(message_of<proto::Ping>(r), nullptr);
  ASSERT_EQ(r.value().consumed, first.size());
  // One call reads one frame; the caller moves on by consumed, 8 bytes for the Ping, to find the
  // next.
  auto second = proto::read_bep_frame(std::string_view(input).substr(first.size()));
  ASSERT_NE(message_of<proto::Close>(second), nullptr);
  EXPECT_EQ(message_of<proto::Close>(second)->reason(), "r");
  EXPECT_EQ(second.value().consumed, input.size() - first.size());
}

TEST(BepFrame, NeedsMoreForEveryPrefix) {
  fmt::memory_buffer hello;
  ASSERT_TRUE(proto::write_hello(hello, "device"));
  proto::Request request;
  request.set_folder("folder");
  request.set_name("name");
  auto block = lz4_block(request.SerializeAsString());
  struct case_t {
    std::string_view name;
    std::string bytes;
  } const cases[] = {
      {"hello", as_string(hello)},
      {"cluster config", framed(proto::ClusterConfig{})},
      {"request", framed(request)},
      {"compressed request", compressed_frame(proto::REQUEST, static_cast<std::uint32_t>(request.ByteSizeLong()), block)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from no input at all and stops one byte short of the frame. No prefix may yield an
    // error or a message, since input can arrive cut at any byte.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_TRUE(needs_more(proto::read_bep_frame(std::string_view(c.bytes).substr(0, n))));
    }
    auto whole = proto::read_bep_frame(c.bytes);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole.value().consumed, c.bytes.size());
  }
}

TEST(BepFrame, ReportsEachIncompleteOrMalformedInput) {
  using utils::bep_error_code_t;
  auto const ok = boost::system::error_code{};
  // A header that does not parse is reported before its body arrives: 08 80 ends inside a varint,
  // and waiting for more could not mend it.
  auto const parse = utils::make_error_code(bep_error_code_t::protobuf_err);
  // The bytes 0a 03 and "abc" make a body of five, so a U of 2 and a U of 9 are both errors. With
  // U = 0 the block 00, which has no literals, is accepted, while 10 41 holds one literal and is
  // not.
  auto const lz4 = utils::make_error_code(bep_error_code_t::lz4_decoding);
  // 08 8f 4e is type 15 + 78 * 128 = 9999; 8 is the first value past CLOSE.
  auto const unknown = utils::make_error_code(bep_error_code_t::unexpected_message);
  auto const bound = utils::make_error_code(utils::error_code_t::protocol_error);
  // With an empty header a frame is 6 bytes plus its body. A length of over - 6 is thus just at
  // the bound and waits for more, while over - 5 is refused without waiting for the body.
  auto const over = static_cast<std::uint32_t>(proto::max_frame_size);
  struct case_t {
    std::string_view name;
    std::string bytes;
    bool need_more;
    boost::system::error_code error;
  } const cases[] = {
      {"three bytes", from_hex("2ea7d9"), true, ok},
      {"hello cut after 5 bytes", from_hex("2ea7d90b00"), true, ok},
      {"hello shorter than its length", from_hex("2ea7d90b0003 0a01"), true, ok},
      {"hello with invalid utf-8 name", from_hex("2ea7d90b0003 0a01ff"), false, parse},
      {"hello with tag of field 0", from_hex("2ea7d90b0001 00"), false, parse},
      {"header incomplete", from_hex("0002 08"), true, ok},
      {"malformed header, body missing", from_hex("0002 0880"), false, parse},
      {"header without message length", from_hex("0002 0806 0000"), true, ok},
      {"body incomplete", from_hex("0000 00000003 0a01"), true, ok},
      {"header type 8", from_hex("0002 0808 00000000"), false, unknown},
      {"header type 9999", from_hex("0003 088f4e 00000000"), false, unknown},
      {"body that does not parse", from_hex("0002 0807 00000002 0a05"), false, parse},
      {"frame over the bound, body missing", from_hex("0000") + be32(over - 5), false, bound},
      {"frame at the bound, body missing", from_hex("0000") + be32(over - 6), true, ok},
      {"frame length 4 GiB - 1", from_hex("0000 ffffffff"), false, bound},
      {"compressed body without size prefix", from_hex("0002 1001 00000003 000000"), false, lz4},
      {"compressed body of size prefix only", compressed_frame(proto::PING, 0, ""), false, lz4},
      {"uncompressed size over the bound", compressed_frame(proto::PING, over + 1, from_hex("00")), false, bound},
      {"uncompressed size 4 GiB - 1", compressed_frame(proto::PING, 0xFFFFFFFF, from_hex("00")), false, bound},
      {"corrupt block", compressed_frame(proto::CLOSE, 16, from_hex("ff ff ff ff")), false, lz4},
      {"block longer than U", compressed_frame(proto::CLOSE, 2, lz4_block(from_hex("0a03") + "abc")), false, lz4},
      {"empty body from block 00", compressed_frame(proto::PING, 0, from_hex("00")), false, ok},
      {"empty body from another block", compressed_frame(proto::PING, 0, from_hex("10 41")), false, lz4},
      // A body must decode to exactly its declared size: a missing tail is not read as zeros.
      {"block shorter than U", compressed_frame(proto::CLOSE, 9, lz4_block(from_hex("0a03") + "abc")), false, lz4},
      {"block of zeros shorter than U", compressed_frame(proto::PING, 3, lz4_block(std::string(2, '\0'))), false, lz4},
      {"15 bytes declaring 32 MiB", compressed_frame(proto::PING, over, from_hex("00")), false, lz4},
      {"compression value 2", compressed_frame(proto::CLOSE, 5, lz4_block(from_hex("0a03") + "abc"), proto::MessageCompression(2)), false, ok},
      {"compressed type 8", compressed_frame(proto::MessageType(8), 0, from_hex("00")), false, unknown},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = proto::read_bep_frame(c.bytes);
    EXPECT_EQ(needs_more(r), c.need_more);
    EXPECT_EQ(code_of(r), c.error) << code_of(r).message();
    if (r && !c.need_more) {
      EXPECT_EQ(r.value().consumed, c.bytes.size());
    }
  }
}

// A few bytes declaring a large body must not cost that much memory: the buffer the decoder
// fills is not zero-filled beforehand. (Measured by the peak resident size, which earlier
// tests of the same process may have raised; run alone, as ctest runs it, it shows.)
TEST(BepFrame, DeclaredSizeAloneCommitsNoMemory) {
  // The peak never falls during a process, so the difference of two readings is what the call
  // between them added. Linux gives it in KiB, hence the division by 1024 in the limit below.
  auto peak_kib = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  auto frame = compressed_frame(proto::PING, static_cast<std::uint32_t>(proto::max_frame_size), from_hex("00"));
  // 2 + 4 + 4 + 4 + 1: header length, header, message length, U and a block of one byte.
  ASSERT_EQ(frame.size(), 15u);
  auto before = peak_kib();
  EXPECT_EQ(code_of(proto::read_bep_frame(frame)), utils::make_error_code(utils::bep_error_code_t::lz4_decoding));
  // AddressSanitizer writes the shadow of the allocation: an eighth of it.
  EXPECT_LT(peak_kib() - before, static_cast<long>(proto::max_frame_size / 2 / 1024));
}

TEST(BepFrame, DecodesBlockFromLz4LibraryWithTrailingBytes) {
  proto::Response response;
  response.set_id(17);
  std::string data(200000, '\0');
  std::mt19937 random(1);
  // One random byte in seven and zeros between them, so the block mixes literals with matches; the
  // fixed seed gives the same data in each run.
  for (std::size_t i = 0; i < data.size(); i += 7)
    data[i] = static_cast<char>(random());
  response.set_data(data);
  auto body = response.SerializeAsString();
  auto frame = compressed_frame(proto::RESPONSE, static_cast<std::uint32_t>(body.size()), lz4_block(body));
  // The start of the next frame must not be handed to the decoder.
  auto r = proto::read_bep_frame(frame + from_hex("0002 08"));
  auto* got = message_of<proto::Response>(r);
  ASSERT_NE(got, nullptr) << code_of(r).message();
  EXPECT_EQ(r.value().consumed, frame.size());
  EXPECT_EQ(got->id(), 17);
  EXPECT_EQ(got->data(), data);
}

TEST(BepFrame, DecodesBlockFromLz4CommandLine) {
  auto dir = std::filesystem::temp_directory_path() / ("bep-lz4-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  proto::IndexUpdate update;
  update.set_folder("shared");
  for (int i = 0; i < 50; ++i) {
    *update.add_files() = sample_file();
    update.mutable_files(i)->set_name("file-" + std::to_string(i));
  }
  auto body = update.SerializeAsString();
  {
    std::ofstream(dir / "body", std::ios::binary) << body;
  }
  // The legacy format is the raw block behind a 4-byte magic and a 4-byte little-endian size.
  auto command = std::string(LZ4_PROGRAM) + " -q -f -l " + (dir / "body").string() + " " + (dir / "body.lz4").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir / "body.lz4", std::ios::binary);
  std::string legacy{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove_all(dir);
  ASSERT_GT(legacy.size(), 8u);
  ASSERT_EQ(to_hex(legacy.substr(0, 4)), "02214c18");
  auto const* s = reinterpret_cast<const unsigned char*>(legacy.data() + 4);
  // Little-endian, unlike the frame's own lengths. The top byte is widened first, as a value of
  // 128 or more shifted by 24 would overflow an int.
  std::size_t block_size = s[0] | (s[1] << 8) | (s[2] << 16) | (std::size_t{s[3]} << 24);
  // One block fills the rest of the file, so what follows the first 8 bytes can go into the frame
  // whole.
  ASSERT_EQ(legacy.size(), 8 + block_size);
  ASSERT_LT(block_size, body.size()); // really compressed

  auto frame = compressed_frame(proto::INDEX_UPDATE, static_cast<std::uint32_t>(body.size()), legacy.substr(8));
  auto r = proto::read_bep_frame(frame);
  auto* got = message_of<proto::IndexUpdate>(r);
  ASSERT_NE(got, nullptr) << code_of(r).message();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, update));
}
