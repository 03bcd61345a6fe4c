// The relay steps of the connection initiator: the request to a relay server, the session
// invitation it answers with, joining the session and the TLS upgrade over it.

#include "net/initiator_actor.h"

#include "proto/relay_support.h"
#include "transport/stream.h"
#include "utils/constants.h"
#include "utils/error_code.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <spdlog/fmt/bin_to_hex.h>

#include <algorithm>
#include <system_error>

namespace tallowmere::net {

namespace relay = proto::relay;

namespace {

std::error_code relay_failure() noexcept {
  return std::error_code(utils::make_error_code(utils::error_code_t::relay_failure));
}

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret) noexcept {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

} // namespace

// Called from shutdown_finish for attempts that stop midway. tx_buff_ is included because
// join_session serializes the key into it, and on_write, which normally clears it, is not reached
// when the write fails.
void initiator_actor_t::forget_relay_secrets() noexcept {
  wipe(relay_session_key_);
  wipe(tx_buff_);
}

void initiator_actor_t::initiate_active_relay(const utils::URI& uri) noexcept {
  log_->trace("{}, trying '{}' as active relay", identity, uri.full);
  auto relay_id = relay::read_device_id(uri);
  // Without an id there is nothing to check the server's certificate against, so the address is
  // skipped. try_next_uri has already advanced its index, so this call cannot come back to the
  // same address.
  if (!relay_id) {
    log_->warn("{}, relay url '{}' does not contains valid device_id", identity, uri.full);
    return try_next_uri();
  }
  // Stays on the relay address for the rest of this route, even while the session server is being
  // contacted: on_connect, the host fallback for an invitation and the final report all read it.
  active_uri_ = uri;
  relay_mode_ = true;
  // Relay servers speak only "bep-relay"; the server's certificate must be the id in the URI.
  transport_ = transport::create_client_tls_stream(transport_supervisor_, key_pair_, *relay_id, uri, false,
                                                   constants::relay_protocol_name);
  resolve(uri);
}

// Joins the first address and has no other to fall back on. The stream starts without TLS, because
// the join request travels in plain form and upgrade_session adds TLS afterwards.
void initiator_actor_t::initiate_relay_passive() noexcept {
  if (uris_.empty()) {
    log_->warn("{}, no session address to join", identity);
    return do_shutdown(make_error(std::error_code(utils::make_error_code(utils::error_code_t::cannot_connect_to_peer))));
  }
  transport::transport_config_t config{{}, uris_.front(), transport_supervisor_, {}, true};
  transport_ = transport::create_stream(config);
  resolve(uris_.front());
}

// The caller fills tx_buff_ beforehand. Both buffers are passed by reference to their storage, so
// neither string may be resized or reassigned until its operation has completed.
void initiator_actor_t::start_relay_io(relay_read_fn_t on_read) noexcept {
  // The read first: the reply may come as soon as the request has left.
  rx_buff_.assign(relay_rx_size, '\0');
  transport::io_fn_t on_received = [self = boost::intrusive_ptr<initiator_actor_t>(this),
                                    on_read](std::size_t bytes) { ((*self).*on_read)(bytes); };
  auto on_read_error = error_callback(read_slot);
  // Each slot is taken before its operation starts, so that the completion always finds it held.
  get_resources()->acquire(read_slot);
  transport_->async_recv(boost::asio::buffer(rx_buff_), on_received, on_read_error);

  transport::io_fn_t on_written = [self = boost::intrusive_ptr<initiator_actor_t>(this)](std::size_t bytes) {
    self->on_write(bytes);
  };
  auto on_write_error = error_callback(write_slot);
  get_resources()->acquire(write_slot);
  transport_->async_send(boost::asio::buffer(tx_buff_), on_written, on_write_error);
}

// Follows the TLS handshake with the relay server. The device is named by the raw bytes of its
// SHA-256 id, and on_read_relay_active handles the answer.
void initiator_actor_t::request_relay_connection() noexcept {
  relay::write_message(relay::connect_request_t{std::string(peer_device_id_.get_sha256())}, tx_buff_);
  start_relay_io(&initiator_actor_t::on_read_relay_active);
}

void initiator_actor_t::on_write(std::size_t bytes) noexcept {
  log_->trace("{}, on_write, {} bytes", identity, bytes);
  get_resources()->release(write_slot);
  // A join request holds the session key: it is not kept once it has left.
  wipe(tx_buff_);
  // Read and write may complete in either order. If the acceptance came first, on_read_relay left
  // join_accepted_ set and the upgrade happens here; if the write finished first, the flag is
  // still false and on_read_relay upgrades by itself. For a connect request the flag is never set.
  if (join_accepted_ && !shutting_down())
    upgrade_session();
}

// Common front half of both read completions; step is merely the label for the log. An empty
// result means the caller has to return at once, since the actor is already shutting down.
std::optional<relay::message_t> initiator_actor_t::take_relay_reply(const char* step, std::size_t bytes) noexcept {
  log_->trace("{}, {}, {} bytes", identity, step, bytes);
  get_resources()->release(read_slot);
  if (shutting_down())
    return {};
  // Parses just the bytes received. The rest of the 256-byte buffer is zero filling, so a 40-byte
  // reply must not be read as 256.
  auto result = relay::read_message({rx_buff_.data(), bytes});
  if (auto* wrapped = std::get_if<relay::wrapped_message_t>(&result))
    return std::move(wrapped->message);
  // Cut short or malformed: one read is all a reply gets.
  log_->warn("{}, unexpected incoming relay data: {}", identity, spdlog::to_hex(received_masked(bytes), 32));
  do_shutdown(make_error(relay_failure()));
  return {};
}

std::string initiator_actor_t::received_masked(std::size_t bytes) const noexcept {
  return relay::mask_keys({rx_buff_.data(), bytes});
}

// A well-formed reply that does not help, such as a refusal or an invitation for another device,
// moves on to the next address. A malformed reply or an unusable session address ends the attempt
// instead.
void initiator_actor_t::on_read_relay_active(std::size_t bytes) noexcept {
  auto reply = take_relay_reply("on_read_relay_active", bytes);
  if (!reply)
    return;
  auto expected = peer_device_id_.get_sha256();
  if (auto* invitation = std::get_if<relay::session_invitation_t>(&*reply)) {
    // The session must lead to the device that was asked for; an invitation naming another one is
    // dropped before its address or key is used.
    if (invitation->from != expected) {
      log_->warn("{}, unexpected peer device: {}", identity, spdlog::to_hex(invitation->from));
      return try_next_uri();
    }
    // The relay names the session server by its IP address; anything else is refused rather
    // than looked up. No address: the relay server itself.
    std::string host = invitation->address.empty() ? active_uri_->host : invitation->address;
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(host, ec);
    auto port = static_cast<std::uint16_t>(invitation->port & 0xFFFF);
    boost::optional<utils::URI> session_uri;
    // An IPv6 address goes in brackets, since its own colons would otherwise run into the one
    // before the port. session_uri stays empty when the host did not parse, so the test below
    // covers both failures.
    if (!ec)
      session_uri = utils::parse(ip.is_v6() ? fmt::format("tcp://[{}]:{}", ip.to_string(), port)
                                            : fmt::format("tcp://{}:{}", ip.to_string(), port));
    if (!session_uri) {
      log_->warn("{}, invalid session address: {}", identity, spdlog::to_hex(host));
      return do_shutdown(make_error(relay_failure()));
    }
    relay_session_key_ = std::move(invitation->key);
    wipe(invitation->key);
    log_->debug("{}, going to connect to {}, using key: {}", identity, session_uri->full, relay_session_key_.size());
    // With active_uri_ still a "relay" address, clearing this flag makes on_connect join the
    // session and makes on_handshake treat the next peer as the device.
    relay_mode_ = false;
    transport::transport_config_t config{{}, *session_uri, transport_supervisor_, {}, true};
    transport_ = transport::create_stream(config); // the relay server's connection closes here
    return resolve(*session_uri);
  }
  if (auto* response = std::get_if<relay::response_t>(&*reply)) {
    log_->debug("{}, reply (expected session invitation) ({}) : {}", identity, response->code, response->details);
    return try_next_uri();
  }
  log_->warn("{}, unexpected relay message: {}", identity, spdlog::to_hex(received_masked(bytes), 32));
  try_next_uri();
}

// The key comes from the configuration in the relay-passive role and from the invitation in the
// active one. It is used up here, so a session can be joined once per key.
void initiator_actor_t::join_session() noexcept {
  log_->trace("{}, join_session", identity);
  relay::join_session_request_t request{std::move(relay_session_key_)};
  wipe(relay_session_key_);
  relay::write_message(request, tx_buff_);
  wipe(request.key);
  start_relay_io(&initiator_actor_t::on_read_relay);
}

// Accepts nothing but a response with code 0. Unlike the connect request, a refused join does not
// move on to another address.
void initiator_actor_t::on_read_relay(std::size_t bytes) noexcept {
  auto reply = take_relay_reply("on_read_relay", bytes);
  if (!reply)
    return;
  auto* response = std::get_if<relay::response_t>(&*reply);
  if (!response) {
    log_->warn("{}, unexpected relay message: {}", identity, spdlog::to_hex(received_masked(bytes), 32));
    return do_shutdown(make_error(relay_failure()));
  }
  if (response->code != 0) {
    log_->warn("{}, relay join failure({}): {}", identity, response->code, response->details);
    return do_shutdown(make_error(relay_failure()));
  }
  // The socket changes hands at the upgrade: never under a write still in flight.
  join_accepted_ = true;
  // A held write_slot means the join request is still going out; on_write then sees join_accepted_
  // and does the upgrade.
  if (!get_resources()->get(write_slot))
    upgrade_session();
}

void initiator_actor_t::upgrade_session() noexcept {
  // Cleared first, so that one acceptance leads to one upgrade.
  join_accepted_ = false;
  auto plain = boost::dynamic_pointer_cast<transport::upgradeable_stream_base_t>(transport_);
  if (!plain) {
    log_->error("{}, the session connection cannot be upgraded", identity);
    return do_shutdown(make_error(relay_failure()));
  }
  transport::ssl_option_t ssl{peer_device_id_, key_pair_, true, constants::protocol_name};
  // The active side becomes the TLS client and the relay-passive side the server, so the two ends
  // of a session take opposite parts. Both expect the certificate of peer_device_id_.
  transport_ = plain->upgrade(ssl, role_ == role_t::active);
  if (!shutting_down())
    initiate_handshake();
}

} // namespace tallowmere::net
