/*
 * Broadcasts the device's own addresses over UDP at a fixed interval and turns the announces it
 * hears into contact updates. Once init() has set up both sockets, two independent loops run:
 * do_read() leads to on_read() and back, and announce() arms a timer whose on_timer() calls
 * announce() again. Each pending send, read and timer holds a unit in the resources plugin,
 * acquired at its start and released in its completion. The same counts tell announce() whether
 * the transmit buffer is free and shutdown_start() what to cancel.
 */
#include "net/local_discovery_actor.h"

#include "model/cluster.h"
#include "model/device.h"
#include "model/diff/modify/update_contact.h"
#include "model/messages.h"
#include "proto/bep.pb.h"
#include "proto/local_announce.h"

#include "trellis/asio/supervisor_asio.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <fmt/ostream.h>

#include <string>
#include <system_error>

namespace tallowmere::net {

namespace {

constexpr const char* coordinator_name = "net::coordinator";
constexpr std::uint32_t write_unit = 0;
constexpr std::uint32_t read_unit = 1;
constexpr std::uint32_t timer_unit = 2;
constexpr std::size_t magic_size = 4;

bool aborted(const boost::system::error_code& ec) noexcept { return ec == boost::asio::error::operation_aborted; }

// Errors of the socket itself, not of the network it sends into: a failed send of any other
// kind (no route while an interface is down, a firewall's refusal, full buffers) leaves the
// socket fit for the next announce.
bool socket_unusable(const boost::system::error_code& ec) noexcept {
  namespace error = boost::asio::error;
  return ec == error::bad_descriptor || ec == error::not_socket || ec == error::fault ||
         ec == error::invalid_argument || ec == error::operation_not_supported || ec == error::shut_down;
}

} // namespace

local_discovery_actor_t::local_discovery_actor_t(config_t& config)
    : trellis::actor_base_t(config), log_{utils::get_logger("net.local_discovery")},
      frequency_{std::chrono::milliseconds(config.frequency)}, port_{config.port}, cluster_{config.cluster} {
  // One byte more than a packet may have: a datagram that fills it was cut by the read and is
  // refused instead of being read as a shorter packet.
  rx_buff_.resize(max_packet_size + 1);
  tx_buff_.resize(max_packet_size);
}

local_discovery_actor_t::~local_discovery_actor_t() = default;

void local_discovery_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  // The identity has to match before the static_cast, which checks nothing at run time.
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("local_discovery", false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t &>(plugin)
        .discover_name(coordinator_name, coordinator_, true)
        .link(false);
  }
}

void local_discovery_actor_t::on_start() noexcept {
  log_->trace("{}, on_start", identity);
  trellis::actor_base_t::on_start();
  // Nothing is read from or sent on a socket that could not be set up: the actor is ending.
  if (init()) {
    do_read();
    announce();
  }
}

bool local_discovery_actor_t::init_failed(const char* text, const boost::system::error_code& ec) noexcept {
  // The format arrives as a pointer, so fmt cannot check it at compile time: a text passed in may
  // use two placeholders at most, the identity and then the error message.
  log_->warn(fmt::runtime(text), identity, ec.message());
  do_shutdown(make_error(std::error_code(ec)));
  return false;
}

bool local_discovery_actor_t::init() noexcept {
  log_->trace("{}, init, will announce to port = {}", identity, port_);
  // Null under a supervisor that is not asio-based; without its strand no socket can be made.
  auto* sup = dynamic_cast<trellis::asio::supervisor_asio_t*>(supervisor);
  boost::system::error_code ec;
  if (!sup)
    return init_failed("{}, init, can't open broadcast socket :: {}", boost::asio::error::operation_not_supported);
  // Both sockets are optional and filled only in init(), so a failure part-way leaves one or both
  // empty. The shutdown methods therefore test them before use.
  send_sock_.emplace(sup->get_strand());
  send_sock_->open(udp::v4(), ec);
  if (ec)
    return init_failed("{}, init, can't open broadcast socket :: {}", ec);
  // Without this option the system refuses a send to 255.255.255.255.
  send_sock_->set_option(udp::socket::broadcast(true), ec);
  if (ec)
    return init_failed("{}, init, can't set broadcast option :: {}", ec);
  recv_sock_.emplace(sup->get_strand());
  recv_sock_->open(udp::v4(), ec);
  if (ec)
    return init_failed("{}, init, can't open socket :: {}", ec);
  // Every address: broadcasts to 255.255.255.255 arrive on no unicast address.
  recv_sock_->bind(udp::endpoint(udp::v4(), port_), ec);
  if (ec)
    return init_failed("{}, init, can't bind socket :: {}", ec);
  return true;
}

