/*
 * Runs a single gateway search as a race between a reply, an I/O error and a timer. on_start opens
 * the socket and starts the receive, the send and the timer, each counted as one resource unit
 * that its handler releases first. The first decisive event calls do_shutdown, and shutdown_start
 * then cancels whatever is still pending. The aborted operations report back through the same
 * handlers, which release the remaining units so that the shutdown can finish.
 */
#include "net/ssdp_actor.h"

#include "net/upnp_actor.h"
#include "utils/upnp_support.h"

#include "trellis/asio/supervisor_asio.h"
#include "trellis/duration.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <string>
#include <system_error>

namespace tallowmere::net {

namespace {

constexpr const char* coordinator_name = "net::coordinator";
constexpr std::uint32_t send_unit = 0;
constexpr std::uint32_t recv_unit = 1;
constexpr std::uint32_t timer_unit = 2;

// Tells the actor's own cancellation from a real socket failure.
bool aborted(const boost::system::error_code& ec) noexcept { return ec == boost::asio::error::operation_aborted; }

} // namespace

ssdp_actor_t::ssdp_actor_t(config_t& config)
    : trellis::actor_base_t(config), cluster_{config.cluster}, log_{utils::get_logger("net.ssdp")},
      upnp_config_{config.upnp_config},
      destination_{boost::asio::ip::make_address_v4(std::string(utils::ssdp_group)), utils::ssdp_port} {
  // One byte more than a reply may have: a datagram that fills it was cut by the receive.
  rx_buff_.resize(max_datagram_size + 1);
}

ssdp_actor_t::~ssdp_actor_t() {
  if (sock_) {
    boost::system::error_code ec;
    // The overload with an error code does not throw, which matters in a destructor.
    sock_->close(ec);
  }
}

void ssdp_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("ssdp", false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t&>(plugin)
        .discover_name(coordinator_name, coordinator_, true)
        .link(false);
  }
}

bool ssdp_actor_t::open_socket() noexcept {
  auto* sup = dynamic_cast<trellis::asio::supervisor_asio_t*>(supervisor);
  // Preset to a failure, so a supervisor that is not an asio one takes the error path below
  // without a socket; otherwise open overwrites it.
  boost::system::error_code ec = boost::asio::error::operation_not_supported;
  if (sup) {
    sock_.emplace(sup->get_strand());
    sock_->open(udp::v4(), ec);
    // Port 0 lets the system choose a free port; the gateway's reply comes back to it.
    if (!ec)
      sock_->bind(udp::endpoint(boost::asio::ip::address_v4::any(), 0), ec);
  }
  if (!ec)
    return true;
  log_->warn("{}, cannot open udp socket: {}", identity, ec.message());
  do_shutdown(make_error(std::error_code(ec)));
  return false;
}

void ssdp_actor_t::on_start() noexcept {
  log_->trace("{}, on_start", identity);
  trellis::actor_base_t::on_start();
  if (!open_socket())
    return;

  // The request is built in a member because the asynchronous send reads the buffer after on_start
  // has returned.
  auto made = utils::make_discovery_request(tx_buff_, upnp_config_.max_wait);
  if (!made) {
    log_->error("{},  cannot serialize discovery request: {}", identity, made.error().message());
    return do_shutdown(make_error(std::error_code(made.error())));
  }
  log_->trace("{}, sending multicast request to {}:{} ({} bytes)", identity, utils::ssdp_group, utils::ssdp_port,
              tx_buff_.size());

  // The receive goes first: a gateway that answers at once is not missed.
  sock_->async_receive_from(boost::asio::buffer(rx_buff_.data(), rx_buff_.size()), sender_,
                            trellis::asio::make_forwarder(*this, &ssdp_actor_t::on_discovery_received,
                                                          &ssdp_actor_t::on_udp_recv_error));
  // Acquiring after the start is early enough: asio does not run a completion handler inside the
  // initiating call.
  get_resources()->acquire(recv_unit);

  sock_->async_send_to(boost::asio::buffer(tx_buff_.data(), tx_buff_.size()), destination_,
                       trellis::asio::make_forwarder(*this, &ssdp_actor_t::on_discovery_sent,
                                                     &ssdp_actor_t::on_udp_send_error));
  get_resources()->acquire(send_unit);

  auto id = supervisor->next_request_id();
  timer_id_ = id;
  // Seconds become microseconds: a max_wait of 3 gives 3'000'000. The cast comes before the
  // multiplication, as a signed 32-bit product would overflow from 2148 seconds on.
  start_timer(id, trellis::duration_t(static_cast<std::int64_t>(upnp_config_.max_wait) * 1'000'000), *this,
              &ssdp_actor_t::on_timer_trigger);
  get_resources()->acquire(timer_unit);
}

