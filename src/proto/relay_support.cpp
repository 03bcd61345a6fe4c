/*
 * Encodes and decodes the messages of the relay protocol, blanks keys in raw traffic and takes a
 * device id from a relay URI. A message is a header of three big-endian 32-bit words (magic, type,
 * payload length) and its payload. Each writer computes the exact size first, lets `begin` size
 * the string and fill in the header, then appends the fields. The reader checks the header, cuts
 * out the payload and decodes it through a cursor that checks bounds.
 */
#include "relay_support.h"

#include "internal/byte_order.h"
#include "model/device_id.h"
#include "utils/uri.h"

#include <algorithm>
#include <type_traits>

namespace tallowmere::proto::relay {

namespace {

// Left undefined, so anything but a std::variant as second argument does not compile.
template <typename T, typename Variant> struct index_of;
template <typename T, typename... Ts> struct index_of<T, std::variant<Ts...>> {
  static constexpr std::uint32_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::uint32_t i = 0;
    // Stops at the first match. A type that is no alternative would run past the array, which
    // constant evaluation rejects at compile time. Since the index goes on the wire, reordering
    // the alternatives of message_t changes the protocol.
    while (!same[i])
      ++i;
    return i;
  }();
};

// The wire type of a message kind: its index in message_t.
template <typename T> constexpr std::uint32_t type_of() noexcept { return index_of<T, message_t>::value; }

using internal::load_be32;

// Appends fields in wire order into a string sized beforehand.
struct writer_t {
  // The next byte to write. Nothing checks the end, so the size given to `begin` must cover all
  // the fields. It points into the string, which must not be resized while the writer is in use.
  char* at;

  void u32(std::uint32_t value) noexcept {
    internal::store_be32(reinterpret_cast<std::uint8_t*>(at), value);
    at += 4;
  }
  // A 32-bit length and then the raw bytes, without terminator or padding: "abc" becomes 00 00 00
  // 03 61 62 63.
  void bytes(const std::string& value) noexcept {
    u32(static_cast<std::uint32_t>(value.size()));
    value.copy(at, value.size());
    at += value.size();
  }
};

// Starts a message of `size` bytes whose header declares `payload` bytes.
writer_t begin(std::string& out, std::uint32_t type, std::size_t size, std::size_t payload) noexcept {
  // The zero fill matters: bytes that no field overwrites go out as zeros.
  out.assign(size, '\0');
  writer_t w{out.data()};
  w.u32(magic);
  w.u32(type);
  w.u32(static_cast<std::uint32_t>(payload));
  return w;
}

template <typename T> std::size_t write_empty(std::string& out) noexcept {
  begin(out, type_of<T>(), header_size, 0);
  return header_size;
}

// Reads fields from a payload; every read is checked against what is left of it.
struct reader_t {
  // What is still unread; each successful read cuts its bytes off the front.
  std::string_view rest;

  bool u32(std::uint32_t& value) noexcept {
    if (rest.size() < 4)
      return false;
    value = load_be32(rest.data());
    rest.remove_prefix(4);
    return true;
  }
  bool bytes(std::string& value) noexcept {
    std::uint32_t n;
    // `u32` has already removed the prefix, so `n` is compared with the bytes after it. From 00 00
    // 00 02 "abc" the value is "ab" and "c" is left.
    if (!u32(n) || n > rest.size())
      return false;
    value.assign(rest.substr(0, n));
    rest.remove_prefix(n);
    return true;
  }
};

// Decodes one payload already cut to its declared length. The strings are copied, so the message
// does not depend on the input buffer. Kinds without fields ignore whatever payload they carry.
std::optional<message_t> decode(std::uint32_t type, std::string_view payload) noexcept {
  reader_t r{payload};
  switch (type) {
  case type_of<ping_t>():
    return ping_t{};
  case type_of<pong_t>():
    return pong_t{};
  case type_of<join_relay_request_t>():
    return join_relay_request_t{};
  case type_of<join_session_request_t>(): {
    std::uint32_t n;
    if (!r.u32(n) || n > r.rest.size())
      return {};
    return join_session_request_t{std::string(r.rest)};
  }
  case type_of<response_t>(): {
    response_t m;
    if (payload.size() < 8 || !r.u32(m.code) || !r.bytes(m.details))
      return {};
    return m;
  }
  case type_of<connect_request_t>(): {
    std::uint32_t n;
    // The length must match the rest exactly; a byte too many is refused as well.
    if (!r.u32(n) || n != r.rest.size())
      return {};
    return connect_request_t{std::string(r.rest)};
  }
  case type_of<session_invitation_t>(): {
    session_invitation_t m;
    std::uint32_t server_socket;
    // The order of the reads is the order on the wire. Bytes after the last field are tolerated,
    // which lets the 4 extra zeros of the writer below pass.
    if (!r.bytes(m.from) || !r.bytes(m.key) || !r.bytes(m.address) || !r.u32(m.port) || !r.u32(server_socket))
      return {};
    m.server_socket = server_socket != 0;
    // a zero-filled address field means "no address"
    if (!m.address.empty() && m.address.front() == '\0')
      m.address.clear();
    return m;
  }
  default:
    return {};
  }
}

} // namespace

std::size_t write(const ping_t&, std::string& out) noexcept { return write_empty<ping_t>(out); }
std::size_t write(const pong_t&, std::string& out) noexcept { return write_empty<pong_t>(out); }
std::size_t write(const join_relay_request_t&, std::string& out) noexcept {
  return write_empty<join_relay_request_t>(out);
}

