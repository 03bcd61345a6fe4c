#pragma once

/// Port mapping on the Internet Gateway Device that the SSDP search found. From the gateway's
/// description URL it runs one chain of HTTP exchanges through "net::http10": the device
/// description (the WANIPConnection control URL), the external IP address, an AddPortMapping
/// of TCP `external_port` to this device's listening port, and a GetSpecificPortMappingEntry
/// to check it. A checked mapping is published to "net::coordinator" as a contact update of
/// the local device: its current addresses plus the external address with the external port
/// and the local address of the connection to the gateway with the listening port. At
/// shutdown a mapping that the gateway reported made is deleted again.
///
/// Runs on the network thread; never restarted, nothing is retried. At most one exchange is
/// in flight; it and a made mapping are counted in the resources plugin, so the shutdown waits
/// for the DeletePortMapping's answer (bounded by the request time-out, eight ninths of the
/// shutdown time-out). While the mapping stands the actor keeps an unlink request of the HTTP
/// actor, so that the link still serves the deletion.
///
/// The mapping waits until the local device has a listening port (a contact update of its own
/// addresses): the gateway is never asked for internal port 0. The gateway's replies are
/// untrusted: a body larger than `rx_buff_size` is refused unparsed. A refused or unreadable
/// mapping or check leaves the actor idle until it is shut down.

#include "model/diff/contact_visitor.h"
#include "model/fwd.h"
#include "model/messages.h"
#include "net/messages.h"
#include "utils/http.h"
#include "utils/log.h"
#include "utils/outcome.h"
#include "utils/uri.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tallowmere::net {

struct upnp_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  utils::URI description_url;
  std::uint32_t rx_buff_size = 0; ///< reserved for every reply; also the largest body parsed
  std::uint16_t external_port = 0;
  model::cluster_ptr_t cluster;
  bool debug = false; ///< log every reply's raw text
};

template <typename Actor> class upnp_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& description_url(const utils::URI& value) && noexcept {
    this->config.description_url = value;
    return std::move(this->self());
  }
  builder_t&& rx_buff_size(std::uint32_t value) && noexcept {
    this->config.rx_buff_size = value;
    return std::move(this->self());
  }
  builder_t&& external_port(std::uint16_t value) && noexcept {
    this->config.external_port = value;
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
  builder_t&& debug(bool value) && noexcept {
    this->config.debug = value;
    return std::move(this->self());
  }
};

class upnp_actor_t final : public trellis::actor_base_t, private model::diff::contact_visitor_t {
public:
  using config_t = upnp_actor_config_t;
  template <typename Actor> using config_builder_t = upnp_actor_config_builder_t<Actor>;

  explicit upnp_actor_t(config_t& config);
  ~upnp_actor_t() override;

  void on_start() noexcept override;
  void shutdown_start() noexcept override;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  /// Sends one request to the HTTP actor; its answer arrives at `reply_to`.
  void make_request(const trellis::address_ptr_t& reply_to, const utils::URI& url, utils::http_buffer_t& tx_buff,
                    bool get_local_address) noexcept;

  /// An address as the gateway is told it: dotted IPv4; IPv6 text, then "%" and the scope id
  /// when there is one.
  static std::string address_text(const boost::asio::ip::address& address);

private:
  using contact_update_t = trellis::message_t<model::payload::contact_update_t>;
  using unlink_request_ptr_t = trellis::request_ptr_t<trellis::payload::unlink_request_t>;
  using model::diff::contact_visitor_t::operator();

  // -- handlers ----------------------------------------------------------
  void on_igd_description(message::http_response_t& message) noexcept;
  void on_external_ip(message::http_response_t& message) noexcept;
  void on_mapping_port(message::http_response_t& message) noexcept;
  void on_unmapping_port(message::http_response_t& message) noexcept;
  void on_validate(message::http_response_t& message) noexcept;
  void on_contact_update(contact_update_t& message) noexcept;

  /// The local device's addresses changed: a mapping waiting for the listening port goes on.
  utils::outcome::result<void> operator()(const model::diff::modify::update_contact_t& diff,
                                          void* custom) override;

  // -- steps -------------------------------------------------------------
  /// Asks for the mapping once the listening port is known.
  void map_port() noexcept;
  void unmap_port() noexcept;
  void publish() noexcept;
  /// Logs the step's failure and ends the actor with `ec`, chained to the reply's error.
  void fail(const boost::system::error_code& ec, const trellis::extended_error_ptr_t& cause = {}) noexcept;
  /// The reply's body read by `reader`: logged raw with `debug_text` when asked for, refused
  /// unread when larger than the receive limit; a failure is logged with `failure_text`.
  template <typename Reader>
  auto read_reply(const payload::http_response_t& reply, Reader reader, const char* debug_text,
                  const char* failure_text) noexcept -> decltype(reader(nullptr, 0));
  void consume(const payload::http_response_t& reply) noexcept;
  /// The port of the local device's first address with one; 0 when there is none.
  std::uint16_t listening_port() const noexcept;

  model::cluster_ptr_t cluster_;
  utils::logger_t log_;
  std::optional<boost::asio::ip::address> local_address_;
  utils::URI description_url_;
  utils::URI control_url_;
  trellis::address_ptr_t http_;
  trellis::address_ptr_t coordinator_;
  trellis::address_ptr_t description_reply_;
  trellis::address_ptr_t external_ip_reply_;
  trellis::address_ptr_t mapping_reply_;
  trellis::address_ptr_t unmapping_reply_;
  trellis::address_ptr_t validation_reply_;
  payload::rx_buff_ptr_t rx_buff_;
  std::uint32_t rx_buff_size_;
  std::uint16_t external_port_;
  bool debug_;
  boost::asio::ip::address external_address_;
  unlink_request_ptr_t unlink_request_;
  std::optional<trellis::request_id_t> request_id_;
  trellis::address_ptr_t request_reply_;
  std::uint16_t internal_port_ = 0;
  bool waiting_for_port_ = false;
};

} // namespace tallowmere::net
