/*
 * Surrounds a real db actor with a small coordinator that loads the store, applies updates to a
 * cluster and keeps the errors it sees. harness_t creates the coordinator first and the db actor
 * under it; once that child is up, a load is requested, and its diff comes back to the coordinator
 * as an ordinary model update. Messages are delivered inside run(), which also waits for the db
 * actor's writer thread. A second load through probe() reads the store back without applying it,
 * so its sorted records can be compared with those made from the cluster.
 */
#include "net/support/db_coordinator.h"

#include "db/utils.h"
#include "db/version.h"
#include "model/diff/load/load_cluster.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace tallowmere::test::db {

namespace {
using namespace std::chrono_literals;
constexpr trellis::duration_t timeout = 5s;
} // namespace

void coordinator_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  supervisor_test_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name("net::coordinator", address);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    // Subscribed before any child exists: the coordinator applies first.
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&coordinator_t::on_update);
    starter.subscribe_actor(&coordinator_t::on_load);
  }
}

void coordinator_t::on_child_init(trellis::actor_base_t* child, const trellis::extended_error_ptr_t& error) noexcept {
  supervisor_test_t::on_child_init(child, error);
  if (child != db)
    return;
  child_error = error;
  if (!error)
    request<net::payload::load_cluster_request_t>(db->get_address()).send(timeout);
}

void coordinator_t::on_child_shutdown(trellis::actor_base_t* child) noexcept {
  if (child == db)
    db_shutdown = child->get_shutdown_reason();
  supervisor_test_t::on_child_shutdown(child);
}

void coordinator_t::probe() {
  probing_ = true;
  request<net::payload::load_cluster_request_t>(db->get_address()).send(timeout);
}

void coordinator_t::on_load(net::message::load_cluster_response_t& message) noexcept {
  auto& p = message.payload;
  // The flag marks the next answer as the probe's and is cleared in the same step, so one probe
  // takes one answer. The diff is only kept, not applied, and load_error stays untouched.
  if (std::exchange(probing_, false)) {
    probed = p.result.diff;
    return;
  }
  load_error = p.error;
  if (p.error)
    return;
  loaded = p.result.diff;
  // Sent to the coordinator's own address instead of applied here, so other subscribers see the
  // load as they see any update.
  send<model::payload::model_update_t>(address, loaded, nullptr);
}

void coordinator_t::on_update(trellis::message_t<model::payload::model_update_t>& message) noexcept {
  // Only the address of unapplied matters: update() passes it as a marker for diffs that
  // subscribers should see but the cluster should not take.
  if (message.payload.custom == &unapplied)
    return;
  if (auto r = message.payload.diff->apply(*cluster); !r)
    apply_errors.push_back(r.error());
}

harness_t::harness_t(std::filesystem::path dir, model::cluster_ptr_t cluster, std::uint32_t threshold,
                     std::int64_t upper_limit, std::function<void()> before_commit)
    : sink{std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)},
      ctx{new trellis::test::system_context_test_t()} {
  auto logger = std::make_shared<spdlog::logger>("net.db", sink);
  logger->set_level(spdlog::level::trace);
  logger->set_pattern("%l %v");
  // spdlog refuses a second logger of one name, so an earlier net.db has to go first. The new one
  // is in place before the db actor exists, and its ring buffer keeps the last 4096 messages.
  spdlog::drop("net.db");
  spdlog::register_logger(logger);

  coordinator = ctx->create_supervisor<coordinator_t>().timeout(timeout).create_registry().finish();
  coordinator->cluster = cluster;
  run();
  config::db_config_t config;
  config.upper_limit = upper_limit; // by default the daemon's: room for the benchmark's clusters
  config.uncommitted_threshold = threshold;
  db = coordinator->create_actor<net::db_actor_t>()
           .timeout(timeout)
           .db_dir((dir / "mbdx-db").string())
           .db_config(config)
           .cluster(std::move(cluster))
           .before_commit(std::move(before_commit))
           .finish();
  // Has to be set before the next run(): on_child_init compares against it and would otherwise not
  // request the load.
  coordinator->db = db.get();
  run();
}

