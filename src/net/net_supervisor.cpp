/*
 * Brings the network side up in stages and keeps its cluster model current. Each stage is set off
 * by the one before: construction, plugin configuration, the db actor's init, the load response,
 * the seed requests, and last the load diff, which comes back as an ordinary model update.
 * Visiting that diff starts the remaining actors, so they are given a cluster that is already
 * filled. Children borrow ssl_pair_ and cluster_, which the constructor sets before any child
 * exists. Errors during construction throw, while a failed load or a diff that cannot be applied
 * ends in do_shutdown.
 */
#include "net/net_supervisor.h"

#include "model/diff/load/load_cluster.h"
#include "net/acceptor_actor.h"
#include "net/cluster_supervisor.h"
#include "net/db_actor.h"
#include "net/dialer_actor.h"
#include "net/global_discovery_actor.h"
#include "net/http_actor.h"
#include "net/local_discovery_actor.h"
#include "net/peer_supervisor.h"
#include "net/relay_actor.h"
#include "net/resolver_actor.h"
#include "net/ssdp_actor.h"

#include "trellis/duration.h"
#include "trellis/spawner.h"

#include <boost/system/system_error.hpp>

#include <ctime>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace tallowmere::net {

namespace {

/// The cluster of a fresh model copy, and of the coordinator's own before anything is loaded.
model::cluster_ptr_t make_cluster(const model::device_id_t& id, const std::string& name, std::string_view cert_name,
                                  std::uint32_t seed, std::uint32_t write_limit) {
  model::device_ptr_t device(new model::local_device_t(id, name, cert_name));
  // The limit is unsigned in the configuration and signed in the cluster, so it has to stay at or
  // below 2,147,483,647 to keep its sign.
  return model::cluster_ptr_t(new model::cluster_t(std::move(device), seed, static_cast<std::int32_t>(write_limit)));
}

} // namespace

// Takes the clock's seconds as the seed and keeps it in seed_, because on_cluster_seed must later
// build its copies from the same number. A throw at any step leaves no child behind, as the first
// one is created in configure.
net_supervisor_t::net_supervisor_t(config_t& config)
    : trellis::asio::supervisor_asio_t(config), log_{utils::get_logger("net.coordinator")},
      app_config_{config.app_config}, seed_{static_cast<std::uint32_t>(std::time(nullptr))},
      cluster_copies_{config.cluster_copies}, strand_{config.strand} {
  auto& gd = app_config_.global_discovery_config;
  auto pair = utils::load_pair(gd.cert_file.c_str(), gd.key_file.c_str());
  if (!pair) {
    log_->critical("cannot load certificate/key pair :: {}", pair.error().message());
    throw boost::system::system_error(pair.error());
  }
  // Moved into the member first: the device id and the common name are read from it below, and
  // launch_net hands out its address, so it has to stay in place while those children run.
  ssl_pair_ = std::move(pair.value());

  auto id = model::device_id_t::from_cert(ssl_pair_.cert_data);
  if (!id) {
    log_->critical("cannot create device_id from certificate");
    throw std::runtime_error("cannot create device_id from certificate");
  }
  // The identity is not set before configuration.
  log_->info("{}, device name = {}, device id = {}", service_name, app_config_.device_name, id->get_value());

  auto cn = utils::get_common_name(ssl_pair_.cert.get());
  if (!cn) {
    log_->critical("cannot get common name from certificate");
    throw std::runtime_error("cannot get common name from certificate");
  }
  // Built here and not on loading, because configure passes this pointer to the db actor and the
  // load diff is applied to this same object.
  cluster_ = make_cluster(*id, app_config_.device_name, cn.value(), seed_,
                          app_config_.bep_config.blocks_simultaneous_write);

  // The server's id is examined only when it will be used.
  if (gd.enabled) {
    auto server = model::device_id_t::from_string(gd.device_id);
    if (!server) {
      log_->critical("invalid global device id :: {}", gd.device_id);
      throw std::runtime_error("invalid global device id");
    }
    // Stays default-constructed when global discovery is off; launch_net reads it under the same
    // condition.
    global_device_ = std::move(*server);
  }
}

net_supervisor_t::~net_supervisor_t() = default;

// Shorter than our own limit, so that a child that hangs is given up while the supervisor still
// has time to finish. With 10 s here a child gets 9 s.
trellis::duration_t net_supervisor_t::child_timeout() const noexcept {
  return trellis::fraction(get_shutdown_timeout(), 9, 10);
}