std::size_t write(const join_session_request_t& m, std::string& out) noexcept {
  // The 4 is the length prefix of the key: a key of 3 bytes gives a payload of 7.
  auto size = header_size + 4 + m.key.size();
  begin(out, type_of<join_session_request_t>(), size, size - header_size).bytes(m.key);
  return size;
}

std::size_t write(const response_t& m, std::string& out) noexcept {
  // The 8 covers the code and the length prefix of the details.
  auto size = header_size + 8 + m.details.size();
  auto w = begin(out, type_of<response_t>(), size, size - header_size);
  w.u32(m.code);
  w.bytes(m.details);
  return size;
}

std::size_t write(const connect_request_t& m, std::string& out) noexcept {
  auto size = header_size + 4 + m.device_id.size();
  begin(out, type_of<connect_request_t>(), size, size - header_size).bytes(m.device_id);
  return size;
}

std::size_t write(const session_invitation_t& m, std::string& out) noexcept {
  // The declared payload counts 4 bytes beyond the fields; they go out as zeros.
  auto fields = m.from.size() + m.key.size() + m.address.size() + 20;
  // The 20 in `fields` is three length prefixes, the port and the socket flag, 4 bytes each. Parts
  // of 32, 8 and 4 bytes make `fields` 64 and the declared payload 68.
  auto size = header_size + fields + 4;
  auto w = begin(out, type_of<session_invitation_t>(), size, fields + 4);
  w.bytes(m.from);
  w.bytes(m.key);
  w.bytes(m.address);
  w.u32(m.port);
  w.u32(m.server_socket ? 1 : 0);
  return size;
}

// Overload resolution picks the writer, so an alternative without a `write` overload does not
// compile.
std::size_t write_message(const message_t& message, std::string& out) noexcept {
  return std::visit([&out](const auto& m) { return write(m, out); }, message);
}

read_result_t read_message(std::string_view data) noexcept {
  if (data.size() < header_size)
    return incomplete_t{};
  if (load_be32(data.data()) != magic)
    return protocol_error_t{};
  auto type = load_be32(data.data() + 4);
  // Refused as soon as the header is there, without waiting for a payload that could not be
  // decoded.
  if (type >= std::variant_size_v<message_t>)
    return protocol_error_t{};
  auto payload = load_be32(data.data() + 8);
  // Must come before the completeness test, or an oversized length would have the caller go on
  // collecting bytes.
  if (payload > max_payload)
    return protocol_error_t{};
  if (data.size() - header_size < payload)
    return incomplete_t{};
  // The view ends with this message, so a wrong inner length cannot reach into the next one.
  auto message = decode(type, data.substr(header_size, payload));
  if (!message)
    return protocol_error_t{};
  return wrapped_message_t{header_size + payload, std::move(*message)};
}

// Returns a copy of equal length in which the key bytes of session messages are zero. Lengths are
// read from `data` and zeros written to `out`, so blanking cannot disturb the walk. The walk ends
// at the first bytes that are no full header with the magic; what follows is copied unchanged.
std::string mask_keys(std::string_view data) noexcept {
  std::string out(data);
  std::size_t at = 0;
  // Zeroes [from, to) of the message payload starting at `payload`, clipped to what is there.
  auto blank = [&out](std::size_t from, std::size_t to) {
    from = std::min(from, out.size());
    to = std::min(to, out.size());
    if (from < to)
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(from), out.begin() + static_cast<std::ptrdiff_t>(to), '\0');
  };
  while (data.size() - at >= header_size && load_be32(data.data() + at) == magic) {
    auto type = load_be32(data.data() + at + 4);
    auto length = std::size_t{load_be32(data.data() + at + 8)};
    auto payload = at + header_size;
    // Clipped to the data at hand, so a message cut off in the middle is still masked as far as it
    // goes.
    auto end = payload + std::min(length, data.size() - payload);
    if (type == type_of<join_session_request_t>()) {
      // Blanks everything behind the length prefix, because the decoder also takes the whole rest
      // as the key.
      blank(payload + 4, end);
    } else if (type == type_of<session_invitation_t>()) {
      // `from` comes first; the key follows it with its own length.
      if (end - payload < 4)
        break;
      auto key_length_at = payload + 4 + std::size_t{load_be32(data.data() + payload)};
      // The key's length is incomplete, so everything from there on is blanked and the walk ends.
      if (key_length_at + 4 > end) {
        blank(key_length_at, end);
        break;
      }
      auto key_at = key_length_at + 4;
      // Only the key is blanked; address and port stay readable. With a `from` of 2 bytes and a
      // key of 3, the key's length is at payload offset 6 and offsets 10 to 12 are zeroed.
      blank(key_at, key_at + std::min<std::size_t>(load_be32(data.data() + key_length_at), end - key_at));
    }
    // Without a complete message of acceptable length there is no known start for a next one.
    if (length > max_payload || end - payload < length)
      break;
    at = end;
  }
  return out;
}

std::optional<model::device_id_t> read_device_id(const utils::URI& uri) noexcept {
  if (uri.proto != "relay")
    return {};
  // The first "id" decides: if it is empty the answer is empty, even when another one follows.
  for (auto& [key, value] : uri.decompose_query()) {
    if (key != "id")
      continue;
    if (value.empty())
      return {};
    return model::device_id_t::from_string(value);
  }
  return {};
}

} // namespace tallowmere::proto::relay