void local_discovery_actor_t::announce() noexcept {
  auto& device = *cluster_->get_device();
  auto& uris = device.get_uris();
  if (uris.empty()) {
    log_->trace("{}, announce() skipping", identity);
  } else if (get_resources()->get(write_unit) > 0) {
    // The buffer still belongs to the send in flight; the next tick announces.
    log_->trace("{}, announce() skipping, previous one is in flight", identity);
  } else {
    proto::Announce packet;
    packet.set_id(std::string(device.get_sha256()));
    for (auto& uri : uris) {
      // The address is added first and measured afterwards, together with the 4 magic bytes. With
      // a body of 1466 bytes, an address costing 30 gives exactly 1500 and stays; with a body of
      // 1470 it gives 1504, is removed again and ends the loop, so a shorter address further on is
      // not tried.
      packet.add_addresses(uri.full);
      if (magic_size + packet.ByteSizeLong() > max_packet_size) {
        packet.mutable_addresses()->RemoveLast();
        break;
      }
    }
    auto fit = static_cast<std::size_t>(packet.addresses_size());
    if (fit < uris.size())
      log_->debug("{}, announce, {} of {} addresses fit into one packet", identity, fit, uris.size());
    // Happens when the first address alone is too long. Nothing is sent then, since a receiver
    // running this code drops a packet without addresses.
    if (fit == 0) {
      log_->warn("{}, announce, no address fits into one packet", identity);
    } else {
      auto length = proto::write_local_announce(tx_buff_, packet);
      auto destination = udp::endpoint(boost::asio::ip::address_v4::broadcast(), port_);
      // The send may read tx_buff_ after this call has returned, so the buffer must stay unchanged
      // until a completion releases the write unit. The local destination may go out of scope:
      // asio copies the endpoint.
      send_sock_->async_send_to(boost::asio::buffer(tx_buff_.data(), length), destination,
                                trellis::asio::make_forwarder(*this, &local_discovery_actor_t::on_write,
                                                              &local_discovery_actor_t::on_write_error));
      // Asio never runs a completion inside the call that starts the operation, so this acquire
      // comes before the matching release.
      get_resources()->acquire(write_unit);
      log_->trace("{}, announce has been sent", identity);
    }
  }
  // Reached on every path above, skipped announces included; a return before this point would end
  // the periodic announcing.
  auto id = supervisor->next_request_id();
  start_timer(id, frequency_, *this, &local_discovery_actor_t::on_timer);
  timer_id_ = id;
  get_resources()->acquire(timer_unit);
}

void local_discovery_actor_t::on_timer(trellis::request_id_t, bool cancelled) noexcept {
  // The old timer is cleared away before announce() arms the next one: a reset after that call
  // would wipe the new id, and shutdown_start() could no longer cancel that timer.
  get_resources()->release(timer_unit);
  timer_id_.reset();
  if (!cancelled)
    announce();
}

void local_discovery_actor_t::on_write(std::size_t) noexcept { get_resources()->release(write_unit); }

void local_discovery_actor_t::on_write_error(const boost::system::error_code& ec) noexcept {
  if (!aborted(ec) && !socket_unusable(ec)) {
    // One lost announce: the timer is armed already and the next one goes out on schedule.
    get_resources()->release(write_unit);
    log_->warn("{}, on_write_error, error = {}", identity, ec.message());
    return;
  }
  // A cancelled send comes here too and only gives its unit back; an unusable socket ends the
  // actor.
  io_failed(write_unit, "{}, on_write_error, error = {}", ec);
}

void local_discovery_actor_t::io_failed(std::uint32_t unit, const char* text,
                                        const boost::system::error_code& ec) noexcept {
  get_resources()->release(unit);
  // A cancelled operation is the shutdown's own doing.
  if (aborted(ec))
    return;
  log_->error(fmt::runtime(text), identity, ec.message());
  do_shutdown(make_error(std::error_code(ec)));
}

void local_discovery_actor_t::do_read() noexcept {
  // Asio fills both rx_buff_ and peer_endpoint_, so only one read may be pending at a time.
  recv_sock_->async_receive_from(boost::asio::buffer(rx_buff_.data(), rx_buff_.size()), peer_endpoint_,
                                 trellis::asio::make_forwarder(*this, &local_discovery_actor_t::on_read,
                                                               &local_discovery_actor_t::on_read_error));
  get_resources()->acquire(read_unit);
}