// Kept below child_timeout, so that a lookup or request that hangs ends before its actor's own
// limit does. With 10 s for the supervisor that is 8 s against 9 s.
trellis::duration_t net_supervisor_t::io_timeout() const noexcept {
  return trellis::fraction(get_shutdown_timeout(), 8, 10);
}

// Handles three plugins, told apart by identity; the static casts hold because the identity has
// just matched. The base class runs first, and a plugin that is not activated is left alone.
void net_supervisor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::asio::supervisor_asio_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity(service_name, false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name(service_name, address);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    // First at our address: every other subscriber sees an update after it has been applied.
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&net_supervisor_t::on_model_update);
    starter.subscribe_actor(&net_supervisor_t::on_block_update);
    starter.subscribe_actor(&net_supervisor_t::on_contact_update);
    starter.subscribe_actor(&net_supervisor_t::on_load_cluster);
    starter.subscribe_actor(&net_supervisor_t::on_cluster_seed);

    auto db_dir = (app_config_.config_path / "mbdx-db").string();
    try {
      // Created after the subscriptions, so that on_load_cluster is in place before the store can
      // answer. The actor shares cluster_, the object that the update handlers change.
      auto db = create_actor<db_actor_t>()
                    .timeout(child_timeout())
                    .db_dir(std::move(db_dir))
                    .db_config(app_config_.db_config)
                    .cluster(cluster_)
                    .escalate_failure()
                    .finish();
      // on_child_init compares each child with this address; while it is empty, no load is
      // requested.
      if (db)
        db_addr_ = db->get_address();
    } catch (const std::exception& e) {
      // Nothing works without the store.
      log_->critical("{}, cannot create the db actor: {}", identity, e.what());
      // configure is noexcept, so the exception has to end here. The shutdown carries one fixed
      // error code whatever was thrown, and the actual text goes to the log.
      do_shutdown(make_error(std::make_error_code(std::errc::not_enough_memory)));
    }
  }
}

// Starts the two actors that need no cluster, so they do not wait for the store. This HTTP actor
// works without keep-alive; the two made in launch_net have it on.
void net_supervisor_t::on_start() noexcept {
  log_->trace("{}, on_start", identity);
  trellis::asio::supervisor_asio_t::on_start();
  create_actor<resolver_actor_t>().timeout(child_timeout()).resolve_timeout(io_timeout()).finish();
  create_http(http10_name, false);
}

// The registry name is how other actors find the instance, so each call needs a name of its own.
void net_supervisor_t::create_http(const char* name, bool keep_alive) noexcept {
  create_actor<http_actor_t>()
      .timeout(child_timeout())
      .resolve_timeout(io_timeout())
      .request_timeout(io_timeout())
      .registry_name(name)
      .keep_alive(keep_alive)
      .escalate_failure()
      .finish();
}

void net_supervisor_t::on_child_init(trellis::actor_base_t* child,
                                     const trellis::extended_error_ptr_t& error) noexcept {
  trellis::asio::supervisor_asio_t::on_child_init(child, error);
  // Called for each child, but acts for the db actor alone. The address is tested before it is
  // compared, so an empty one matches nothing.
  if (error || !child || !db_addr_ || child->get_address() != db_addr_)
    return;
  log_->trace("{}, on_child_init, db has been launched, let's load it...", identity);
  // With an init time-out of 10 s the store gets 9 s to answer. The cluster or the error arrives
  // in on_load_cluster.
  request<payload::load_cluster_request_t>(db_addr_).send(trellis::fraction(get_init_timeout(), 9, 10));
}

void net_supervisor_t::on_child_shutdown(trellis::actor_base_t* child) noexcept {
  trellis::asio::supervisor_asio_t::on_child_shutdown(child);
  // The reason may be null, so its message is read behind a test. Nothing is restarted here: that
  // is left to the spawner set up in launch_net.
  auto& reason = child->get_shutdown_reason();
  log_->trace("{}, on_child_shutdown, '{}' due to {} ", identity, child->get_identity(),
              reason ? reason->message() : std::string("(none)"));
}

void net_supervisor_t::shutdown_finish() noexcept {
  // Both references go before the base class finishes; cluster_sup_ would otherwise keep a child
  // alive for as long as the coordinator object exists.
  db_addr_.reset();
  cluster_sup_.reset();
  // Last: it lets go of the event loop.
  trellis::asio::supervisor_asio_t::shutdown_finish();
}

