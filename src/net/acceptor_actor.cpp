/*
 * Runs a loop of single accepts on one listening socket. on_start calls listen, publish and
 * accept_next in that order, since the port to publish is known only after binding; from then on
 * on_accept starts the next accept itself, directly or through a timer and on_retry. One socket,
 * peer_, is reused for each accept and must be closed again before the next one starts. The accept
 * and retry units record what is still outstanding, and the shutdown waits until both are
 * released.
 */
#include "net/acceptor_actor.h"

#include "model/diff/modify/update_contact.h"
#include "model/messages.h"
#include "utils/error_code.h"
#include "utils/format.h"
#include "utils/network_interface.h"

#include "trellis/asio/supervisor_asio.h"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tallowmere::net {

namespace {
constexpr const char* coordinator_name = "net::coordinator";
constexpr std::uint32_t accept_unit = 0;
constexpr std::uint32_t retry_unit = 1;
} // namespace

// Port 0 leaves the choice to the system; listen() later replaces this endpoint with the bound
// one.
acceptor_actor_t::acceptor_actor_t(config_t& config)
    : trellis::actor_base_t(config), log_{utils::get_logger("net.acceptor")}, cluster_{std::move(config.cluster)},
      endpoint_{boost::asio::ip::address_v4::any(), 0} {}

acceptor_actor_t::~acceptor_actor_t() {
  boost::system::error_code ec;
  if (peer_)
    peer_->close(ec);
  if (acceptor_)
    acceptor_->close(ec);
}

// Works on the portable condition rather than on the raw system code, so the errno names below
// match on each platform that maps its errors to them.
acceptor_actor_t::accept_failure_t acceptor_actor_t::classify(const boost::system::error_code& ec) noexcept {
  auto condition = ec.default_error_condition();
  // Errors of other categories, such as asio's own end-of-file code, have no errno meaning and end
  // the acceptor.
  if (condition.category() != boost::system::generic_category())
    return accept_failure_t::fatal;
  switch (condition.value()) {
  // Out of descriptors or buffers: freed by others in a while.
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
    return accept_failure_t::retry_later;
  // The connection went away, or its own network error surfaced through accept: only that
  // connection is lost.
  case ECONNABORTED:
  case EPROTO:
  case EPERM:
  case EINTR:
  case ENETDOWN:
  case ENOPROTOOPT:
  case EHOSTDOWN:
  case ENONET:
  case EHOSTUNREACH:
  case ENETUNREACH:
  case ETIMEDOUT:
  case ECONNRESET:
    return accept_failure_t::retry_now;
  default:
    return accept_failure_t::fatal;
  }
}

void acceptor_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("acceptor", false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    // The coordinator's address has to be known before on_start, because publish() sends to it at
    // once.
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).discover_name(coordinator_name, coordinator_, true).link();
  }
}

void acceptor_actor_t::on_start() noexcept {
  trellis::actor_base_t::on_start();
  log_->trace("{}, on_start", identity);
  if (!listen())
    return;
  publish();
  accept_next();
}

bool acceptor_actor_t::listen() noexcept {
  auto* sup = dynamic_cast<trellis::asio::supervisor_asio_t*>(supervisor);
  // Starts out as an error, so that a supervisor without asio takes the same path as a failed
  // open; open() overwrites it with its own result.
  boost::system::error_code ec = utils::make_error_code(utils::error_code_t::transport_not_available);
  if (sup) {
    auto& io = sup->get_strand().get_inner_executor().context();
    acceptor_.emplace(io);
    peer_.emplace(io);
    acceptor_->open(endpoint_.protocol(), ec);
  }
  if (ec) {
    log_->error("{}, cannot open endpoint ({}) : {}", identity, endpoint_, ec.message());
    do_shutdown(make_error(std::error_code(ec)));
    return false;
  }
  if (acceptor_->bind(endpoint_, ec); ec) {
    log_->error("{}, cannot bind endpoint ({}) : {}", identity, endpoint_, ec.message());
    do_shutdown(make_error(std::error_code(ec)));
    return false;
  }
  if (acceptor_->listen(tcp::socket::max_listen_connections, ec); ec) {
    log_->error("{}, cannot listen ({}) : {}", identity, endpoint_, ec.message());
    do_shutdown(make_error(std::error_code(ec)));
    return false;
  }
  auto bound = acceptor_->local_endpoint(ec);
  if (ec) {
    log_->error("{}, cannot get local endpoint {}", identity, ec.message());
    do_shutdown(make_error(std::error_code(ec)));
    return false;
  }
  // Now holds the real port, which publish() needs to build the contact addresses.
  endpoint_ = bound;
  return true;
}

