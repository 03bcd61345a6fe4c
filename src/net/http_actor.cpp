/*
 * Runs each exchange as a chain of callbacks for the request at the front of the queue: resolve,
 * connect, handshake, write, read, then the reply. process() starts the front request only when
 * the counters for name resolution, transport operation and timer are all zero. A transport
 * completion first calls io_finished() and then tests exchange_over(), because the timer may have
 * answered the request already; from there the chain goes on to the next step or back to
 * process(). reply_head() removes the front request, so one exchange yields one reply. A kept
 * connection skips the steps before the write.
 */
#include "net/http_actor.h"

#include "net/internal/request_queue.h"
#include "net/internal/serving.h"
#include "utils/error_code.h"

#include "trellis/asio/supervisor_asio.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <new>
#include <stdexcept>
#include <system_error>

namespace tallowmere::net {

namespace {
constexpr const char* resolver_name = "net::resolver";
// Each unit counts one kind of pending work. It is raised when the work starts and lowered in its
// completion handler, not when it is cancelled, so a cancelled operation still holds back the next
// exchange until it has ended.
constexpr std::uint32_t io_unit = 0;
constexpr std::uint32_t timer_unit = 1;
constexpr std::uint32_t resolve_unit = 2;

bool aborted(const boost::system::error_code& ec) noexcept { return ec == boost::asio::error::operation_aborted; }
} // namespace

http_actor_t::http_actor_t(config_t& config)
    : trellis::actor_base_t(config), log_{utils::get_logger("net.http")}, resolve_timeout_{config.resolve_timeout},
      request_timeout_{config.request_timeout}, registry_name_{config.registry_name}, keep_alive_{config.keep_alive} {}

http_actor_t::~http_actor_t() = default;

void http_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity(registry_name_, true);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.register_name(registry_name_, address);
    registry.discover_name(resolver_name, resolver_, true).link();
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&http_actor_t::on_request);
    starter.subscribe_actor(&http_actor_t::on_cancel);
    starter.subscribe_actor(&http_actor_t::on_close_connection);
    starter.subscribe_actor(&http_actor_t::on_resolve);
  }
}

void http_actor_t::on_start() noexcept {
  log_->trace("{}, on_start", identity);
  trellis::actor_base_t::on_start();
  // A client made right after us may have asked before our start: its request waits queued.
  process();
}

void http_actor_t::shutdown_finish() noexcept {
  log_->trace("{}, shutdown_finish", identity);
  trellis::actor_base_t::shutdown_finish();
  transport_.reset();
}

// -- helpers -----------------------------------------------------------------

trellis::extended_error_ptr_t http_actor_t::own_error(const boost::system::error_code& ec) const noexcept {
  return make_error(std::error_code(ec));
}

// Needs a non-empty queue. The request is moved out first, so it outlives its removal; clearing
// need_response_ makes exchange_over() true, and completions still to come for this exchange then
// send no second reply.
void http_actor_t::reply_head(const trellis::extended_error_ptr_t& error) noexcept {
  auto request = std::move(queue_.front());
  queue_.pop_front();
  need_response_ = false;
  reply_with_error(*request, error);
}

void http_actor_t::reply_head(payload::http_response_ptr_t response) noexcept {
  auto request = std::move(queue_.front());
  queue_.pop_front();
  need_response_ = false;
  reply_to(*request, std::move(response));
}

void http_actor_t::io_started() noexcept { get_resources()->acquire(io_unit); }

// Drops the hold on the request and the buffer of the operation that ended. When the timer has
// already answered the request, this can be the last reference, so nothing after this call may
// rely on it.
void http_actor_t::io_finished() noexcept {
  io_request_.reset();
  io_buffer_.reset();
  get_resources()->release(io_unit);
}

// Limits the exchange from the start of the connect, or of the write on a kept connection, up to
// the response. Name resolution is outside it and has its own time-out.
void http_actor_t::start_request_timer() noexcept {
  auto id = supervisor->next_request_id();
  timer_request_ = id;
  get_resources()->acquire(timer_unit);
  start_timer(id, request_timeout_, *this, &http_actor_t::on_timer);
}

