/*
 * Keeps a single connection to a public relay so that other devices can reach this one through it.
 * While initializing, it downloads the relay list; once started, it draws a relay at random, has
 * the peer supervisor connect to it, and sends a join request. An accepted join publishes the
 * relay's address through the coordinator, and later session invitations become contact diffs sent
 * the same way. Reads and writes on the connection run one at a time, tracked as resources, while
 * flag bits record which answers are due. A failed connection attempt leads to another draw; later
 * failures shut the actor down, which withdraws the address.
 */
#include "net/relay_actor.h"

#include "model/cluster.h"
#include "model/device.h"
#include "model/diff/modify/update_contact.h"
#include "model/messages.h"
#include "net/http_actor.h"
#include "proto/relay_support.h"
#include "utils/constants.h"
#include "utils/error_code.h"
#include "utils/http.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <fmt/format.h>
#include <spdlog/fmt/bin_to_hex.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tallowmere::net {

namespace relay = proto::relay;
namespace http = boost::beast::http;

namespace {

constexpr const char* coordinator_name = "net::coordinator";
// Must equal `peer_supervisor_t::service_name`, the name the supervisor registers under; otherwise
// the lookup in `configure` cannot find it.
constexpr const char* peer_supervisor_name = "net::peer_supervisor";
constexpr int max_draws = 9;

bool aborted(const boost::system::error_code& ec) noexcept { return ec == boost::asio::error::operation_aborted; }

// Hands over the bare microsecond count, so it holds only while a tick of `trellis::duration_t` is
// one microsecond.
trellis::duration_t as_duration(const boost::posix_time::time_duration& d) noexcept {
  return trellis::duration_t(d.total_microseconds());
}

// The extreme values stand for "no limit" and must not be scaled: multiplying them, as the two
// functions below do with ordinary values, would overflow.
bool unbounded(trellis::duration_t d) noexcept { return d == trellis::duration_t::max() || d == trellis::duration_t::min(); }

} // namespace

// The HTTP receive buffer exists from construction because the list request is sent during
// configuration; `on_list` drops it once the list is parsed.
relay_actor_t::relay_actor_t(config_t& config)
    : trellis::actor_base_t(config), cluster_{std::move(config.cluster)}, config_{config.config},
      connect_timeout_{config.connect_timeout}, log_{utils::get_logger("net.relay")},
      http_rx_buff_{std::make_shared<boost::beast::flat_buffer>()} {}

relay_actor_t::~relay_actor_t() = default;

// Nine tenths of the init time-out, so a stalled download is reported as a failed list before
// initialization itself runs out. Multiplying before dividing keeps the precision: 15 ticks give
// 135 / 10 = 13, whereas dividing first would give 9.
trellis::duration_t relay_actor_t::list_timeout(trellis::duration_t init_timeout) noexcept {
  if (unbounded(init_timeout))
    return init_timeout;
  return trellis::duration_t(init_timeout.count() * 9 / 10);
}

// The larger of the init time-out and three connect time-outs: with 5 s and 2 s the result is 6 s,
// with 10 s and 2 s it is 10 s. If either input is unbounded, the request waits without limit.
trellis::duration_t relay_actor_t::connect_request_timeout(trellis::duration_t init_timeout,
                                                           trellis::duration_t connect_timeout) noexcept {
  if (unbounded(init_timeout) || unbounded(connect_timeout))
    return trellis::duration_t::max();
  // The peer supervisor answers a failed attempt only once its initiator has shut down.
  return std::max(init_timeout, connect_timeout * 3);
}

// Starts the shutdown and returns to its caller, so a caller must leave its own work right after
// it. `cause` may be omitted when there is no underlying error to chain.
void relay_actor_t::fail(utils::error_code_t code, const trellis::extended_error_ptr_t& cause) noexcept {
  do_shutdown(make_error(std::error_code(utils::make_error_code(code)), cause));
}

// -- lifecycle -------------------------------------------------------------------