local_discovery_actor_t::uris_t local_discovery_actor_t::reachable_uris(const proto::Announce& announce,
                                                                        const boost::asio::ip::address& sender) {
  uris_t uris;
  for (auto& text : announce.addresses()) {
    auto uri = utils::parse(text);
    if (!uri || uri->port == 0)
      continue;
    boost::system::error_code ec;
    // Accepts literal IP addresses only and looks up no names, so a host name fails here.
    auto host = boost::asio::ip::make_address(uri->host, ec);
    if (ec)
      continue;
    if (host.is_unspecified()) {
      uri->host = sender.to_string();
      uri->reconstruct();
    } else if (host != sender) {
      continue;
    }
    uris.push_back(std::move(*uri));
  }
  return uris;
}

void local_discovery_actor_t::on_read(std::size_t bytes) noexcept {
  get_resources()->release(read_unit);
  // During shutdown no further read is started, which ends the read loop.
  if (get_state() != trellis::state_t::operational)
    return;
  // The packet must be used up before the next read, which may overwrite the buffer and the
  // sender's endpoint. A dropped packet does not stop the loop.
  read_packet(bytes);
  do_read();
}

void local_discovery_actor_t::read_packet(std::size_t bytes) noexcept {
  auto sender = fmt::streamed(peer_endpoint_);
  if (bytes > max_packet_size) {
    auto ec = make_error_code(boost::asio::error::message_size);
    log_->trace("{}::on_read, cannot parse incoming UDP packet {} bytes from {} :: {}", identity, bytes, sender,
                ec.message());
    return;
  }
  auto packet = proto::read_local_announce(std::string_view(rx_buff_.data(), bytes));
  if (!packet) {
    log_->trace("{}::on_read, cannot parse incoming UDP packet {} bytes from {} :: {}", identity, bytes, sender,
                packet.error().message());
    return;
  }
  auto& announce = *packet.value();
  auto device_id = model::device_id_t::from_sha256(announce.id());
  if (!device_id) {
    log_->warn("{}, on_read, wrong device id, coming from: {}", identity, sender);
    return;
  }
  // A broadcast can also reach the sender's own receiving socket, so this is an ordinary case and
  // is not logged.
  if (device_id->get_sha256() == cluster_->get_device()->get_sha256())
    return;
  // Only the sender's IP counts; its port is that of the sending socket, not one to dial.
  auto uris = reachable_uris(announce, peer_endpoint_.address());
  if (uris.empty()) {
    log_->warn("{}, on_read, no valid uris from: {}", identity, sender);
    return;
  }
  log_->trace("{}, on_read, local peer = {} ", identity, device_id->get_short());
  for (auto& uri : uris)
    log_->trace("{}, on_read, peer is available via {}", identity, uri.full);
  model::diff::contact_diff_ptr_t diff(new model::diff::modify::update_contact_t(*cluster_, *device_id, uris));
  send<model::payload::contact_update_t>(coordinator_, std::move(diff), this);
}

void local_discovery_actor_t::on_read_error(const boost::system::error_code& ec) noexcept {
  // Not read again: the actor ends.
  io_failed(read_unit, "{}, on_read_error, error = {}", ec);
}

void local_discovery_actor_t::shutdown_start() noexcept {
  // Cancelling only requests the end: on_timer() still runs, with cancelled set, and releases the
  // unit. The socket operations below likewise finish through their error handlers.
  if (get_resources()->get(timer_unit) > 0 && timer_id_)
    cancel_timer(*timer_id_);
  boost::system::error_code ec;
  if (get_resources()->get(write_unit) > 0 && send_sock_) {
    send_sock_->cancel(ec);
    if (ec)
      log_->warn("{}, shutdown_start, socket cancellation error:: {}", identity, ec.message());
  }
  if (get_resources()->get(read_unit) > 0 && recv_sock_) {
    recv_sock_->cancel(ec);
    if (ec)
      log_->warn("{}, shutdown_start, socket cancellation error:: {}", identity, ec.message());
  }
  trellis::actor_base_t::shutdown_start();
}

void local_discovery_actor_t::shutdown_finish() noexcept {
  trellis::actor_base_t::shutdown_finish();
  // Close errors are ignored, as nothing is left to be done about them; passing ec keeps close()
  // from throwing out of a noexcept method.
  boost::system::error_code ec;
  if (send_sock_)
    send_sock_->close(ec);
  if (recv_sock_)
    recv_sock_->close(ec);
}

} // namespace tallowmere::net