// -- loading ---------------------------------------------------------------------

void net_supervisor_t::on_load_cluster(message::load_cluster_response_t& message) noexcept {
  auto& payload = message.payload;
  // Without a stored cluster nothing is published, so launch_net is not reached and the load's own
  // error becomes the shutdown reason.
  if (payload.error) {
    log_->error("{}, cannot load cluster : {}", identity, payload.error->message());
    return do_shutdown(payload.error);
  }
  log_->trace("{}, on_load_cluster", identity);
  // Held, not applied. The load and the last seed request may come in either order, and whichever
  // is second calls publish_load. With cluster_copies at 1, a load that comes first still sees 1
  // and waits for the request that brings it to 0.
  load_diff_ = std::move(payload.result.diff);
  if (cluster_copies_ == 0)
    publish_load();
}

void net_supervisor_t::on_cluster_seed(model_request_t& request) noexcept {
  // This count is the gate for publish_load, so cluster_copies has to equal the number of requests
  // that will come. With 2, the first request leaves 1 and the second opens the gate.
  --cluster_copies_;
  log_->trace("{}, on_cluster_seed, left = {}", identity, cluster_copies_);
  // Same id, seed and write limit: both copies draw the same values while applying the same
  // diffs. Only the other thread keeps it.
  reply_to(request, make_cluster(cluster_->get_device()->device_id(), app_config_.device_name, "", seed_,
                                 app_config_.bep_config.blocks_simultaneous_write));
  if (cluster_copies_ == 0 && load_diff_)
    publish_load();
}

void net_supervisor_t::publish_load() noexcept {
  // Goes out as a message and is not applied on the spot, so that the other subscribers at our
  // address receive it just as they receive later updates. The move leaves load_diff_ empty.
  send<model::payload::model_update_t>(address, std::move(load_diff_), nullptr);
}

utils::outcome::result<void> net_supervisor_t::operator()(const model::diff::load::load_cluster_t&, void*) {
  // on_model_update has already asked for the shutdown when apply failed, so success is returned
  // here and no second error is raised.
  if (cluster_->is_tainted())
    return utils::outcome::success();
  auto& local = *cluster_->get_device();
  // Summed for the log line alone. A folder with no entry for the local device adds nothing.
  std::size_t local_files = 0;
  for (auto& folder : cluster_->get_folders())
    if (auto info = folder->get_folder_infos().by_device(local))
      local_files += info->get_file_infos().size();
  log_->debug("{}, load cluster, devices = {}, folders = {}, local files = {}, blocks = {}, ignored devices = {}, "
              "ignored folders = {}",
              identity, cluster_->get_devices().size(), cluster_->get_folders().size(), local_files,
              cluster_->get_blocks().size(), cluster_->get_ignored_devices().size(),
              cluster_->get_ignored_folders().size());

  // Made before launch_net, so that it exists when the acceptor or the dialer can bring the first
  // peer.
  cluster_sup_ = create_actor<cluster_supervisor_t>()
                     .timeout(child_timeout())
                     .strand(strand_)
                     .bep_config(app_config_.bep_config)
                     .hasher_threads(app_config_.hasher_threads)
                     .cluster(cluster_)
                     .escalate_failure()
                     .finish();
  launch_net();
  return utils::outcome::success();
}

// -- updates ---------------------------------------------------------------------

void net_supervisor_t::on_model_update(model_update_t& message) noexcept {
  log_->trace("{}, on_model_update", identity);
  // A message without a diff is dropped. Apply has to come before visit, because the
  // loaded-cluster visit reads the devices and folders that apply puts in.
  auto& diff = message.payload.diff;
  if (!diff)
    return;
  if (auto r = diff->apply(*cluster_); !r)
    do_shutdown(make_error(std::error_code(r.error())));
  // Visited all the same: the loaded-cluster visit checks the taint itself.
  if (auto r = diff->visit(*this, nullptr); !r)
    do_shutdown(make_error(std::error_code(r.error())));
}

// Applied without a visit: the one diff the coordinator reacts to itself is the loaded cluster,
// and that arrives as a model update.
void net_supervisor_t::on_block_update(block_update_t& message) noexcept {
  auto& diff = message.payload.diff;
  if (!diff)
    return;
  log_->trace("{}, on_block_update for {}", identity, diff->file_name);
  if (auto r = diff->apply(*cluster_); !r)
    do_shutdown(make_error(std::error_code(r.error())));
}