void relay_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  // This runs for more than one plugin and activation state; the setup below belongs to activation
  // alone, and each branch picks its plugin by identity.
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("relay", false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.discover_name(http11_relay_name, http_client_, true).link(false);
    registry.discover_name(coordinator_name, coordinator_, false).link(false);
    registry.discover_name(peer_supervisor_name, peer_supervisor_, true).link(false);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    // Both handlers are subscribed before the list is requested, so that the response finds its
    // receiver.
    starter.subscribe_actor(&relay_actor_t::on_list);
    starter.subscribe_actor(&relay_actor_t::on_connect);
    // Held until `on_list` has stored a non-empty list. `on_start` draws from `relays_` without
    // checking it, so the actor must not start earlier.
    get_resources()->acquire(list_missing);
    request_relay_list();
  }
}

void relay_actor_t::on_start() noexcept {
  log_->trace("{}, on_start", identity);
  trellis::actor_base_t::on_start();
  // Relies on `relays_` being non-empty: the draw takes a remainder by its size, and `on_list`
  // turns an empty list into a failure.
  choose_relay();
}

void relay_actor_t::shutdown_start() noexcept {
  log_->trace("{}, shutdown_start", identity);
  trellis::actor_base_t::shutdown_start();
  // The failure paths of `on_list` leave this resource held, so it is given back here; the test
  // avoids a second release after a successful download.
  if (get_resources()->get(list_missing))
    get_resources()->release(list_missing);
  // `on_list` clears both the resource and the id, so a cancellation goes out only while the
  // response is still due.
  if (get_resources()->get(list_request) && http_request_id_)
    send<trellis::cancellation_t<payload::http_request_t>>(http_client_, *http_request_id_, address);
  stop_timer(ping_timer_);
  stop_timer(tx_timer_);
  stop_timer(rx_timer_);
  // Cancelling makes the pending operations finish with an abort, and `on_io_error` then releases
  // their resources. With nothing in flight there is nothing to cancel.
  if (master_ && (get_resources()->get(master_read) || get_resources()->get(master_write)))
    master_->cancel();
  // A join that is still pending also counts here. Withdrawing is harmless then, as it merely
  // sends the address list without relay entries.
  if (flags_)
    withdraw_relay_uri();
}

// -- relay list and choice ---------------------------------------------------------

void relay_actor_t::request_relay_list() noexcept {
  auto timeout = list_timeout(get_init_timeout());
  auto url = utils::parse(config_.discovery_url);
  if (!url) {
    log_->warn("{}, malformed discovery url '{}'", identity, config_.discovery_url);
    return fail(utils::error_code_t::malformed_url);
  }
  http::request<http::empty_body> req;
  req.method(http::verb::get);
  // Beast's notation for HTTP/1.0; together with the `close` header it asks for a connection that
  // serves this one request.
  req.version(10);
  req.target(url->relative());
  req.set(http::field::host, url->host);
  req.set(http::field::connection, "close");
  payload::http_data_t data;
  if (auto done = utils::serialize(req, data); !done) {
    log_->warn("{}, cannot serialize request: {}'", identity, done.error().message());
    return do_shutdown(make_error(std::error_code(done.error())));
  }
  // No key pair: the list server is checked against the trusted roots and its host name.
  std::optional<transport::ssl_option_t> ssl(transport::ssl_option_t{{}, nullptr, true, {}});
  get_resources()->acquire(list_request);
  // The id is kept so that `shutdown_start` can cancel the download. The receive buffer is shared
  // with the HTTP actor, not handed over.
  http_request_id_ = request<payload::http_request_ptr_t>(http_client_, *url, std::move(data), http_rx_buff_,
                                                          std::size_t{config_.rx_buff_size}, std::move(ssl))
                         .send(timeout);
}

void relay_actor_t::on_list(message::http_response_t& message) noexcept {
  log_->trace("{}, on_list", identity);
  // Comes before every early return, so that a shutdown begun below does not try to cancel a
  // request that has already been answered.
  get_resources()->release(list_request);
  http_request_id_.reset();
  auto& error = message.payload.error;
  if (error) {
    log_->warn("{}, get public relays failed: {}", identity, error->message());
    return fail(utils::error_code_t::cant_get_public_relays, error);
  }
  // `shutdown_start` may already have released `list_missing`; going on would release it a second
  // time.
  if (shutting_down())
    return;
  auto list = relay::read_relay_list(message.payload.result->response.body());
  if (!list) {
    log_->warn("{}, cannot parse relays: {}", identity, list.error().message());
    return do_shutdown(make_error(std::error_code(list.error())));
  }
  if (list.value().empty()) {
    log_->warn("{}, empty list of public relays", identity);
    return fail(utils::error_code_t::cant_get_public_relays);
  }
  relays_ = std::move(list.value());
  http_rx_buff_.reset();
  // Last on purpose: this release lets the actor start, and `on_start` needs `relays_` filled by
  // then.
  get_resources()->release(list_missing);
}

