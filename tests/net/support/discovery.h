#pragma once
// Helpers of the discovery tests. A stand-in for the network coordinator: registered as
// "net::coordinator", it applies every contact diff sent to its address to its cluster (its
// handler is the first one there, as the real coordinator's is) and records what arrived. It
// also publishes what the dialer and the local address sources would: lookups and own-address
// changes. Used on the thread of its locality only.

#include "model/cluster.h"
#include "model/device_id.h"
#include "model/messages.h"
#include "net/messages.h"
#include "utils/uri.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tallowmere::test::discovery {

/// The id of a digest of 32 equal bytes.
model::device_id_t make_device_id(char fill);

/// Parses each text; a text that is no URI fails the calling test.
std::vector<utils::URI> make_uris(const std::vector<std::string>& texts);

/// The full texts of the URIs, in order.
std::vector<std::string> texts_of(const std::vector<utils::URI>& uris);

/// A cluster of the local device `local` at `uris`, held in the devices map as a loaded cluster
/// holds it, and of the known peers `peers` (no addresses yet).
model::cluster_ptr_t make_cluster(const model::device_id_t& local, const std::vector<std::string>& uris,
                                  const std::vector<model::device_id_t>& peers = {});

struct coordinator_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  model::cluster_ptr_t cluster;
};

template <typename Actor> class coordinator_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;
  builder_t&& cluster(model::cluster_ptr_t value) && {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
};

class coordinator_t : public trellis::actor_base_t {
public:
  using config_t = coordinator_config_t;
  template <typename Actor> using config_builder_t = coordinator_config_builder_t<Actor>;

  struct contact_t {
    model::device_id_t device;
    std::vector<std::string> uris; ///< as the diff carries them (sorted)
    bool self;
    void* custom;
  };

  explicit coordinator_t(config_t& config) : trellis::actor_base_t(config), cluster{config.cluster} {}
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  /// What the dialer sends when a device is to be looked up.
  void lookup(const model::device_id_t& device);
  /// An own-address change: the local device's addresses become `uris`.
  void change_own_uris(const std::vector<std::string>& uris);

  /// Every contact diff that arrived, in order.
  struct update_t {
    model::diff::contact_diff_ptr_t diff;
    void* custom;
  };

  model::cluster_ptr_t cluster;
  std::vector<contact_t> contacts;
  std::vector<update_t> updates;
  std::vector<trellis::address_ptr_t> announcements;

private:
  void on_contact_update(trellis::message_t<model::payload::contact_update_t>& message) noexcept;
  void on_announce(net::message::announce_notification_t& message) noexcept;
};

/// Spawns instances of Actor, each configured by `configure` (given the builder, returning it)
/// and kept in `instances`, made again `period` after each failure.
template <typename Actor, typename Configure>
void spawn_restarting(trellis::supervisor_t& sup, std::vector<boost::intrusive_ptr<Actor>>& instances,
                      Configure configure, trellis::duration_t period) {
  sup.spawn([&instances, configure](trellis::supervisor_t& s, const trellis::address_ptr_t& spawner) {
       auto actor = configure(s.template create_actor<Actor>()).spawner_address(spawner).finish();
       instances.push_back(actor);
       return trellis::actor_ptr_t(actor);
     })
      .restart_period(period)
      .restart_policy(trellis::restart_policy_t::after_failure)
      .spawn();
}

/// Runs the event loop until the condition holds; false when the deadline passed first.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

} // namespace tallowmere::test::discovery