void ssdp_actor_t::on_discovery_sent(std::size_t bytes) noexcept {
  log_->trace("{}, on_discovery_sent ({} bytes)", identity, bytes);
  get_resources()->release(send_unit);
  boost::system::error_code ec;
  auto local = sock_->local_endpoint(ec);
  if (!ec)
    log_->trace("{}, will wait discovery reply via {}:{}", identity, local.address().to_string(), local.port());
}

void ssdp_actor_t::on_discovery_received(std::size_t bytes) noexcept {
  log_->trace("{}, on_discovery_received ({} bytes)", identity, bytes);
  get_resources()->release(recv_unit);
  // An empty datagram ends the search without an error. So does one that arrives after the timer
  // has reported, because the search is over by then.
  if (bytes == 0 || get_resources()->get(timer_unit) == 0)
    return do_shutdown();

  // A datagram of 1500 bytes is still parsed; one that fills the 1501-byte buffer gives
  // message_size and never reaches the parser.
  auto result = bytes > max_datagram_size
                    ? utils::outcome::result<model::discovery_result>(boost::asio::error::message_size)
                    : utils::parse_discovery_reply(rx_buff_.data(), bytes);
  if (!result) {
    log_->warn("{},  can't get discovery result: {}", identity, result.error().message());
    return do_shutdown(make_error(std::error_code(result.error())));
  }
  launch_upnp(result.value());
  cancel_timer_if_armed();
  do_shutdown();
}

void ssdp_actor_t::launch_upnp(const model::discovery_result& result) noexcept {
  log_->debug("{}, launching upnp", identity);
  // Nine tenths of this actor's own shutdown time-out: with 10 s here, the UPnP actor gets 9 s.
  auto timeout = trellis::fraction(get_shutdown_timeout(), 9, 10);
  supervisor->create_actor<upnp_actor_t>()
      .timeout(timeout)
      .description_url(result.location)
      .rx_buff_size(upnp_config_.rx_buff_size)
      .external_port(upnp_config_.external_port)
      .cluster(cluster_)
      .debug(upnp_config_.debug)
      .finish();
}

// Runs on expiry and on cancellation alike, and in both cases asks for a shutdown without an
// error; silence from the network is a normal outcome.
void ssdp_actor_t::on_timer_trigger(trellis::request_id_t, bool cancelled) noexcept {
  get_resources()->release(timer_unit);
  // Forgetting the id makes later calls of cancel_timer_if_armed do nothing.
  timer_id_.reset();
  if (!cancelled)
    log_->debug("{}, on_timer_trigger", identity);
  do_shutdown();
}

// Callable at any stage: when the socket could not be opened no timer was started, and
// shutdown_start still comes through here.
void ssdp_actor_t::cancel_timer_if_armed() noexcept {
  if (get_resources()->get(timer_unit) > 0 && timer_id_)
    cancel_timer(*timer_id_);
}

void ssdp_actor_t::on_udp_send_error(const boost::system::error_code& ec) noexcept {
  on_udp_error(send_unit, "{}, on_udp_send_error :: {}", ec);
}

void ssdp_actor_t::on_udp_recv_error(const boost::system::error_code& ec) noexcept {
  on_udp_error(recv_unit, "{}, on_udp_recv_error :: {}", ec);
}

// The text is a run-time format string, so the compiler does not check it; it must have two
// placeholders, for the identity and the error message.
void ssdp_actor_t::on_udp_error(std::uint32_t unit, const char* text, const boost::system::error_code& ec) noexcept {
  get_resources()->release(unit);
  // An aborted operation comes from the cancellation in shutdown_start, so it is neither logged
  // nor reported as a new error; only its unit is released.
  if (!aborted(ec)) {
    log_->warn(fmt::runtime(text), identity, ec.message());
    do_shutdown(make_error(std::error_code(ec)));
  }
  cancel_timer_if_armed();
}

void ssdp_actor_t::shutdown_start() noexcept {
  log_->trace("{}, shutdown_start", identity);
  // One cancel covers both directions. If the send fails while the receive is pending, the receive
  // ends here with operation_aborted and gives its unit back; without this the shutdown would wait
  // for a datagram that may not come.
  if (sock_ && (get_resources()->get(send_unit) > 0 || get_resources()->get(recv_unit) > 0)) {
    boost::system::error_code ec;
    sock_->cancel(ec);
    if (ec)
      log_->error("{},  udp socket cancellation : {}", identity, ec.message());
  }
  cancel_timer_if_armed();
  trellis::actor_base_t::shutdown_start();
}

} // namespace tallowmere::net