// Draws slots until one still holds a relay, at most nine times; emptied slots are relays that
// already failed. Giving up therefore does not prove that every relay was tried: with one relay
// left in ten slots, all nine draws miss it with a chance of 0.9^9, about 39 %. `relay_index_`
// must stay unchanged until the connection is answered, since `on_connect` uses it to find the
// relay.
void relay_actor_t::choose_relay() noexcept {
  while (true) {
    bool found = false;
    auto slots = static_cast<int>(relays_.size());
    for (int draw = 0; draw < max_draws && !found; ++draw) {
      relay_index_ = std::rand() % slots;
      found = static_cast<bool>(relays_[relay_index_]);
    }
    if (!found)
      return fail(utils::error_code_t::relay_failure);

    auto info = relays_[relay_index_];
    auto& uri = info->uri;
    auto& location = info->location;
    log_->info("{}, chosen relay({}) {}:{}, city: {}, country: {}, continent: {}", identity, relay_index_, uri.host,
               static_cast<unsigned>(uri.port), location.city, location.country, location.continent);
    // A colon in the host means an IPv6 literal, which needs brackets to keep its own colons apart
    // from the one before the port.
    auto host = uri.host.find(':') == std::string::npos ? uri.host : fmt::format("[{}]", uri.host);
    auto target = utils::parse(fmt::format("tcp://{}:{}", host, uri.port));
    if (!target) {
      // No address to connect to: like a relay that could not be reached.
      log_->warn("{}, relay address '{}' is not usable", identity, uri.full);
      relays_[relay_index_].reset();
      continue;
    }
    // The device id says whom to expect at the far end, and the protocol name is the ALPN for the
    // handshake. The answer arrives in `on_connect`.
    request<payload::connect_request_t>(peer_supervisor_, info->device_id, std::move(*target),
                                        std::string(constants::relay_protocol_name))
        .send(connect_request_timeout(get_init_timeout(), connect_timeout_));
    return;
  }
}

void relay_actor_t::on_connect(connect_response_t& message) noexcept {
  if (shutting_down())
    return;
  log_->trace("{}, on_connect", identity);
  auto& error = message.payload.error;
  if (error || !message.payload.result.transport) {
    log_->trace("{}, failed to connect to relay {}: {}", identity, relay().device_id.get_short(),
                error ? error->message() : std::string("no transport"));
    // Emptying the slot keeps this relay out of later draws, so repeated failures end in
    // `relay_failure` instead of an endless retry.
    relays_[relay_index_].reset();
    return choose_relay();
  }
  join(message);
}

// -- master connection -------------------------------------------------------------

void relay_actor_t::join(connect_response_t& message) noexcept {
  log_->debug("{}, connected to relay {}", identity, relay().device_id.get_short());
  master_ = std::move(message.payload.result.transport);
  // Kept for session invitations that carry no address of their own; these mean the relay's
  // address.
  relay_endpoint_ = message.payload.result.remote_endpoint;
  rx_buff_.assign(rx_size, '\0');
  rx_idx_ = 0;
  if (operational())
    read_master();
  flags_ |= join_pending;
  // The join must be answered within one ping interval. After it the limit is two intervals of
  // silence: with an interval of 60 s, first 60 s, then 120 s.
  reset_timer(rx_timer_, as_duration(relay().ping_interval), &relay_actor_t::on_rx_timeout);
  push_write(relay::join_relay_request_t{});
}