harness_t::~harness_t() {
  stop();
  spdlog::drop("net.db");
}

bool harness_t::run() {
  // The db actor's writer works on its own thread: what it reports (a failure) arrives once it
  // has applied everything queued, and is delivered in the next round.
  bool done = true;
  do {
    // The call stands left of &&, so later rounds are still delivered after one that did not
    // settle, and done stays false.
    done = trellis::test::run({coordinator.get()}) && done;
  } while (db && db->wait_written());
  EXPECT_TRUE(done) << "delivery did not settle";
  return done;
}

void harness_t::update(model::diff::cluster_diff_ptr_t diff, bool apply) {
  void* custom = apply ? nullptr : &coordinator_t::unapplied;
  coordinator->send<model::payload::model_update_t>(coordinator->get_address(), std::move(diff), custom);
  run();
}

records_t harness_t::committed() {
  coordinator->probed.reset();
  coordinator->probe();
  run();
  EXPECT_TRUE(coordinator->probed) << "no load answer";
  if (!coordinator->probed)
    return {};
  auto records = records_of(*coordinator->probed);
  // The records are copies, so the diff can go now; its views would hold the store open.
  coordinator->probed.reset();
  return records;
}

void harness_t::stop() {
  if (stopped)
    return;
  stopped = true;
  coordinator->do_shutdown();
  run();
  EXPECT_EQ(coordinator->get_state(), trellis::state_t::shut_down);
  // The load's views hold the store open; the real coordinator lets go once it has applied it.
  coordinator->loaded.reset();
}

bool harness_t::db_operational() const { return db && db->get_state() == trellis::state_t::operational; }

std::vector<std::string> harness_t::log() const { return sink->last_formatted(); }

std::size_t harness_t::count_log(std::string_view text) const {
  auto lines = log();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](auto& line) { return line.find(text) != std::string::npos; }));
}

records_t stored_form(const model::cluster_t& cluster) {
  records_t out;
  auto add = [&](std::string_view key, std::string value) { out.emplace_back(std::string(key), std::move(value)); };
  for (auto& device : cluster.get_devices())
    add(device->get_key(), device->serialize());
  for (auto& block : cluster.get_blocks())
    add(block->get_key(), block->serialize());
  for (auto& device : cluster.get_ignored_devices())
    add(device->get_key(), device->serialize());
  for (auto& folder : cluster.get_ignored_folders())
    add(folder->get_key(), folder->serialize());
  for (auto& folder : cluster.get_folders()) {
    add(folder->get_key(), folder->serialize());
    for (auto& info : folder->get_folder_infos()) {
      add(info->get_key(), info->serialize());
      for (auto& file : info->get_file_infos())
        add(file->get_key(), file->serialize(true));
    }
  }
  for (auto& folder : cluster.get_unknown_folders())
    add(folder->get_key(), folder->serialize());
  // Sorted as records_of() sorts, so that the two lists can be compared whatever order the
  // cluster's maps have.
  std::sort(out.begin(), out.end());
  return out;
}

// Throws std::bad_cast when given some other diff than a load. Children that are not record
// families are skipped.
records_t records_of(const model::diff::cluster_diff_t& load) {
  records_t out;
  for (auto& child : dynamic_cast<const model::diff::load::load_cluster_t&>(load).diffs)
    if (auto* family = dynamic_cast<const model::diff::load::records_diff_t*>(child.get()))
      for (auto& r : family->records)
        out.emplace_back(std::string(r.key), std::string(r.value));
  std::sort(out.begin(), out.end());
  return out;
}

records_t schema_records() {
  records_t out;
  // The length is spelled out because the literal starts with a zero byte, at which the plain
  // constructor would end the string.
  out.emplace_back(std::string(tallowmere::db::make_misc_key(tallowmere::db::version_key_name).view()),
                   std::string("\0\0\0\1", 4));
  // Eight one-byte keys, 0x10 to 0x17, each with a single zero byte as its value.
  for (int prefix = 0x10; prefix <= 0x17; ++prefix)
    out.emplace_back(std::string(1, static_cast<char>(prefix)), std::string(1, '\0'));
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace tallowmere::test::db
