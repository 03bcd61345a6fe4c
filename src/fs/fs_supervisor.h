#pragma once

/// Root supervisor of the fs thread. It holds the fs thread's replica of the cluster, obtained
/// from the network coordinator with a model request and kept in step by applying, in arrival
/// order, every model and block update the coordinator relays (contact updates are not relayed
/// here). Once it holds the replica it creates the fs thread's actors: the file actor (respawned
/// after it stops with an error), the scan actor, and whatever the launch callbacks make.
///
/// Thread: the fs thread; everything, the replica included, is touched only there. Launch
/// callbacks are added before the thread starts and run on it.
///
/// Lifecycle: a link client of the coordinator, it ends when the coordinator asks it to unlink,
/// its children first. A failed model request, an update it cannot apply, or an update that
/// arrives before it holds a replica ends it with an error; so does the end of the scan actor.
/// Its children get 9/10 of its shutdown time-out as their time-outs.
/// It writes no files and acts on no diff itself.
///
/// While no file actor runs (the second after one failed), nothing a file actor must do is
/// lost or reported done: a block transaction that no file actor visits counts an error, so it
/// is never acknowledged as written, and the clone-file and finish-file updates that no file
/// actor saw are visited by the next one first.

#include "config/main.h"
#include "model/messages.h"
#include "utils/log.h"

#include "trellis/builder.h"
#include "trellis/thread/supervisor_thread.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tallowmere::fs {

class scan_actor_t;
namespace internal {
class visit_ledger_t;
}

/// Called with the replica once the fs supervisor holds it, in the order of registration.
using launch_callback_t = std::function<void(model::cluster_ptr_t&)>;

struct fs_supervisor_config_t : trellis::supervisor_config_t {
  using trellis::supervisor_config_t::supervisor_config_t;
  config::fs_config_t fs_config;
  std::uint32_t hasher_threads = 0;
};

template <typename Supervisor>
class fs_supervisor_config_builder_t : public trellis::supervisor_config_builder_t<Supervisor> {
  using parent_t = trellis::supervisor_config_builder_t<Supervisor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;

  builder_t&& fs_config(const config::fs_config_t& value) && noexcept {
    this->config.fs_config = value;
    return std::move(this->self());
  }
  builder_t&& hasher_threads(std::uint32_t value) && noexcept {
    this->config.hasher_threads = value;
    return std::move(this->self());
  }
};

class fs_supervisor_t : public trellis::thread::supervisor_thread_t {
public:
  using config_t = fs_supervisor_config_t;
  template <typename Supervisor> using config_builder_t = fs_supervisor_config_builder_t<Supervisor>;

  explicit fs_supervisor_t(config_t& config);
  ~fs_supervisor_t() override;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;
  void on_child_shutdown(trellis::actor_base_t* child) noexcept override;
  void shutdown_finish() noexcept override;

  /// Before the fs thread runs.
  void add_launcher(launch_callback_t callback);

  /// The scan actor, once launched; read it on the fs thread or after the thread has ended.
  [[nodiscard]] const boost::intrusive_ptr<scan_actor_t>& get_scan_actor() const noexcept { return scan_actor_; }

private:
  using model_update_t = trellis::message_t<model::payload::model_update_t>;
  using block_update_t = trellis::message_t<model::payload::block_update_t>;
  using model_request_t = trellis::request_message_t<model::payload::model_request_t>;
  using model_response_t = trellis::response_message_t<model::payload::model_request_t>;

  // -- handlers ----------------------------------------------------------
  void on_model_update(model_update_t& message) noexcept;
  void on_block_update(block_update_t& message) noexcept;
  void on_model_request(model_request_t& request) noexcept;
  void on_model_response(model_response_t& response) noexcept;

  /// Subscribes to the coordinator's updates and asks it for the model, once linked to it.
  void request_model() noexcept;
  void launch() noexcept;
  /// Applies one relayed diff to the replica; false when the supervisor is ending because of it.
  template <typename Diff> bool apply(const Diff& diff) noexcept;
  /// The children's time-out: 9/10 of our shutdown time-out.
  [[nodiscard]] trellis::duration_t child_timeout() const noexcept;

  utils::logger_t log_;
  model::cluster_ptr_t cluster_;
  config::fs_config_t fs_config_;
  std::uint32_t hasher_threads_;
  trellis::address_ptr_t coordinator_;
  boost::intrusive_ptr<scan_actor_t> scan_actor_;
  trellis::request_ptr_t<model::payload::model_request_t> delayed_request_;
  std::vector<launch_callback_t> launch_callbacks_;
  std::unique_ptr<internal::visit_ledger_t> ledger_; ///< what no file actor has seen yet
};

} // namespace tallowmere::fs