// Reads into the free space behind the `rx_idx_` bytes already held. One read may be in flight at
// a time, as the buffer and index are shared. The callbacks hold a reference to the actor, so it
// outlives the operation.
void relay_actor_t::read_master() noexcept {
  get_resources()->acquire(master_read);
  auto free = rx_buff_.size() - rx_idx_;
  log_->trace("{}, read_master, sz = {}", identity, free);
  transport::io_fn_t on_received = [self = boost::intrusive_ptr<relay_actor_t>(this)](std::size_t bytes) {
    self->on_read(bytes);
  };
  transport::error_fn_t on_error = [self = boost::intrusive_ptr<relay_actor_t>(this)](
                                       const boost::system::error_code& ec) { self->on_io_error(ec, master_read); };
  master_->async_recv(boost::asio::buffer(rx_buff_.data() + rx_idx_, free), on_received, on_error);
}

void relay_actor_t::on_read(std::size_t bytes) noexcept {
  if (log_->should_log(spdlog::level::trace)) {
    // The buffer starts at a message boundary, so every key in it is found and masked.
    auto masked = relay::mask_keys({rx_buff_.data(), rx_idx_ + bytes});
    // Masking covers the kept bytes too, but only the new ones are printed. This must run before
    // `rx_idx_` advances, as it marks where the new bytes begin.
    log_->trace("{}, on_read: {} bytes, data: {}", identity, bytes,
                spdlog::to_hex(masked.begin() + rx_idx_, masked.end(), 32));
  }
  // Released before the shutdown check, or a read finishing during shutdown would leave the
  // resource held.
  get_resources()->release(master_read);
  rx_idx_ += static_cast<std::uint32_t>(bytes);
  if (shutting_down())
    return;
  // After the join any received byte shows the relay is alive; it pings every interval.
  if (flags_ & joined)
    reset_timer(rx_timer_, as_duration(relay().ping_interval) * 2, &relay_actor_t::on_rx_timeout);

  std::size_t offset = 0;
  // Takes every complete message out of the buffer. With 30 bytes held and two messages of 12
  // bytes each, `offset` ends at 24; the 6 bytes left are moved to the front and the next read
  // appends at index 6.
  while (offset < rx_idx_) {
    auto result = relay::read_message({rx_buff_.data() + offset, rx_idx_ - offset});
    if (std::holds_alternative<relay::incomplete_t>(result))
      break;
    if (std::holds_alternative<relay::protocol_error_t>(result)) {
      log_->error("{}, protocol error (master)", identity);
      return fail(utils::error_code_t::protocol_error);
    }
    auto& wrapped = std::get<relay::wrapped_message_t>(result);
    offset += wrapped.length;
    // A refusal means the shutdown has begun, so neither the remaining bytes nor another read
    // matter.
    if (handle(wrapped.message) == handled_t::refused)
      return;
  }
  // The two ranges may overlap, which `memcpy` would not allow.
  std::memmove(rx_buff_.data(), rx_buff_.data() + offset, rx_idx_ - offset);
  rx_idx_ -= static_cast<std::uint32_t>(offset);
  if (operational())
    read_master();
}

// Accepts a message only in the state that calls for it: a pong after our ping, a response after
// our join request, an invitation after the join. A ping is answered in any state.
relay_actor_t::handled_t relay_actor_t::handle(relay::message_t& message) noexcept {
  if (std::holds_alternative<relay::ping_t>(message)) {
    push_write(relay::pong_t{});
    return handled_t::accepted;
  }
  if (std::holds_alternative<relay::pong_t>(message)) {
    if (!(flags_ & ping_pending))
      return unexpected();
    flags_ &= ~ping_pending;
    return handled_t::accepted;
  }
  if (auto* response = std::get_if<relay::response_t>(&message)) {
    if (!(flags_ & join_pending))
      return unexpected();
    // Cleared before the response is looked at, so a second response counts as unexpected.
    flags_ &= ~join_pending;
    if (on_relay_response(*response) == handled_t::refused) {
      stop_timer(rx_timer_);
      return unexpected();
    }
    // The join deadline is met; from now on the relay's silence is watched.
    reset_timer(rx_timer_, as_duration(relay().ping_interval) * 2, &relay_actor_t::on_rx_timeout);
    return handled_t::accepted;
  }
  if (auto* invitation = std::get_if<relay::session_invitation_t>(&message)) {
    if (!(flags_ & joined))
      return unexpected();
    return on_session_invitation(*invitation);
  }
  return unexpected(); // join requests and connect requests never come from a relay
}