void http_actor_t::cancel_resolve() noexcept {
  if (resolve_request_)
    send<trellis::cancellation_t<payload::address_request_t>>(resolver_, *resolve_request_, address);
}

// Only asks for cancellation; the handlers of the cancelled work release the units. The counter
// checks keep it from touching an idle kept connection when on_timer() calls it after a finished
// exchange.
void http_actor_t::cancel_io() noexcept {
  if (get_resources()->get(io_unit) > 0 && transport_)
    transport_->cancel();
  if (get_resources()->get(resolve_unit) > 0)
    cancel_resolve();
  if (get_resources()->get(timer_unit) > 0 && timer_request_)
    cancel_timer(*timer_request_);
}

// -- the queue ---------------------------------------------------------------

void http_actor_t::on_request(message::http_request_t& request) noexcept {
  log_->trace("{}, on request, url = {}", identity, request.payload.request_payload->url.full);
  queue_.emplace_back(&request);
  process();
}

// Answers everything if the actor was stopped, otherwise starts the front request if nothing is
// pending. The loop turns at most twice: when a kept connection does not fit, kept_alive_ is
// cleared and the second turn takes the resolve path.
void http_actor_t::process() noexcept {
  while (true) {
    if (stop_io_) {
      auto error = own_error(utils::make_error_code(utils::error_code_t::service_not_available));
      // The queue is emptied before the replies go out. stop_io_ is never cleared, so requests
      // that come later end here as well.
      auto queue = std::move(queue_);
      queue_.clear();
      for (auto& request : queue)
        reply_with_error(*request, error);
      if (get_resources()->get(io_unit) > 0 && transport_)
        transport_->cancel();
      return;
    }
    // A shutdown starts no exchange once no client holds its link: what is still queued then
    // is dropped with the actor.
    if (queue_.empty() || get_resources()->get(io_unit) > 0 || get_resources()->get(timer_unit) > 0 ||
        get_resources()->get(resolve_unit) > 0 || !internal::serves_clients(*this))
      return;

    auto& url = queue_.front()->payload.request_payload->url;
    response_ = {};
    need_response_ = true;
    response_size_ = 0;

    if (!keep_alive_ || !kept_alive_) {
      auto port = std::to_string(url.port);
      resolve_request_ = request<payload::address_request_ptr_t>(resolver_, url.host, port).send(resolve_timeout_);
      get_resources()->acquire(resolve_unit);
      return;
    }
    if (endpoint_.host == url.host && endpoint_.port == url.port) {
      // A kept connection is reused while it has been idle for less than request_timeout_. With a
      // limit of 5 seconds and a response finished at 12:00:00, a request at 12:00:04 reuses it
      // and one at 12:00:05 connects anew.
      auto now = std::chrono::time_point_cast<std::chrono::microseconds>(clock_t::now());
      if (!kept_alive_since_ || now < *kept_alive_since_ + request_timeout_) {
        log_->debug("{} reusing connection", identity);
        start_request_timer();
        write_request();
        return;
      }
    } else {
      log_->debug("{} :: different endpoint is used: {}:{} vs {}:{}", identity, endpoint_.host, endpoint_.port,
                  url.host, url.port);
    }
    log_->trace("{} will use new connection", identity);
    kept_alive_ = false;
    if (transport_)
      transport_->cancel();
  }
}

void http_actor_t::on_cancel(message::http_cancel_t& message) noexcept {
  log_->trace("{}, on on_cancel, queue is empty = {}", identity, queue_.empty());
  if (queue_.empty())
    return;
  auto& cancellation = message.payload;
  if (internal::is_named(queue_.front(), cancellation)) {
    // The cancelled operation's own completion answers the request.
    if (get_resources()->get(resolve_unit) > 0)
      cancel_resolve();
    else
      cancel_io();
    return;
  }
  // A request further back has no operation of its own, so it is answered here at once. Nothing is
  // sent if the cancellation matches no queued request.
  if (auto request = internal::take_queued(queue_, cancellation))
    reply_with_error(*request, make_error(trellis::make_error_code(trellis::error_code_t::request_cancelled)));
}

