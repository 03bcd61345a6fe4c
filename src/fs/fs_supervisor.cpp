#include "fs/fs_supervisor.h"

#include "fs/error.h"
#include "fs/file_actor.h"
#include "fs/internal/visit_ledger.h"
#include "fs/scan_actor.h"
#include "model/diff/base_diff.h"
#include "model/diff/block_diff.h"

#include "trellis/spawner.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

namespace tallowmere::fs {

fs_supervisor_t::fs_supervisor_t(config_t& config)
    : trellis::thread::supervisor_thread_t(config), log_{utils::get_logger("fs.supervisor")},
      fs_config_{config.fs_config}, hasher_threads_{config.hasher_threads},
      ledger_{std::make_unique<internal::visit_ledger_t>()} {}

fs_supervisor_t::~fs_supervisor_t() = default;

void fs_supervisor_t::add_launcher(launch_callback_t callback) { launch_callbacks_.push_back(std::move(callback)); }

void fs_supervisor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::thread::supervisor_thread_t::configure(plugin);
  if (plugin.activating() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    // While the starter activates, when we are made: a child asking for the model while we
    // initialise must find the handler (a message to an address without one is lost).
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&fs_supervisor_t::on_model_request);
    starter.subscribe_actor(&fs_supervisor_t::on_model_response);
  }
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("fs::supervisor", false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    // A link client of the coordinator: when the network side ends, it unlinks us and we follow.
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.discover_name("net::coordinator", coordinator_, true)
        .link()
        .callback([this](auto phase, auto& error) {
          if (phase == trellis::plugin::discovery_task_t::phase_t::linking && !error)
            request_model();
        });
  }
}

void fs_supervisor_t::request_model() noexcept {
  auto* starter = static_cast<trellis::plugin::starter_plugin_t*>(
      get_plugin(trellis::plugin::starter_plugin_t::class_identity()));
  // Before any other actor of this thread exists, so our handlers are the first of the fs
  // thread at the coordinator's address: every diff reaches the replica before it is visited
  // here. Subscribed before the request, so nothing relayed after the answer is missed.
  starter->subscribe_actor(&fs_supervisor_t::on_model_update, coordinator_);
  starter->subscribe_actor(&fs_supervisor_t::on_block_update, coordinator_);
  request<model::payload::model_request_t>(coordinator_).send(get_init_timeout());
  get_resources()->acquire(0); // initialisation completes with the answer
}

void fs_supervisor_t::on_start() noexcept {
  trellis::thread::supervisor_thread_t::on_start();
  log_->trace("{}, on_start", identity);
}

void fs_supervisor_t::on_child_shutdown(trellis::actor_base_t* child) noexcept {
  if (dynamic_cast<file_actor_t*>(child)) {
    // Made again only after a failure, and never while we end: else keep nothing for it.
    auto& reason = child->get_shutdown_reason();
    bool failed = reason && reason->root()->ec.value() != 0;
    if (!failed || get_state() != trellis::state_t::operational)
      ledger_->close();
  }
  trellis::thread::supervisor_thread_t::on_child_shutdown(child);
}

void fs_supervisor_t::shutdown_finish() noexcept {
  ledger_->close(); // the kept updates hold replica files: let go of them on this thread
  trellis::thread::supervisor_thread_t::shutdown_finish();
}

void fs_supervisor_t::on_model_response(model_response_t& response) noexcept {
  log_->trace("{}, on_model_response", identity);
  get_resources()->release(0);
  if (auto& error = response.payload.error) {
    log_->error("{}, cannot get model: {}", identity, error->message());
    return do_shutdown(error);
  }
  if (get_state() > trellis::state_t::operational)
    return; // ending already: nothing is launched
  cluster_ = std::move(response.payload.result.cluster);
  if (!cluster_) {
    log_->error("{}, cannot get model: the answer holds none", identity);
    return do_shutdown(make_error(std::error_code(make_error_code(error_code_t::no_model))));
  }
  if (delayed_request_) {
    auto request = std::move(delayed_request_);
    reply_to(*request, cluster_);
  }
  launch();
}

trellis::duration_t fs_supervisor_t::child_timeout() const noexcept { return get_shutdown_timeout() * 9 / 10; }

void fs_supervisor_t::launch() noexcept {
  using namespace std::chrono_literals;
  auto timeout = child_timeout();
  // A file actor that stopped because of an error (a failed write) is made anew a second
  // later, with a fresh cache; one that stopped normally, or with us, is not.
  spawn([this, timeout](trellis::supervisor_t& supervisor, const trellis::address_ptr_t& spawner) {
    return trellis::actor_ptr_t(supervisor.create_actor<file_actor_t>()
                                    .timeout(timeout)
                                    .cluster(cluster_)
                                    .mru_size(fs_config_.mru_size)
                                    .ledger(ledger_.get())
                                    .spawner_address(spawner)
                                    .finish());
  })
      .restart_period(1s)
      .restart_policy(trellis::restart_policy_t::after_failure)
      .spawn();
  auto limit = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{hasher_threads_} * 2, std::numeric_limits<std::uint32_t>::max()));
  scan_actor_ = create_actor<scan_actor_t>()
                    .timeout(timeout)
                    .fs_config(fs_config_)
                    .cluster(cluster_)
                    .requested_hashes_limit(limit)
                    .finish();
  for (auto& callback : launch_callbacks_)
    callback(cluster_);
}

template <typename Diff> bool fs_supervisor_t::apply(const Diff& diff) noexcept {
  if (!cluster_) {
    // The coordinator relays nothing before it answers: a broken promise ends us cleanly.
    log_->error("{}, an update arrived before the model", identity);
    do_shutdown(make_error(std::error_code(make_error_code(error_code_t::no_model))));
    return false;
  }
  if (auto r = diff.apply(*cluster_); !r) {
    log_->error("{}, cannot apply the update to the replica: {}", identity, r.error().message());
    do_shutdown(make_error(std::error_code(r.error())));
    return false;
  }
  return true;
}

void fs_supervisor_t::on_model_update(model_update_t& message) noexcept {
  log_->trace("{}, on_model_update", identity);
  if (apply(*message.payload.diff))
    ledger_->enter(message, *cluster_);
}

void fs_supervisor_t::on_block_update(block_update_t& message) noexcept {
  log_->trace("{}, on_block_update for {}", identity, message.payload.diff->file_name);
  ledger_->enter(*message.payload.diff); // unwritten until a file actor visits it
  apply(*message.payload.diff);
}

void fs_supervisor_t::on_model_request(model_request_t& request) noexcept {
  log_->trace("{}, on_model_request", identity);
  if (cluster_) {
    log_->trace("{}, already have cluster, share it", identity);
    return reply_to(request, cluster_);
  }
  log_->trace("{}, no cluster, delaying response", identity);
  delayed_request_.reset(&request); // one kept: an earlier one goes unanswered
}

} // namespace tallowmere::fs