// Returns `refused` so that handlers can fail and leave in a single statement.
relay_actor_t::handled_t relay_actor_t::unexpected() noexcept {
  log_->error("{}, protocol error (master, unexpected message)", identity);
  fail(utils::error_code_t::protocol_error);
  return handled_t::refused;
}

relay_actor_t::handled_t relay_actor_t::on_relay_response(const relay::response_t& response) noexcept {
  log_->debug("{}, on response code = {}", identity, response.code);
  // Zero means the join was accepted; any other code ends the actor, and no other relay is tried.
  if (response.code != 0) {
    log_->warn("{}, response error, details = {}", identity, response.details);
    fail(utils::error_code_t::relay_failure);
    return handled_t::refused;
  }
  reset_timer(ping_timer_, as_duration(relay().ping_interval), &relay_actor_t::on_ping_timer);
  flags_ |= joined;
  publish_relay_uri();
  return handled_t::accepted;
}

// Turns the invitation into a contact diff for the coordinator; the peer supervisor visits it and
// opens the session connection. An unusable device id or address shuts the whole actor down, not
// just this invitation.
relay_actor_t::handled_t relay_actor_t::on_session_invitation(relay::session_invitation_t& invitation) noexcept {
  auto peer = model::device_id_t::from_sha256(invitation.from);
  if (!peer) {
    log_->error("{}, not valid device: {}", identity, spdlog::to_hex(invitation.from));
    fail(utils::error_code_t::invalid_device_id);
    return handled_t::refused;
  }
  boost::asio::ip::address ip;
  if (invitation.address.empty()) {
    ip = relay_endpoint_.address();
  } else {
    boost::system::error_code ec;
    // IPv6 is tried first and IPv4 only after that fails, so the error reported for a bad address
    // is the one from the IPv4 attempt.
    auto v6 = boost::asio::ip::make_address_v6(invitation.address, ec);
    if (!ec) {
      ip = v6;
    } else {
      auto v4 = boost::asio::ip::make_address_v4(invitation.address, ec);
      if (ec) {
        log_->error("{}, invalid ip address: {}", identity, spdlog::to_hex(invitation.address));
        do_shutdown(make_error(std::error_code(ec)));
        return handled_t::refused;
      }
      ip = v4;
    }
  }
  // Only the low 16 bits of the port count: 65558 (0x10016) becomes 22.
  endpoint_t endpoint(ip, static_cast<std::uint16_t>(invitation.port & 0xFFFF));
  model::diff::contact_diff_ptr_t diff(
      new model::diff::modify::relay_connect_request_t(*peer, std::move(invitation.key), endpoint));
  send<model::payload::contact_update_t>(coordinator_, std::move(diff), static_cast<void*>(this));
  return handled_t::accepted;
}

// The diff carries the complete address list, so the relay's address is appended to a copy of the
// current one. The device itself changes only when the coordinator applies the diff.
void relay_actor_t::publish_relay_uri() noexcept {
  auto& device = cluster_->get_device();
  auto uris = device->get_uris();
  uris.push_back(relay().uri);
  model::diff::contact_diff_ptr_t diff(new model::diff::modify::update_contact_t(*cluster_, device->device_id(), uris));
  send<model::payload::contact_update_t>(coordinator_, std::move(diff), static_cast<void*>(this));
}

// Removes by omission: the new list holds every address but the "relay" ones, whichever relay they
// name.
void relay_actor_t::withdraw_relay_uri() noexcept {
  auto& device = cluster_->get_device();
  model::diff::modify::update_contact_t::uris_t uris;
  for (auto& uri : device->get_uris())
    if (uri.proto != "relay")
      uris.push_back(uri);
  model::diff::contact_diff_ptr_t diff(new model::diff::modify::update_contact_t(*cluster_, device->device_id(), uris));
  send<model::payload::contact_update_t>(coordinator_, std::move(diff), static_cast<void*>(this));
}