void http_actor_t::on_close_connection(message::http_close_connection_t&) noexcept {
  log_->trace("{}, on_close_connection", identity);
  // Set before the cancellation, so that the transport completions it causes find the exchange
  // over and leave the answers to process().
  stop_io_ = true;
  cancel_io();
}

// -- the exchange ------------------------------------------------------------

void http_actor_t::on_resolve(message::resolve_response_t& message) noexcept {
  get_resources()->release(resolve_unit);
  resolve_request_.reset();
  auto& error = message.payload.error;
  if (error) {
    log_->warn("{}, on_resolve error: {}", identity, error->message());
    if (!queue_.empty())
      reply_head(error);
    need_response_ = false;
    return process();
  }
  if (!internal::serves_clients(*this))
    return;
  if (stop_io_ || queue_.empty())
    return process();

  auto& head = *queue_.front()->payload.request_payload;
  auto* sup = dynamic_cast<trellis::asio::supervisor_asio_t*>(supervisor);
  transport::transport_config_t config;
  config.ssl = head.ssl_option;
  config.uri = head.url;
  config.supervisor = sup;
  config.active = true;
  auto transport = sup ? transport::create_http(config) : transport::http_sp_t{};
  if (!transport) {
    reply_head(own_error(utils::make_error_code(utils::error_code_t::transport_not_available)));
    return process();
  }
  transport_ = std::move(transport);
  // Each callback holds a reference to the actor, so the actor exists as long as an operation may
  // still report to it.
  transport::connect_fn_t on_connect = [self = boost::intrusive_ptr<http_actor_t>(this)](
                                           const transport::tcp::endpoint& ep) { self->on_connect(ep); };
  transport::error_fn_t on_error = [self = boost::intrusive_ptr<http_actor_t>(this)](
                                       const boost::system::error_code& ec) { self->on_io_error(ec); };
  io_started();
  transport_->async_connect(message.payload.result->results, on_connect, on_error);
  start_request_timer();
  endpoint_ = head.url;
}

void http_actor_t::on_connect(const transport::tcp::endpoint&) noexcept {
  log_->trace("{}, on_connect", identity);
  io_finished();
  if (exchange_over())
    return process();
  auto& head = *queue_.front()->payload.request_payload;
  if (head.local_ip) {
    boost::system::error_code ec;
    auto addr = transport_->local_address(ec);
    if (ec) {
      log_->warn("{}, on_connect, get local addr error :: {}", identity, ec.message());
      reply_head(own_error(ec));
      // process() starts nothing while the timer's unit is held, so the timer is given up before
      // the next request can begin.
      if (timer_request_)
        cancel_timer(*timer_request_);
      return process();
    }
    local_address_ = addr;
  }
  transport::handshake_fn_t on_handshake = [self = boost::intrusive_ptr<http_actor_t>(this)](
                                               bool, utils::x509_t&, const transport::tcp::endpoint&,
                                               const model::device_id_t*) { self->on_handshake(); };
  transport::error_fn_t on_error = [self = boost::intrusive_ptr<http_actor_t>(this)](
                                       const boost::system::error_code& ec) { self->on_handshake_error(ec); };
  io_started();
  transport_->async_handshake(on_handshake, on_error);
}

void http_actor_t::on_handshake() noexcept {
  io_finished();
  if (exchange_over())
    return process();
  if (internal::serves_clients(*this))
    write_request();
}

// kept_alive_ needs no reset here, as only a new connection gets this far and it is marked as kept
// only after a whole response. The operation has ended, so cancel_io() is left with the timer.
void http_actor_t::on_handshake_error(const boost::system::error_code& ec) noexcept {
  io_finished();
  if (!aborted(ec))
    log_->warn("{}, on_handshake_error :: {}", identity, ec.message());
  if (!exchange_over()) {
    reply_head(own_error(ec));
    cancel_io();
  }
  process();
}

