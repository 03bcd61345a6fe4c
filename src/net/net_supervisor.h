#pragma once

/// The network coordinator, "net::coordinator": root supervisor of the network thread and owner
/// of that thread's cluster model. Every diff that changes the model is sent to its address.
///
/// It owns the device's key pair (children get a pointer to it), the device's own id, a copy
/// of the whole configuration and the cluster. Start-up:
/// - construction loads the key pair and builds the local device and an empty cluster; it
///   throws (nothing of the coordinator remains) when the pair cannot be loaded, the
///   certificate yields no device id or no common name, or global discovery is enabled with a
///   server id that is no device id;
/// - configuration registers the name, subscribes the update, load and model-request handlers
///   (the first subscriptions at its address, so they run before any other subscriber's) and
///   creates the db actor; the start creates the resolver and "net::http10";
/// - once the db actor is up it asks for the stored cluster, and once every other copy of the
///   model (`cluster_copies`) has asked for a fresh cluster of the same seed, it sends the load
///   diff to its own address: both copies receive the stored cluster through the same diff;
/// - applying that diff creates the cluster supervisor and the enabled network services.
///
/// Model, block and contact updates are applied to the cluster before any other subscriber on
/// this thread sees them. A diff that fails to apply taints the cluster (the db actor then
/// saves nothing) and shuts the coordinator down; the other subscribers still get it, and no
/// service is created on a tainted cluster.
///
/// Network thread only (its strand); takes no lock. The model request comes from the fs thread
/// as a message, and its reply is a cluster only the fs side keeps.

#include "config/main.h"
#include "model/cluster.h"
#include "model/device_id.h"
#include "model/diff/cluster_visitor.h"
#include "model/messages.h"
#include "net/messages.h"
#include "utils/log.h"
#include "utils/tls.h"

#include "trellis/asio/supervisor_asio.h"

#include <cstdint>

namespace tallowmere::net {

class cluster_supervisor_t;

struct net_supervisor_config_t : trellis::asio::supervisor_config_asio_t {
  using trellis::asio::supervisor_config_asio_t::supervisor_config_asio_t;
  config::main_t app_config;
  /// Model requests (one per copy of the model on another thread) to answer before the stored
  /// cluster is published.
  std::uint32_t cluster_copies = 0;
};

template <typename Supervisor>
class net_supervisor_config_builder_t : public trellis::asio::supervisor_config_asio_builder_t<Supervisor> {
  using parent_t = trellis::asio::supervisor_config_asio_builder_t<Supervisor>;

public:
  using typename parent_t::builder_t;

  template <typename... Args> net_supervisor_config_builder_t(Args&&... args) : parent_t(std::forward<Args>(args)...) {
    this->requirement_mask |= app_config_required;
  }

  builder_t&& app_config(const config::main_t& value) && noexcept {
    this->config.app_config = value;
    this->requirement_mask &= ~app_config_required;
    return std::move(this->self());
  }
  builder_t&& cluster_copies(std::uint32_t value) && noexcept {
    this->config.cluster_copies = value;
    return std::move(this->self());
  }

private:
  static constexpr std::uint32_t app_config_required = 1u << 8;
};

class net_supervisor_t : public trellis::asio::supervisor_asio_t, private model::diff::cluster_visitor_t {
public:
  using config_t = net_supervisor_config_t;
  template <typename Supervisor> using config_builder_t = net_supervisor_config_builder_t<Supervisor>;

  static constexpr const char* service_name = "net::coordinator";
  /// A spawned service that ended with an error is made again after this.
  static constexpr trellis::duration_t restart_period{5'000'000};

  /// Throws when the device's identity cannot be established (see above); logs why first.
  explicit net_supervisor_t(config_t& config);
  ~net_supervisor_t() override;

  void on_start() noexcept override;
  void shutdown_finish() noexcept override;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_child_init(trellis::actor_base_t* child, const trellis::extended_error_ptr_t& error) noexcept override;
  void on_child_shutdown(trellis::actor_base_t* child) noexcept override;

  /// The network thread's model; read it on that thread.
  [[nodiscard]] const model::cluster_ptr_t& get_cluster() const noexcept { return cluster_; }

private:
  using model_update_t = trellis::message_t<model::payload::model_update_t>;
  using block_update_t = trellis::message_t<model::payload::block_update_t>;
  using contact_update_t = trellis::message_t<model::payload::contact_update_t>;
  using model_request_t = trellis::request_message_t<model::payload::model_request_t>;

  // -- handlers ----------------------------------------------------------
  void on_model_update(model_update_t& message) noexcept;
  void on_block_update(block_update_t& message) noexcept;
  void on_contact_update(contact_update_t& message) noexcept;
  void on_load_cluster(message::load_cluster_response_t& message) noexcept;
  void on_cluster_seed(model_request_t& request) noexcept;

  // -- the loaded cluster --------------------------------------------------
  using model::diff::cluster_visitor_t::operator();
  utils::outcome::result<void> operator()(const model::diff::load::load_cluster_t& diff, void* custom) override;
  /// Sends the held load diff to our own address, once.
  void publish_load() noexcept;
  /// Creates the enabled network services.
  void launch_net() noexcept;

  // -- children's time-outs ------------------------------------------------
  /// Nine tenths of our shutdown time-out: every child's init and shutdown time-out.
  [[nodiscard]] trellis::duration_t child_timeout() const noexcept;
  /// Eight tenths of it: the resolve and request time-outs of the resolver and HTTP actors.
  [[nodiscard]] trellis::duration_t io_timeout() const noexcept;
  void create_http(const char* name, bool keep_alive) noexcept;

  utils::logger_t log_;
  config::main_t app_config_;
  std::uint32_t seed_;
  std::uint32_t cluster_copies_;
  model::diff::cluster_diff_ptr_t load_diff_;
  model::device_id_t global_device_;
  trellis::address_ptr_t db_addr_;
  model::cluster_ptr_t cluster_;
  utils::key_pair_t ssl_pair_;
  boost::intrusive_ptr<cluster_supervisor_t> cluster_sup_;
  trellis::asio::strand_ptr_t strand_;
};

} // namespace tallowmere::net
