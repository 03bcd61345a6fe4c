/*
 * Turns messages into wire bytes and back. A hello is a magic number, a 16-bit length and a body;
 * a frame is a 16-bit header length, the header, a 32-bit body length and the body. read_bep_frame
 * tells the two apart by the first four bytes and goes through read_hello or read_frame to
 * read_body, with dispatch choosing the class for a frame. An empty wrapped_message_t is no error:
 * it means that the message has not fully arrived. write_response_head stops before the data,
 * which has to follow separately.
 */
#include "bep_support.h"

#include "proto/internal/byte_order.h"
#include "utils/constants.h"
#include "utils/error_code.h"

#include <google/protobuf/io/coded_stream.h>
#include <lz4.h>

#include <limits>
#include <memory>
#include <new>

namespace tallowmere::proto {

namespace {

constexpr std::size_t hello_prefix = 6; // magic + u16 length
constexpr std::size_t header_prefix = 2;
constexpr std::size_t length_prefix = 4;

using result_t = utils::outcome::result<message::wrapped_message_t>;

std::uint8_t* bytes_of(fmt::memory_buffer& out) noexcept { return reinterpret_cast<std::uint8_t*>(out.data()); }

} // namespace

// Parses one message of class T from `body`; `consumed` is the whole hello or frame.
template <typename T> result_t read_body(std::string_view body, std::size_t consumed) {
  auto message = std::make_unique<T>();
  // Parsing copies what it keeps, so the message may outlive body, which for a compressed frame is
  // a buffer local to read_frame.
  if (!message->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return utils::bep_error_code_t::protobuf_err;
  }
  return message::wrapped_message_t{std::move(message), consumed};
}

utils::outcome::result<void> write_hello(fmt::memory_buffer& out, std::string_view device_name) {
  Hello hello;
  hello.set_device_name(std::string(device_name));
  hello.set_client_name(std::string(constants::client_name));
  hello.set_client_version(std::string(client_version));
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so the
  // message must not change between the two calls.
  auto const size = hello.ByteSizeLong();
  // The length field has 16 bits: a body of 65535 bytes still goes out, one of 65536 is refused
  // and out is left empty.
  if (size > std::numeric_limits<std::uint16_t>::max()) {
    out.clear();
    return utils::error_code_t::protocol_error;
  }
  out.resize(hello_prefix + size);
  auto* p = bytes_of(out);
  internal::store_be32(p, bep_magic);
  internal::store_be16(p + 4, static_cast<std::uint16_t>(size));
  hello.SerializeWithCachedSizesToArray(p + hello_prefix);
  return utils::outcome::success();
}

void detail::write_frame(fmt::memory_buffer& out, const google::protobuf::MessageLite& message, MessageType type,
                         MessageCompression compression) {
  Header header;
  header.set_type(type);
  header.set_compression(compression);
  auto const header_size = header.ByteSizeLong(); // a few bytes: two small varints
  auto const body_size = message.ByteSizeLong();
  // Sized once, then filled from the start, so earlier contents of out are lost. A 2-byte header
  // and a 10-byte body take 2 + 2 + 4 + 10 = 18 bytes.
  out.resize(header_prefix + header_size + length_prefix + body_size);
  auto* p = bytes_of(out);
  internal::store_be16(p, static_cast<std::uint16_t>(header_size));
  p = header.SerializeWithCachedSizesToArray(p + header_prefix);
  internal::store_be32(p, static_cast<std::uint32_t>(body_size));
  message.SerializeWithCachedSizesToArray(p + length_prefix);
}

// Writes the frame up to the first data byte; exactly data_size bytes have to follow, since
// body_size already counts them.
void write_response_head(fmt::memory_buffer& out, std::int32_t id, std::size_t data_size) {
  using google::protobuf::io::CodedOutputStream;
  Header header;
  header.set_type(RESPONSE);
  header.set_compression(NONE);
  Response head; // the fields before the data: the id alone
  head.set_id(id);
  auto const header_size = header.ByteSizeLong();
  auto const id_size = head.ByteSizeLong();
  auto const length = static_cast<std::uint32_t>(data_size);
  // For 300 bytes of data the length takes 2 bytes and data_key is 3; with an id_size of 2 the
  // frame declares 2 + 3 + 300 = 305 body bytes, while out gets just the first 5 of them.
  auto const data_key = 1 + CodedOutputStream::VarintSize32(length); // tag of field 2, length
  auto const body_size = id_size + data_key + data_size;
  out.resize(header_prefix + header_size + length_prefix + id_size + data_key);
  auto* p = bytes_of(out);
  internal::store_be16(p, static_cast<std::uint16_t>(header_size));
  p = header.SerializeWithCachedSizesToArray(p + header_prefix);
  internal::store_be32(p, static_cast<std::uint32_t>(body_size));
  p = head.SerializeWithCachedSizesToArray(p + length_prefix);
  *p++ = (Response::kDataFieldNumber << 3) | 2; // length-delimited
  CodedOutputStream::WriteVarint32ToArray(length, p);
}

namespace {

result_t read_hello(std::string_view in) {
  if (in.size() < hello_prefix) {
    return message::wrapped_message_t{};
  }
  auto const length = internal::load_be16(in.data() + 4);
  if (in.size() < hello_prefix + length) {
    return message::wrapped_message_t{};
  }
  return read_body<Hello>(in.substr(hello_prefix, length), hello_prefix + length);
}

result_t dispatch(MessageType type, std::string_view body, std::size_t consumed) {
  // The type is an open enum: any number may arrive, so only known values pick a class.
  switch (type) {
  case CLUSTER_CONFIG:
    return read_body<ClusterConfig>(body, consumed);
  case INDEX:
    return read_body<Index>(body, consumed);
  case INDEX_UPDATE:
    return read_body<IndexUpdate>(body, consumed);
  case REQUEST:
    return read_body<Request>(body, consumed);
  case RESPONSE:
    return read_body<Response>(body, consumed);
  case DOWNLOAD_PROGRESS:
    return read_body<DownloadProgress>(body, consumed);
  case PING:
    return read_body<Ping>(body, consumed);
  case CLOSE:
    return read_body<Close>(body, consumed);
  default:
    return utils::bep_error_code_t::unexpected_message;
  }
}

result_t read_frame(std::string_view in) {
  // Needs at least 2 bytes, which read_bep_frame ensures by asking for 4.
  auto const header_size = std::size_t{internal::load_be16(in.data())};
  if (in.size() < header_prefix + header_size) {
    return message::wrapped_message_t{};
  }
  // Parsed before the rest is known to be there: a bad header is reported at once.
  Header header;
  if (!header.ParseFromArray(in.data() + header_prefix, static_cast<int>(header_size))) {
    return utils::bep_error_code_t::protobuf_err;
  }
  auto const body_offset = header_prefix + header_size + length_prefix;
  if (in.size() < body_offset) {
    return message::wrapped_message_t{};
  }
  // The limit checked next covers the whole frame, prefixes and header included, not the body
  // alone.
  auto const body_size = std::size_t{internal::load_be32(in.data() + header_prefix + header_size)};
  // Refused before waiting for it: the peer must not make the session buffer gigabytes.
  if (body_offset + body_size > max_frame_size) {
    return utils::error_code_t::protocol_error;
  }
  if (in.size() < body_offset + body_size) {
    return message::wrapped_message_t{};
  }
  auto const consumed = body_offset + body_size;
  auto body = in.substr(body_offset, body_size);
  // Any compression value other than NONE is treated as LZ4 from here on.
  if (header.compression() == NONE) {
    return dispatch(header.type(), body, consumed);
  }

  if (body.size() < length_prefix) {
    return utils::bep_error_code_t::lz4_decoding;
  }
  auto const uncompressed_size = std::size_t{internal::load_be32(body.data())};
  if (uncompressed_size > max_frame_size) {
    return utils::error_code_t::protocol_error;
  }
  // Not zero-filled: the decoder writes every byte of a body that is accepted, and a body
  // shorter than declared is refused, so the declared size alone commits no memory.
  auto buffer = std::make_unique_for_overwrite<char[]>(uncompressed_size);
  auto const block = body.substr(length_prefix);
  // The declared size is also the output capacity, so a block that would expand beyond it comes
  // back negative instead of overrunning the buffer.
  auto const decoded = LZ4_decompress_safe(block.data(), buffer.get(), static_cast<int>(block.size()),
                                           static_cast<int>(uncompressed_size));
  if (decoded < 0 || static_cast<std::size_t>(decoded) != uncompressed_size) {
    return utils::bep_error_code_t::lz4_decoding;
  }
  return dispatch(header.type(), std::string_view(buffer.get(), uncompressed_size), consumed);
}

} // namespace

utils::outcome::result<message::wrapped_message_t> read_bep_frame(std::string_view bytes) noexcept {
  // A failed allocation has to become an error here: an exception leaving this noexcept function
  // would end the program.
  try {
    // Even the shortest frame takes 6 bytes, with header and body both empty, so waiting for 4
    // delays nothing.
    if (bytes.size() < 4) {
      return message::wrapped_message_t{};
    }
    if (internal::load_be32(bytes.data()) == bep_magic) {
      return read_hello(bytes);
    }
    return read_frame(bytes);
  } catch (const std::bad_alloc&) {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
}

} // namespace tallowmere::proto
