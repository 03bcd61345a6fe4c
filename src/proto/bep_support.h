#pragma once

/// Codec of a BEP connection: the hello each side sends first, then framed messages.
///
/// Wire form (integers big-endian):
///   hello: magic 2E A7 D9 0B, u16 L, L bytes of Hello
///   frame: u16 H, H bytes of Header, u32 M, M bytes of body; a compressed body is
///          u32 U (uncompressed size) followed by one LZ4 block.
/// Free functions without state; callable from any thread on buffers the caller owns.
/// The reader treats its input as hostile: no length on the wire sizes an allocation beyond
/// `max_frame_size`, and it never reads outside the view it is given.

#include "proto/messages.h"
#include "utils/outcome.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallowmere::proto {

/// Opens a hello and a local discovery packet.
inline constexpr std::uint32_t bep_magic = 0x2EA7D90B;
inline constexpr std::string_view client_version = "v0.3.0";

/// The largest block a peer may ask for or send.
inline constexpr std::size_t max_block_size = 16 * 1024 * 1024;
/// Upper bound of a received frame (header and body) and of a compressed body's declared
/// uncompressed size: a Response with the largest block, and as much again for the metadata
/// of an Index. Anything larger is refused before a byte of it is buffered or allocated.
inline constexpr std::size_t max_frame_size = 2 * max_block_size;

/// Writes the hello for `device_name` into `out` (resized to exactly the hello's length).
/// Fails with `utils::error_code_t::protocol_error`, leaving `out` empty, when the Hello
/// would not fit the 16-bit length field.
[[nodiscard]] utils::outcome::result<void> write_hello(fmt::memory_buffer& out, std::string_view device_name);

/// The MessageType written in the header of each framed message class.
template <typename T> struct frame_type_t; // only the framed kinds have one
template <> struct frame_type_t<ClusterConfig> { static constexpr MessageType value = CLUSTER_CONFIG; };
template <> struct frame_type_t<Index> { static constexpr MessageType value = INDEX; };
template <> struct frame_type_t<IndexUpdate> { static constexpr MessageType value = INDEX_UPDATE; };
template <> struct frame_type_t<Request> { static constexpr MessageType value = REQUEST; };
template <> struct frame_type_t<Response> { static constexpr MessageType value = RESPONSE; };
template <> struct frame_type_t<DownloadProgress> { static constexpr MessageType value = DOWNLOAD_PROGRESS; };
template <> struct frame_type_t<Ping> { static constexpr MessageType value = PING; };
template <> struct frame_type_t<Close> { static constexpr MessageType value = CLOSE; };

namespace detail {
void write_frame(fmt::memory_buffer& out, const google::protobuf::MessageLite& message, MessageType type,
                 MessageCompression compression);
} // namespace detail

/// Writes one frame of `message` into `out` (resized to exactly the frame's length). The body
/// is never compressed: `compression` only goes into the header. Never fails.
template <typename T>
void write_frame(fmt::memory_buffer& out, const T& message, MessageCompression compression = NONE) {
  detail::write_frame(out, message, frame_type_t<T>::value, compression);
}

/// Writes the frame of a Response {id, data of `data_size` bytes, code 0} up to its data into
/// `out` (resized to exactly that length): the frame is `out` followed by the data, byte for
/// byte what `write_frame` writes for that Response, so a block goes out without being copied
/// into the frame. `data_size` is at least 1 and at most `max_block_size`. Never fails.
void write_response_head(fmt::memory_buffer& out, std::int32_t id, std::size_t data_size);

/// Reads the hello or frame at the front of `bytes`. Three answers:
///   - need more bytes: a value with an empty alternative 0 and `consumed` 0;
///   - one message: the message and the number of bytes it occupied;
///   - an error: BEP error 1 (a hello, header or body that does not parse), BEP error 2 (a
///     compressed body that does not decode to exactly its declared size, or is shorter than
///     its size prefix), BEP error 3
///     (a header type this codec does not know), `utils::error_code_t::protocol_error` (a frame
///     or a declared uncompressed size above `max_frame_size`).
/// Never throws, never keeps anything between calls.
[[nodiscard]] utils::outcome::result<message::wrapped_message_t> read_bep_frame(std::string_view bytes) noexcept;

} // namespace tallowmere::proto