void http_actor_t::write_request() noexcept {
  auto& head = queue_.front();
  auto& data = head->payload.request_payload->data;
  log_->trace("{} :: sending {} bytes to {} ", identity, data.size(), head->payload.request_payload->url.full);
  transport::io_fn_t on_sent = [self = boost::intrusive_ptr<http_actor_t>(this)](std::size_t bytes) {
    self->on_request_sent(bytes);
  };
  transport::error_fn_t on_error = [self = boost::intrusive_ptr<http_actor_t>(this)](
                                       const boost::system::error_code& ec) { self->on_io_error(ec); };
  io_started();
  // The buffer below only points at the request's bytes. on_timer() may answer and drop the front
  // request during the write, and this reference then keeps the bytes in place.
  io_request_ = head;
  transport_->async_send(boost::asio::const_buffer(data.data(), data.size()), on_sent, on_error);
}

void http_actor_t::on_request_sent(std::size_t) noexcept {
  io_finished();
  if (exchange_over())
    return process();
  auto& head = queue_.front();
  auto& payload = *head->payload.request_payload;
  auto buffer = payload.rx_buff;
  boost::system::error_code ec;
  if (!buffer) {
    ec = boost::beast::http::error::buffer_overflow;
  } else {
    // Bytes left by an earlier exchange (a cut response, or bytes after a whole one) belong to
    // no response of this exchange; without them the reservation fits any limit it can fit.
    buffer->consume(buffer->size());
    if (payload.rx_buff_size > buffer->max_size()) {
      ec = boost::beast::http::error::buffer_overflow;
    } else {
      // reserve() may throw, and an exception leaving this noexcept function would end the
      // program.
      try {
        buffer->reserve(payload.rx_buff_size);
      } catch (const std::length_error&) {
        ec = boost::beast::http::error::buffer_overflow;
      } catch (const std::bad_alloc&) {
        ec = make_error_code(std::errc::not_enough_memory);
      }
    }
  }
  if (ec) {
    // Handled as a failed read: the connection is not reused.
    io_started();
    return on_io_error(ec);
  }
  transport::io_fn_t on_read = [self = boost::intrusive_ptr<http_actor_t>(this)](std::size_t bytes) {
    self->on_request_read(bytes);
  };
  transport::error_fn_t on_error = [self = boost::intrusive_ptr<http_actor_t>(this)](
                                       const boost::system::error_code& ec) { self->on_io_error(ec); };
  io_started();
  io_request_ = head;
  io_buffer_ = buffer;
  transport_->async_read(*buffer, response_, on_read, on_error);
}

void http_actor_t::on_request_read(std::size_t bytes) noexcept {
  io_finished();
  if (exchange_over())
    return process();
  response_size_ = bytes;
  // Both sides must agree: the configuration and the response, which for HTTP/1.1 means no
  // "Connection: close". The test has to come before response_ is moved into the reply.
  if (keep_alive_ && response_.keep_alive()) {
    kept_alive_ = true;
    kept_alive_since_ = std::chrono::time_point_cast<std::chrono::microseconds>(clock_t::now());
  } else {
    kept_alive_ = false;
    transport_.reset();
  }
  if (timer_request_)
    cancel_timer(*timer_request_);
  reply_head(payload::http_response_ptr_t(
      new payload::http_response_t(std::move(response_), response_size_, local_address_)));
  process();
}

// Ends a failed connect, write or read. After a time-out the request is already answered:
// on_timer() replied and cancelled the operation, so this sends nothing and process() goes on to
// the next request in the queue.
void http_actor_t::on_io_error(const boost::system::error_code& ec) noexcept {
  io_finished();
  kept_alive_ = false;
  if (!aborted(ec))
    log_->debug("{}, on_io_error :: {}", identity, ec.message());
  cancel_io();
  if (!exchange_over())
    reply_head(own_error(ec));
  process();
}

void http_actor_t::on_timer(trellis::request_id_t, bool cancelled) noexcept {
  get_resources()->release(timer_unit);
  timer_request_.reset();
  // Replying before cancel_io() gives the requester request_timeout and not the error of the
  // aborted operation. A cancelled timer answers nothing, as whoever cancelled it sees to the
  // reply.
  if (!cancelled && !exchange_over())
    reply_head(make_error(trellis::make_error_code(trellis::error_code_t::request_timeout)));
  // The operation in flight ends in on_io_error, which goes on with the queue.
  cancel_io();
}

} // namespace tallowmere::net
