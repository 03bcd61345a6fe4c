#pragma once
// A small relay server for the relay tests, on loopback and on the test's own io_context, built
// on our own relay codec. Its protocol port speaks TLS with an identity of its own (so a device
// id), wants a client certificate and the protocol "bep-relay"; it answers joins, pings and
// connect requests, sends session invitations to both ends, and on its plain session port joins
// the two halves of a session by their keys and splices their sockets. A behaviour set by the
// test makes it misbehave in the ways a relay can. It keeps what it saw for the test to check.

#include "model/device_id.h"
#include "utils/tls.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tallowmere::test::relay {

/// The answer to a connect request.
enum class connect_reply_t {
  invite,        ///< a session: invitations to both ends ("not found" when the device is absent)
  empty_address, ///< as invite, the requester's invitation without an address
  respond,       ///< a response "not found" instead of an invitation
  other_from,    ///< the requester's invitation names another device
  short_from,    ///< ... a `from` of 31 bytes
  long_from,     ///< ... a `from` of 33 bytes
  split,         ///< the requester's invitation in two pieces
  oversize,      ///< a response of 300 bytes
  unexpected,    ///< a pong
  silent,        ///< nothing
};

/// The answer to a session join.
enum class session_reply_t { accept, refuse, unexpected, split };

struct behaviour_t {
  std::string ping_interval = "1m0s"; ///< written into the relay's URI
  std::chrono::milliseconds handshake_delay{0};
  /// Empty: the join is never answered.
  std::optional<std::uint32_t> join_code = 0;
  /// Raw bytes written at once after the handshake, before the join.
  std::string before_join;
  /// Raw bytes written right after an accepted join.
  std::string after_join;
  /// A joined client is pinged at this period; zero: never.
  std::chrono::milliseconds ping_every{0};
  /// After an accepted join: this many pings at once, and nothing read any more.
  std::size_t flood_pings = 0;
  connect_reply_t connect_reply = connect_reply_t::invite;
  /// Replace the `from` and the address text of the invitation to the invited device.
  std::optional<std::string> invitation_from;
  std::optional<std::string> invitation_address;
  session_reply_t session_reply = session_reply_t::accept;
};

class relay_server_t {
public:
  explicit relay_server_t(boost::asio::io_context& io);
  ~relay_server_t();
  relay_server_t(const relay_server_t&) = delete;
  relay_server_t& operator=(const relay_server_t&) = delete;

  /// Closes the ports and every connection.
  void stop();

  /// "relay://127.0.0.1:{port}/?id={id}&pingInterval={behaviour.ping_interval}".
  [[nodiscard]] std::string uri() const;
  [[nodiscard]] std::uint16_t port() const noexcept;
  [[nodiscard]] std::uint16_t session_port() const noexcept;

  /// A relay list naming the given relay URIs, as the public pool's list server gives it.
  [[nodiscard]] static std::string list_json(const std::vector<std::string>& uris);

  /// Connect requests for these devices (digests) get a session although they never joined:
  /// the test plays the invited end with the key kept in `keys_for`.
  void add_virtual_device(const model::device_id_t& device);

  utils::key_pair_t identity;
  model::device_id_t id;
  behaviour_t behaviour;

  // -- what it saw -------------------------------------------------------
  int connections = 0;          ///< protocol connections that completed the TLS handshake
  int refused_protocols = 0;    ///< of them, closed because "bep-relay" was not chosen
  std::vector<std::string> alpns; ///< the protocol chosen on each of them
  std::vector<model::device_id_t> joined; ///< devices that joined, in order
  std::vector<std::string> connect_requests; ///< digests asked for, in order
  int pings = 0;                ///< received
  int pongs = 0;                ///< received
  std::vector<std::string> keys; ///< every session key handed out
  std::map<std::string, std::string> keys_for; ///< digest of a virtual device -> its key
  std::vector<std::string> session_joins; ///< keys of the join requests received
  int splices = 0;
  std::string requester_first_bytes; ///< what the requesting end sent first in its last session
  std::uint64_t spliced_bytes = 0;

private:
  struct impl_t;
  std::shared_ptr<impl_t> impl_;
};

/// Whether the log lines show any 8 bytes in a row of `secret`: raw, or in hex of either case,
/// with or without blanks between the bytes, also across the line breaks of a hex dump.
bool mentions_secret(const std::vector<std::string>& lines, const std::string& secret);

} // namespace tallowmere::test::relay
