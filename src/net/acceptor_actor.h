#pragma once

/// The acceptor owns the daemon's listening TCP socket. At start it listens on 0.0.0.0 at a
/// port the system chooses, publishes "tcp://{address}:{port}/" per local interface address as
/// the local device's contact addresses, and then accepts connections one after the other,
/// handing each accepted socket with its peer's endpoint on as a
/// `model::diff::modify::connect_request_t`. Both diffs go to "net::coordinator" in a
/// `model::payload::contact_update_t` whose `custom` is the acceptor. It never reads from or
/// writes to an accepted socket.
///
/// Network thread only (an asio supervisor's strand). Failing to open, bind or listen ends the
/// acceptor with the system's error (its creator sets escalate-failure, so the network side
/// follows). An accept error that passes (descriptors or memory running out, a connection that
/// went away before it was taken) is logged and the accept is tried again, after a short wait
/// when resources ran out; any other accept error ends the acceptor.

#include "model/cluster.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <optional>

namespace tallowmere::net {

struct acceptor_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  model::cluster_ptr_t cluster;
};

template <typename Actor> class acceptor_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
};

class acceptor_actor_t : public trellis::actor_base_t {
public:
  using config_t = acceptor_actor_config_t;
  template <typename Actor> using config_builder_t = acceptor_actor_config_builder_t<Actor>;
  using tcp = boost::asio::ip::tcp;

  /// The first wait after a resource shortage; each further one doubles, up to a second.
  static constexpr trellis::duration_t first_retry_delay{10'000};
  static constexpr trellis::duration_t last_retry_delay{1'000'000};

  explicit acceptor_actor_t(config_t& config);
  ~acceptor_actor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_start() noexcept override;

  /// The bound endpoint once listening (0.0.0.0:0 before).
  [[nodiscard]] const tcp::endpoint& get_endpoint() const noexcept { return endpoint_; }

  enum class accept_failure_t { fatal, retry_now, retry_later };
  /// What an accept error means for the listening socket.
  [[nodiscard]] static accept_failure_t classify(const boost::system::error_code& ec) noexcept;

private:
  // -- steps -------------------------------------------------------------
  bool listen() noexcept;
  void publish() noexcept;
  void accept_next() noexcept;

  // -- completions -------------------------------------------------------
  void on_accept(const boost::system::error_code& ec) noexcept;
  void on_retry(trellis::request_id_t id, bool cancelled) noexcept;

  [[nodiscard]] bool shutting_down() const noexcept { return get_state() > trellis::state_t::operational; }

  utils::logger_t log_;
  model::cluster_ptr_t cluster_;
  trellis::address_ptr_t coordinator_;
  tcp::endpoint endpoint_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<tcp::socket> peer_;
  std::optional<trellis::request_id_t> retry_timer_;
  trellis::duration_t retry_delay_ = first_retry_delay;
};

} // namespace tallowmere::net
