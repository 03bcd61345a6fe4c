#pragma once

/// Codec of the relay protocol: framed messages exchanged with relay servers.
///
/// Every message is a 12-byte header (magic, type, payload length; big-endian u32 each) and a
/// payload of at most `max_payload` bytes. The codec keeps no state and does no I/O; it is safe
/// to call from any thread. Byte strings are carried as std::string.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tallowmere::utils {
struct URI;
}

namespace tallowmere::model {
class device_id_t;
}

namespace tallowmere::proto::relay {

inline constexpr std::uint32_t magic = 0x9E79BC40;
inline constexpr std::size_t header_size = 12;
inline constexpr std::size_t max_payload = 1400;

struct ping_t {};
struct pong_t {};
struct join_relay_request_t {};

struct join_session_request_t {
  std::string key; ///< the session key of a session invitation
};

struct response_t {
  std::uint32_t code = 0; ///< 0 means success
  std::string details;
};

struct connect_request_t {
  std::string device_id; ///< the raw 32-byte digest of the wanted device
};

struct session_invitation_t {
  std::string from; ///< the raw 32-byte digest of the device that wants the session
  std::string key;
  std::string address; ///< the session server's IP address as text; may be empty
  std::uint32_t port = 0;
  bool server_socket = false;
};

/// The alternative index equals the wire type.
using message_t = std::variant<ping_t, pong_t, join_relay_request_t, join_session_request_t, response_t,
                               connect_request_t, session_invitation_t>;

/// The bytes hold no whole message yet: read more and call again with the same start.
struct incomplete_t {};
/// The bytes are no valid message; the stream cannot be used any further.
struct protocol_error_t {};

struct wrapped_message_t {
  std::size_t length; ///< bytes the message occupies: header + payload
  message_t message;
};

using read_result_t = std::variant<incomplete_t, protocol_error_t, wrapped_message_t>;

/// Each writer replaces the content of `out` with the message (resizing it exactly) and
/// returns the message size. They never fail.
std::size_t write(const ping_t&, std::string& out) noexcept;
std::size_t write(const pong_t&, std::string& out) noexcept;
std::size_t write(const join_relay_request_t&, std::string& out) noexcept;
std::size_t write(const join_session_request_t&, std::string& out) noexcept;
std::size_t write(const response_t&, std::string& out) noexcept;
std::size_t write(const connect_request_t&, std::string& out) noexcept;
std::size_t write(const session_invitation_t&, std::string& out) noexcept;

std::size_t write_message(const message_t& message, std::string& out) noexcept;

/// Decodes the first message at the start of `data`. Never reads beyond `data` nor beyond the
/// declared payload; the declared length is checked before anything is copied.
read_result_t read_message(std::string_view data) noexcept;

/// A copy of `data` for log lines: the session keys of the join-session requests and session
/// invitations in it are zeroed. `data` must start at a message boundary; a message cut short
/// is masked as far as it goes, and bytes that are no relay message are copied unchanged.
std::string mask_keys(std::string_view data) noexcept;

/// The device id of a relay server from the "id" query pair of its "relay" URI; empty when
/// the URI is no relay URI or carries no valid id.
std::optional<model::device_id_t> read_device_id(const utils::URI& uri) noexcept;

} // namespace tallowmere::proto::relay
