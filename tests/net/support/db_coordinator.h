#pragma once

// A stand-in for the network coordinator around one db actor on the deterministic back end:
// it registers "net::coordinator", applies every model update before the db actor sees it,
// asks the db actor for the stored cluster once it is up and applies what it gets.

#include "net/db_actor.h"

#include "trellis/test/test_backend.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere::test::db {

using records_t = std::vector<std::pair<std::string, std::string>>;

class coordinator_t : public trellis::test::supervisor_test_t {
public:
  using supervisor_test_t::supervisor_test_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_child_init(trellis::actor_base_t* child, const trellis::extended_error_ptr_t& error) noexcept override;
  void on_child_shutdown(trellis::actor_base_t* child) noexcept override;

  /// Asks the db actor for the stored cluster without applying it: what is committed now.
  void probe();

  /// Updates sent with this as `custom` reach the db actor without being applied first.
  static inline int unapplied = 0;

  model::cluster_ptr_t cluster;
  trellis::actor_base_t* db = nullptr;
  trellis::extended_error_ptr_t child_error; ///< of the db actor's initialisation
  trellis::extended_error_ptr_t db_shutdown;  ///< the db actor's shutdown reason, once it is down
  trellis::extended_error_ptr_t load_error;
  model::diff::cluster_diff_ptr_t loaded; ///< the first load, as applied
  model::diff::cluster_diff_ptr_t probed; ///< the last probe, not applied
  std::vector<boost::system::error_code> apply_errors;

private:
  void on_update(trellis::message_t<model::payload::model_update_t>& message) noexcept;
  void on_load(net::message::load_cluster_response_t& message) noexcept;
  bool probing_ = false;
};

/// One coordinator and its db actor in a store directory; every wait is a bounded run.
struct harness_t {
  explicit harness_t(std::filesystem::path dir, model::cluster_ptr_t cluster, std::uint32_t threshold = 150,
                     std::int64_t upper_limit = std::int64_t{1} << 34, std::function<void()> before_commit = {});
  ~harness_t();
  harness_t(const harness_t&) = delete;
  harness_t& operator=(const harness_t&) = delete;

  /// Runs until nothing is left to deliver and the db actor's writer has applied everything
  /// handed to it; false when the pass limit was reached.
  bool run();
  /// Applies the diff (unless `apply` is false) and shows it to the db actor.
  void update(model::diff::cluster_diff_ptr_t diff, bool apply = true);
  /// The records committed now (the families of a load, every key sorted).
  records_t committed();
  /// Shuts everything down and drops the coordinator's load; the store is closed afterwards
  /// unless a test still holds a load diff.
  void stop();
  bool db_operational() const;
  /// Log lines of "net.db" ("level text"), oldest first.
  std::vector<std::string> log() const;
  std::size_t count_log(std::string_view text) const;

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  boost::intrusive_ptr<trellis::test::system_context_test_t> ctx;
  boost::intrusive_ptr<coordinator_t> coordinator;
  boost::intrusive_ptr<net::db_actor_t> db;
  bool stopped = false;
};

/// What the store must hold for the cluster, besides the version record and the anchors.
records_t stored_form(const model::cluster_t& cluster);

/// The records of a load diff, every key sorted.
records_t records_of(const model::diff::cluster_diff_t& load);

/// The version record and the eight anchors of a version-1 store.
records_t schema_records();

} // namespace tallowmere::test::db
