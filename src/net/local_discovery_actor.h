#pragma once

/// Local discovery: makes this device known on the local network and learns the addresses of
/// the other devices there. At start and then once per interval it broadcasts one packet (the
/// device's id and current addresses) to 255.255.255.255 at the configured UDP port, and it
/// reads the packets arriving on that port; each packet of another device with at least one
/// usable address becomes a contact update sent to "net::coordinator".
///
/// Runs on the network thread under an asio supervisor; handles no messages. Every socket
/// operation and the timer are counted in the resources plugin, so the shutdown waits for
/// them. Ends itself only on an error of its sockets: set-up, a failed receive, or a send that
/// failed because the socket is unusable. A send the network refused (no route, a firewall, full
/// buffers) loses that one announce only: it is logged and the next one goes out on schedule.
///
/// Packets are untrusted. Refused: datagrams larger than `max_packet_size`, bad magic or body,
/// ids that are no 32-byte digest, this device's own id, and packets without an address that
/// can be dialled at the sender. An address is kept only when its host is the sender's IP (as
/// written) or unspecified ("0.0.0.0", "::"); an unspecified host is replaced by the sender's
/// IP. Whatever else a packet names (another host, a name) is dropped, so one forged packet
/// cannot point every device on the network at a host of its choosing.
///
/// Announces never exceed `max_packet_size`: addresses that do not fit are left out, in the
/// device's order.

#include "model/fwd.h"
#include "utils/log.h"
#include "utils/uri.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tallowmere::proto {
class Announce;
}

namespace tallowmere::net {

struct local_discovery_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  std::uint16_t port = 0;
  std::uint32_t frequency = 0; ///< milliseconds between announces
  model::cluster_ptr_t cluster;
};

template <typename Actor>
class local_discovery_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& port(std::uint16_t value) && noexcept {
    this->config.port = value;
    return std::move(this->self());
  }
  builder_t&& frequency(std::uint32_t value) && noexcept {
    this->config.frequency = value;
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }

  bool validate() noexcept override { return parent_t::validate() && this->config.cluster; }
};

class local_discovery_actor_t final : public trellis::actor_base_t {
public:
  using config_t = local_discovery_actor_config_t;
  template <typename Actor> using config_builder_t = local_discovery_actor_config_builder_t<Actor>;
  using uris_t = std::vector<utils::URI>;

  /// The largest datagram sent or accepted: one Ethernet frame's payload.
  static constexpr std::size_t max_packet_size = 1500;

  explicit local_discovery_actor_t(config_t& config);
  ~local_discovery_actor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_start() noexcept override;
  /// Closes both sockets: the port is free for the next instance at once.
  void shutdown_finish() noexcept override;

  /// The addresses of `announce` that can be dialled, as seen from a packet sent by `sender`:
  /// unspecified hosts become the sender, other hosts than the sender are dropped, and so is
  /// any text that is no URI or has no port.
  static uris_t reachable_uris(const proto::Announce& announce, const boost::asio::ip::address& sender);

private:
  using udp = boost::asio::ip::udp;

  // -- socket work -------------------------------------------------------
  bool init() noexcept;
  void announce() noexcept;
  void do_read() noexcept;

  // -- completions -------------------------------------------------------
  void on_write(std::size_t bytes) noexcept;
  void on_write_error(const boost::system::error_code& ec) noexcept;
  void on_read(std::size_t bytes) noexcept;
  void on_read_error(const boost::system::error_code& ec) noexcept;
  /// Turns the datagram in the receive buffer into a contact update, or drops it.
  void read_packet(std::size_t bytes) noexcept;
  void on_timer(trellis::request_id_t id, bool cancelled) noexcept;

  /// Logs and ends the actor; false.
  bool init_failed(const char* text, const boost::system::error_code& ec) noexcept;
  void io_failed(std::uint32_t unit, const char* text, const boost::system::error_code& ec) noexcept;

  utils::logger_t log_;
  trellis::duration_t frequency_;
  std::optional<udp::socket> send_sock_;
  std::optional<udp::socket> recv_sock_;
  trellis::address_ptr_t coordinator_;
  fmt::memory_buffer rx_buff_;
  fmt::memory_buffer tx_buff_;
  std::uint16_t port_;
  udp::endpoint peer_endpoint_;
  std::optional<trellis::request_id_t> timer_id_;
  model::cluster_ptr_t cluster_;
};

} // namespace tallowmere::net
