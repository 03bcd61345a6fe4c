/*
 * Turns peer state changes from the coordinator into controllers. During configuration it finds
 * the coordinator, subscribes to its model updates and creates the hasher proxy; afterwards
 * on_model_update lets each diff visit this object, and the peer_state_t overload creates a
 * controller for a peer that has come online. Controllers are children of this supervisor and get
 * its cluster, its time-outs and the limits from bep_config_. It keeps no list of them.
 */
#include "net/cluster_supervisor.h"

#include "hasher/hasher_proxy_actor.h"
#include "model/diff/peer/peer_state.h"
#include "net/controller_actor.h"

#include <chrono>
#include <string>

namespace tallowmere::net {

namespace {
constexpr const char* coordinator_name = "net::coordinator";
}

trellis::duration_t cluster_supervisor_t::controller_timeout(trellis::duration_t own) noexcept {
  // The two extreme values stand for no limit, and multiplying the maximum by 7 would overflow.
  if (own == trellis::duration_t::max() || own == trellis::duration_t::min())
    return own;
  // Multiplied before dividing, to lose less to rounding: 17 ticks give 119 / 9 = 13, while
  // dividing first would give 7. A limit of 9 s becomes 7 s.
  return own * 7 / 9;
}

cluster_supervisor_t::cluster_supervisor_t(config_t& config)
    : trellis::asio::supervisor_asio_t(config), log_{utils::get_logger("net.cluster")},
      bep_config_{config.bep_config}, hasher_threads_{config.hasher_threads}, cluster_{std::move(config.cluster)} {}

cluster_supervisor_t::~cluster_supervisor_t() = default;

void cluster_supervisor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::asio::supervisor_asio_t::configure(plugin);
  // The hook runs for activation and deactivation alike; the setup below belongs to the first.
  if (!plugin.activated())
    return;
  auto& id = plugin.identity();
  if (id == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("net::cluster", false);
  } else if (id == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).discover_name(coordinator_name, coordinator_).link(false);
  } else if (id == trellis::plugin::starter_plugin_t::class_identity()) {
    // The registry plugin has found and linked the coordinator by now.
    static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&cluster_supervisor_t::on_model_update,
                                                                            coordinator_);
    // Made while we initialise, so that it is there before any controller.
    create_actor<hasher::hasher_proxy_actor_t>()
        .timeout(get_init_timeout())
        .hasher_threads(hasher_threads_)
        .name(hasher_proxy_name)
        .finish();
  }
}

void cluster_supervisor_t::on_start() noexcept {
  log_->trace("{}, on_start", identity);
  trellis::asio::supervisor_asio_t::on_start();
}

void cluster_supervisor_t::shutdown_start() noexcept {
  log_->trace("{}, shutdown_start", identity);
  trellis::asio::supervisor_asio_t::shutdown_start();
}

void cluster_supervisor_t::on_child_shutdown(trellis::actor_base_t* child) noexcept {
  log_->trace("{}, on_child_shutdown: {}({})", identity, child->get_identity(), fmt::ptr(child->get_address().get()));
  trellis::asio::supervisor_asio_t::on_child_shutdown(child);
  // A child that ends while the supervisor itself starts or stops is expected, so its reason is
  // logged only in normal operation.
  if (get_state() == trellis::state_t::operational) {
    auto& reason = child->get_shutdown_reason();
    log_->debug("{}, on_child_shutdown, child {} termination: {}", identity, child->get_identity(),
                reason ? reason->message() : std::string("(none)"));
  }
}

// A diff without an overload here goes to the visitor's default. An error from the visit shuts
// down this supervisor, and with it its controllers.
void cluster_supervisor_t::on_model_update(model_update_t& message) noexcept {
  log_->trace("{}, on_model_update", identity);
  if (auto& diff = message.payload.diff)
    if (auto r = diff->visit(*this, nullptr); !r)
      do_shutdown(make_error(r.error()));
}

utils::outcome::result<void> cluster_supervisor_t::operator()(const model::diff::peer::peer_state_t& diff, void*) {
  // A tainted cluster and an unknown peer are no errors: returning success keeps the supervisor
  // running.
  if (cluster_->is_tainted() || !diff.known)
    return utils::outcome::success();
  // The device may be missing from the cluster by the time the message arrives.
  auto peer = cluster_->get_devices().by_sha256(diff.peer_id);
  if (!peer)
    return utils::outcome::success();
  log_->trace("{}, visiting peer_state_t, {}, state: {}", identity, peer->device_id().get_short(),
              static_cast<std::uint32_t>(diff.state));
  // The session's address is what the controller links to, so an online state without one cannot
  // start a controller.
  if (diff.state != model::device_state_t::online || !diff.peer_addr)
    return utils::outcome::success();
  // The same shortened limit serves for starting and for stopping the controller.
  auto timeout = controller_timeout(get_init_timeout());
  create_actor<controller_actor_t>()
      .init_timeout_value(timeout)
      .shutdown_timeout_value(timeout)
      .request_pool(static_cast<std::int64_t>(bep_config_.rx_buff_size))
      .cluster(cluster_)
      .peer(peer)
      .peer_addr(diff.peer_addr)
      .request_timeout(std::chrono::milliseconds(bep_config_.request_timeout))
      .blocks_max_requested(bep_config_.blocks_max_requested)
      .outgoing_buffer_max(bep_config_.tx_buff_limit)
      .finish();
  return utils::outcome::success();
}

} // namespace tallowmere::net
