#pragma once

/// HTTP(S) exchanges for the other network actors, one at a time from a queue. A requester sends
/// `payload::http_request_t` (URL and the serialised request) and gets the parsed response or an
/// error as the reply. The actor resolves the host through "net::resolver", connects, shakes
/// hands for "https", writes, reads one response and, when configured to, keeps the connection
/// for the next request to the same host and port. Runs on the network thread's event loop
/// (an asio supervisor); registered under its `registry_name`.

#include "net/messages.h"
#include "transport/http.h"
#include "utils/log.h"
#include "utils/uri.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <chrono>
#include <list>
#include <optional>
#include <string>

namespace tallowmere::net {

/// Registered names of the three instances, one per kind of requester.
inline constexpr const char* http10_name = "net::http10";             ///< UPnP; keep-alive off
inline constexpr const char* http11_gda_name = "net::http11_gda";     ///< global discovery
inline constexpr const char* http11_relay_name = "net::http11_relay"; ///< the relay list

struct http_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  trellis::duration_t resolve_timeout{0};
  /// One exchange's limit, and the idle lifetime of a kept connection.
  trellis::duration_t request_timeout{0};
  std::string registry_name;
  bool keep_alive = false;
};

template <typename Actor> class http_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& resolve_timeout(trellis::duration_t value) && noexcept {
    this->config.resolve_timeout = value;
    return std::move(this->self());
  }
  builder_t&& request_timeout(trellis::duration_t value) && noexcept {
    this->config.request_timeout = value;
    return std::move(this->self());
  }
  builder_t&& registry_name(std::string value) && noexcept {
    this->config.registry_name = std::move(value);
    return std::move(this->self());
  }
  builder_t&& keep_alive(bool value) && noexcept {
    this->config.keep_alive = value;
    return std::move(this->self());
  }
};

class http_actor_t : public trellis::actor_base_t {
public:
  using config_t = http_actor_config_t;
  template <typename Actor> using config_builder_t = http_actor_config_builder_t<Actor>;

  explicit http_actor_t(config_t& config);
  ~http_actor_t() override;

  void on_start() noexcept override;
  void shutdown_finish() noexcept override;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  [[nodiscard]] trellis::duration_t get_resolve_timeout() const noexcept { return resolve_timeout_; }
  [[nodiscard]] trellis::duration_t get_request_timeout() const noexcept { return request_timeout_; }
  [[nodiscard]] bool get_keep_alive() const noexcept { return keep_alive_; }

private:
  using request_ptr_t = trellis::request_ptr_t<payload::http_request_ptr_t>;
  using queue_t = std::list<request_ptr_t>;
  using clock_t = std::chrono::system_clock;
  using time_point_t = std::chrono::time_point<clock_t, std::chrono::microseconds>;

  // -- handlers ----------------------------------------------------------
  void on_request(message::http_request_t& request) noexcept;
  void on_cancel(message::http_cancel_t& message) noexcept;
  void on_close_connection(message::http_close_connection_t& message) noexcept;
  void on_resolve(message::resolve_response_t& message) noexcept;

  // -- transport completions ---------------------------------------------
  void on_connect(const transport::tcp::endpoint& endpoint) noexcept;
  void on_handshake() noexcept;
  void on_handshake_error(const boost::system::error_code& ec) noexcept;
  void on_request_sent(std::size_t bytes) noexcept;
  void on_request_read(std::size_t bytes) noexcept;
  void on_io_error(const boost::system::error_code& ec) noexcept;
  void on_timer(trellis::request_id_t id, bool cancelled) noexcept;

  // -- exchange ----------------------------------------------------------
  void process() noexcept;
  void write_request() noexcept;
  void start_request_timer() noexcept;
  void cancel_io() noexcept;
  void cancel_resolve() noexcept;
  void io_started() noexcept;
  void io_finished() noexcept;
  bool exchange_over() const noexcept { return !need_response_ || stop_io_; }
  void reply_head(const trellis::extended_error_ptr_t& error) noexcept;
  void reply_head(payload::http_response_ptr_t response) noexcept;
  trellis::extended_error_ptr_t own_error(const boost::system::error_code& ec) const noexcept;

  utils::logger_t log_;
  trellis::duration_t resolve_timeout_;
  trellis::duration_t request_timeout_;
  std::string registry_name_;
  bool keep_alive_;

  trellis::address_ptr_t resolver_;
  queue_t queue_;
  bool need_response_ = false;
  bool stop_io_ = false;
  bool kept_alive_ = false;
  transport::http_sp_t transport_;
  utils::URI endpoint_;
  std::optional<boost::asio::ip::address> local_address_;
  transport::http_response_t response_;
  std::size_t response_size_ = 0;
  std::optional<trellis::request_id_t> resolve_request_;
  std::optional<trellis::request_id_t> timer_request_;
  std::optional<time_point_t> kept_alive_since_;
  /// The request whose bytes and receive buffer the operation in flight uses: kept alive until
  /// the operation ends, even when the request was answered meanwhile.
  request_ptr_t io_request_;
  payload::rx_buff_ptr_t io_buffer_;
};

} // namespace tallowmere::net
