#pragma once

/// Global discovery: keeps this device findable through a discovery server and finds other
/// devices there, over HTTPS through the HTTP actor "net::http11_gda".
///
/// It announces the local device's addresses at start, again after the interval each reply
/// names and whenever the device's own addresses change (contact updates published at
/// "net::coordinator"); it looks a device up for every `payload::discovery_notification_t`
/// arriving there, and a lookup's addresses go to "net::coordinator" as a contact update. After
/// its first successful announce it sends one `payload::announce_notification_t` there.
///
/// Runs on the network thread. The server is pinned: every request demands that the server's
/// certificate has the configured device id and presents this device's certificate; a
/// configuration without that id, the key pair or the cluster builds no actor. A failed or
/// unreadable announce ends the actor with an error (its spawner decides on a restart); a
/// failed lookup is only logged. The outstanding request and the re-announce timer are counted
/// in the resources plugin, so the shutdown waits for them.

#include "model/device_id.h"
#include "model/diff/contact_visitor.h"
#include "model/fwd.h"
#include "model/messages.h"
#include "net/messages.h"
#include "utils/log.h"
#include "utils/uri.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

namespace tallowmere::utils {
struct key_pair_t;
}

namespace tallowmere::net {

struct global_discovery_actor_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  utils::URI announce_url;            ///< base of the announce and the lookup requests
  model::device_id_t device_id;       ///< the id the server's certificate must have
  const utils::key_pair_t* ssl_pair = nullptr; ///< this device's, not owned
  std::uint32_t rx_buff_size = 0;     ///< limit of the receive buffer of every request
  std::uint32_t io_timeout = 0;       ///< milliseconds: time-out of every request
  model::cluster_ptr_t cluster;
};

template <typename Actor>
class global_discovery_actor_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& announce_url(const utils::URI& value) && noexcept {
    this->config.announce_url = value;
    return std::move(this->self());
  }
  builder_t&& device_id(const model::device_id_t& value) && noexcept {
    this->config.device_id = value;
    return std::move(this->self());
  }
  builder_t&& ssl_pair(const utils::key_pair_t* value) && noexcept {
    this->config.ssl_pair = value;
    return std::move(this->self());
  }
  builder_t&& rx_buff_size(std::uint32_t value) && noexcept {
    this->config.rx_buff_size = value;
    return std::move(this->self());
  }
  builder_t&& io_timeout(std::uint32_t value) && noexcept {
    this->config.io_timeout = value;
    return std::move(this->self());
  }
  builder_t&& cluster(model::cluster_ptr_t value) && noexcept {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }

  /// Never an unpinned server: the server's id and this device's pair are required.
  bool validate() noexcept override {
    auto& c = this->config;
    return parent_t::validate() && static_cast<bool>(c.device_id) && c.ssl_pair && c.cluster;
  }
};

class global_discovery_actor_t final : public trellis::actor_base_t, private model::diff::contact_visitor_t {
public:
  using config_t = global_discovery_actor_config_t;
  template <typename Actor> using config_builder_t = global_discovery_actor_config_builder_t<Actor>;

  explicit global_discovery_actor_t(config_t& config);
  ~global_discovery_actor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void shutdown_start() noexcept override;

private:
  using contact_update_t = trellis::message_t<model::payload::contact_update_t>;
  using model::diff::contact_visitor_t::operator();

  // -- handlers ----------------------------------------------------------
  void on_contact_update(contact_update_t& message) noexcept;
  void on_discovery(message::discovery_notification_t& message) noexcept;
  void on_announce_response(message::http_response_t& message) noexcept;
  void on_discovery_response(message::http_response_t& message) noexcept;
  void on_timer(trellis::request_id_t id, bool cancelled) noexcept;

  /// Own addresses changed: announce them.
  utils::outcome::result<void> operator()(const model::diff::modify::update_contact_t& diff,
                                          void* custom) override;

  void announce() noexcept;
  void send_request(const trellis::address_ptr_t& reply_to, const utils::URI& url, payload::http_data_t&& data,
                    trellis::message_ptr_t custom) noexcept;

  utils::logger_t log_;
  trellis::address_ptr_t http_;
  trellis::address_ptr_t coordinator_;
  utils::URI announce_url_;
  model::device_id_t server_id_;
  const utils::key_pair_t* ssl_pair_;
  payload::rx_buff_ptr_t rx_buff_;
  std::uint32_t rx_buff_size_;
  std::uint32_t io_timeout_;
  bool announced_ = false;
  trellis::address_ptr_t announce_reply_;
  trellis::address_ptr_t lookup_reply_;
  std::optional<trellis::request_id_t> timer_id_;
  std::optional<trellis::request_id_t> last_request_;
  trellis::address_ptr_t last_reply_; ///< where the answer of last_request_ goes
  std::set<std::string> lookups_; ///< device digests whose lookup is outstanding
  model::cluster_ptr_t cluster_;
  std::unordered_set<std::string> announced_uris_; ///< full texts since the timer last fired
};

} // namespace tallowmere::net