void relay_actor_t::push_write(const relay::message_t& message) noexcept {
  if (shutting_down())
    return;
  // The message being written still counts, since it stays at the front until `on_write` removes
  // it.
  if (tx_queue_.size() >= tx_queue_limit) {
    // Each ping is answered; a relay that does not read its pongs would grow the queue forever.
    log_->warn("{}, {} messages wait to be written, the relay does not read", identity, tx_queue_.size());
    return fail(utils::error_code_t::tx_timeout);
  }
  auto bytes = std::make_shared<std::string>();
  relay::write_message(message, *bytes);
  tx_queue_.push_back(std::move(bytes));
  // While a write is in flight, queueing is enough: `on_write` sends the next message, which keeps
  // the order and avoids overlapping writes.
  if (!get_resources()->get(master_write))
    write_master();
}

void relay_actor_t::write_master() noexcept {
  auto bytes = tx_queue_.front();
  // The captured `bytes` keep the buffer alive until the write is done, as the send works on the
  // string's own memory.
  transport::io_fn_t on_written = [self = boost::intrusive_ptr<relay_actor_t>(this), bytes](std::size_t n) {
    self->on_write(n);
  };
  transport::error_fn_t on_error = [self = boost::intrusive_ptr<relay_actor_t>(this)](
                                       const boost::system::error_code& ec) { self->on_io_error(ec, master_write); };
  master_->async_send(boost::asio::buffer(*bytes), on_written, on_error);
  get_resources()->acquire(master_write);
  // Each message gets a deadline of its own, one ping interval from the start of its write.
  reset_timer(tx_timer_, as_duration(relay().ping_interval), &relay_actor_t::on_tx_timeout);
}

void relay_actor_t::on_write(std::size_t bytes) noexcept {
  log_->trace("{}, write {} bytes", identity, bytes);
  get_resources()->release(master_write);
  tx_queue_.pop_front();
  stop_timer(tx_timer_);
  if (!tx_queue_.empty() && operational())
    write_master();
}

void relay_actor_t::on_io_error(const boost::system::error_code& ec, std::uint32_t resource) noexcept {
  log_->trace("{}, on_io_error: {}", identity, ec.message());
  // Comes first because aborted operations must give back their resource too, or the shutdown that
  // cancelled them could not finish.
  get_resources()->release(resource);
  if (aborted(ec))
    return;
  log_->warn("{}, on_io_error: {}", identity, ec.message());
  // During a shutdown a late I/O error is only logged, so it does not ask for another one.
  if (operational())
    do_shutdown(make_error(std::error_code(ec)));
}

void relay_actor_t::send_ping() noexcept {
  push_write(relay::ping_t{});
  // Allows one pong; `handle` clears the flag, and a pong without it is a protocol error.
  flags_ |= ping_pending;
}

// -- timers ------------------------------------------------------------------------

void relay_actor_t::reset_timer(std::optional<trellis::request_id_t>& timer, trellis::duration_t interval,
                                void (relay_actor_t::*fn)(trellis::request_id_t, bool) noexcept) noexcept {
  stop_timer(timer);
  // Nothing may start a timer once the shutdown is under way, because `shutdown_start` has already
  // stopped them.
  if (shutting_down())
    return;
  auto id = supervisor->next_request_id();
  timer = id;
  start_timer(id, interval, *this, fn);
}

void relay_actor_t::stop_timer(std::optional<trellis::request_id_t>& timer) noexcept {
  if (!timer)
    return;
  auto id = *timer;
  // The stored id is cleared before the cancellation. The timer callbacks compare ids, so when
  // timer 7 is replaced by timer 8, the cancelled callback of 7 leaves the id of 8 in place,
  // whenever it runs.
  timer.reset();
  cancel_timer(id);
}

void relay_actor_t::on_ping_timer(trellis::request_id_t id, bool cancelled) noexcept {
  if (ping_timer_ == id)
    ping_timer_.reset();
  if (!cancelled && operational())
    send_ping();
}

void relay_actor_t::on_tx_timeout(trellis::request_id_t id, bool cancelled) noexcept {
  if (tx_timer_ == id)
    tx_timer_.reset();
  if (!cancelled)
    fail(utils::error_code_t::tx_timeout);
}

// Serves both deadlines kept in `rx_timer_`: the unanswered join and, after it, the relay's
// silence.
void relay_actor_t::on_rx_timeout(trellis::request_id_t id, bool cancelled) noexcept {
  if (rx_timer_ == id)
    rx_timer_.reset();
  if (!cancelled)
    fail(utils::error_code_t::rx_timeout);
}

} // namespace tallowmere::net