void net_supervisor_t::on_contact_update(contact_update_t& message) noexcept {
  log_->trace("{}, on_contact_update", identity);
  auto& diff = message.payload.diff;
  if (!diff)
    return;
  // A failed apply ends the coordinator here as well, since its model may no longer match the
  // other copies that receive the same diff.
  if (auto r = diff->apply(*cluster_); !r)
    do_shutdown(make_error(std::error_code(r.error())));
}

// -- services --------------------------------------------------------------------

void net_supervisor_t::launch_net() noexcept {
  log_->info("{}, launching network services", identity);
  auto& cfg = app_config_;
  // Made from our members when each instance is made; a failure brings it back after the
  // restart period, a clean end does not.
  auto spawn_service = [this](auto make) {
    // The spawner keeps this lambda and may call it long after launch_net has returned. It
    // therefore holds make by value, and each make captures this and no local variable.
    spawn([make](trellis::supervisor_t&, const trellis::address_ptr_t& spawner) -> trellis::actor_ptr_t {
      return make(spawner);
    })
        .restart_period(restart_period)
        .restart_policy(trellis::restart_policy_t::after_failure)
        .spawn();
  };

  // The search makes the UPnP actor, a child of ours, when it finds a gateway.
  if (cfg.upnp_config.enabled)
    spawn_service([this](const trellis::address_ptr_t& spawner) {
      return create_actor<ssdp_actor_t>()
          .timeout(child_timeout())
          .upnp_config(app_config_.upnp_config)
          .cluster(cluster_)
          .spawner_address(spawner)
          .finish();
    });

  if (cfg.local_discovery_config.enabled)
    spawn_service([this](const trellis::address_ptr_t& spawner) {
      auto& ld = app_config_.local_discovery_config;
      return create_actor<local_discovery_actor_t>()
          .timeout(child_timeout())
          .port(ld.port)
          .frequency(ld.frequency)
          .cluster(cluster_)
          .spawner_address(spawner)
          .finish();
    });

  if (cfg.global_discovery_config.enabled) {
    create_http(http11_gda_name, true); // found by name when global discovery configures
    spawn_service([this](const trellis::address_ptr_t& spawner) {
      auto& gd = app_config_.global_discovery_config;
      // Each new instance borrows the same ssl_pair_, a member of the supervisor and so not tied
      // to one instance's life.
      return create_actor<global_discovery_actor_t>()
          .timeout(child_timeout())
          .announce_url(gd.announce_url)
          .device_id(global_device_)
          .ssl_pair(&ssl_pair_)
          .rx_buff_size(gd.rx_buff_size)
          .io_timeout(gd.timeout)
          .cluster(cluster_)
          .spawner_address(spawner)
          .finish();
    });
  }

  if (cfg.relay_config.enabled) {
    // Made outside spawn_service, so it stays in place when the relay actor ends with an error and
    // is made again.
    create_http(http11_relay_name, true);
    spawn_service([this](const trellis::address_ptr_t& spawner) {
      return create_actor<relay_actor_t>()
          .timeout(child_timeout())
          .cluster(cluster_)
          .relay_config(app_config_.relay_config)
          // what its connections through the peer supervisor may take
          .connect_timeout(std::chrono::milliseconds(app_config_.bep_config.connect_timeout))
          .spawner_address(spawner)
          .finish();
    });
  }

  // From here on the actors are created directly and not through spawn_service, so no restart
  // policy applies to them. The acceptor and the peer supervisor ask for their failure to be
  // escalated; the dialer does not.
  create_actor<acceptor_actor_t>().timeout(child_timeout()).cluster(cluster_).escalate_failure().finish();
  create_actor<peer_supervisor_t>()
      .timeout(child_timeout())
      .strand(strand_)
      .device_name(cfg.device_name)
      .ssl_pair(&ssl_pair_)
      .bep_config(cfg.bep_config)
      .relay_config(cfg.relay_config)
      .cluster(cluster_)
      .escalate_failure()
      .finish();
  if (cfg.dialer_config.enabled)
    create_actor<dialer_actor_t>()
        .timeout(child_timeout())
        .dialer_config(cfg.dialer_config)
        .cluster(cluster_)
        .finish();
}

} // namespace tallowmere::net