void acceptor_actor_t::publish() noexcept {
  auto uris = utils::local_interfaces(endpoint_, log_);
  for (auto& uri : uris)
    log_->debug("{}, accepting on {}", identity, uri.full);
  auto& local = cluster_->get_device()->device_id();
  model::diff::contact_diff_ptr_t diff(new model::diff::modify::update_contact_t(*cluster_, local, uris));
  send<model::payload::contact_update_t>(coordinator_, std::move(diff), this);
}

void acceptor_actor_t::accept_next() noexcept {
  // Held while an accept is pending; shutdown_start looks at it to see whether there is something
  // to cancel.
  get_resources()->acquire(accept_unit);
  acceptor_->async_accept(*peer_, trellis::asio::make_forwarder(*this, &acceptor_actor_t::on_accept));
}

void acceptor_actor_t::on_accept(const boost::system::error_code& ec) noexcept {
  // Released first, on every path, because the completion has arrived whatever its result;
  // accept_next takes the unit again.
  get_resources()->release(accept_unit);
  if (ec == boost::asio::error::operation_aborted)
    return; // cancelled by the shutdown, which the release lets go on
  if (shutting_down()) {
    // Taken just before the cancel: nobody would turn it into a connection any more.
    boost::system::error_code ignored;
    peer_->close(ignored);
    return;
  }
  if (ec) {
    log_->warn("{}, accepting error :: {}", identity, ec.message());
    switch (classify(ec)) {
    case accept_failure_t::fatal:
      return do_shutdown(make_error(std::error_code(ec)));
    case accept_failure_t::retry_now:
      return accept_next();
    case accept_failure_t::retry_later:
      // The delay counts microseconds, so 10'000 is logged as 10 ms.
      log_->debug("{}, accepting again in {} ms", identity, retry_delay_.count() / 1000);
      retry_timer_ = supervisor->next_request_id();
      get_resources()->acquire(retry_unit);
      start_timer(*retry_timer_, retry_delay_, *this, &acceptor_actor_t::on_retry);
      // Successive shortages wait 10, 20, 40, 80, 160, 320 and 640 ms, then 1000 ms from there on,
      // as 1280 is cut to the limit.
      retry_delay_ = std::min(retry_delay_ * 2, last_retry_delay);
      return;
    }
  }
  // A successful accept ends the shortage, so the next one starts again with the short wait.
  retry_delay_ = first_retry_delay;

  boost::system::error_code remote_ec;
  auto remote = peer_->remote_endpoint(remote_ec);
  // The peer may have gone between the accept and this call. Only its connection is dropped; the
  // socket must be closed, as asio refuses to accept into an open one.
  if (remote_ec) {
    log_->warn("{}, on_accept, cannot get remote endpoint:: {}", identity, remote_ec.message());
    boost::system::error_code ignored;
    peer_->close(ignored);
    return accept_next();
  }
  log_->trace("{}, on_accept, peer = {}", identity, remote);
  // The diff takes the connection over and leaves the socket closed for the next accept.
  model::diff::contact_diff_ptr_t diff(new model::diff::modify::connect_request_t(std::move(*peer_), remote));
  send<model::payload::contact_update_t>(coordinator_, std::move(diff), this);
  accept_next();
}

// Runs both when the wait is over and when shutdown_start cancels the timer. The unit is released
// in both cases, or the shutdown would wait for it for ever.
void acceptor_actor_t::on_retry(trellis::request_id_t, bool cancelled) noexcept {
  retry_timer_.reset();
  get_resources()->release(retry_unit);
  if (!cancelled && !shutting_down())
    accept_next();
}

void acceptor_actor_t::shutdown_start() noexcept {
  trellis::actor_base_t::shutdown_start();
  // The cancelled timer still reports to on_retry, which gives the retry unit back.
  if (retry_timer_)
    cancel_timer(*retry_timer_);
  // With no accept pending, for instance when listen() failed or a retry is waiting, there is
  // nothing to cancel, and acceptor_ may not even exist.
  if (get_resources()->get(accept_unit) == 0)
    return;
  boost::system::error_code ec;
  acceptor_->cancel(ec);
  if (ec) {
    log_->error("{}, cannot cancel accepting :: {}", identity, ec.message());
    // Closing aborts the accept as well: the shutdown must not wait for a connection.
    acceptor_->close(ec);
  }
}

} // namespace tallowmere::net
