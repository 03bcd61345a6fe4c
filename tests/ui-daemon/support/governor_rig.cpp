/*
 * Builds two localities with a cluster each and moves messages between them under the test's
 * control. An update sent to the coordinator's address is applied to the net cluster and recorded
 * by the coordinator, and applied to the fs cluster by the replica subscribed at the same address.
 * Scan requests collect in the scanner until the test has them answered, again at the
 * coordinator's address. The constructor's order matters: the coordinator must be registered
 * before the others look it up, and the replica subscribed before start creates the governor.
 * Errors from applying updates are collected on the way and reported by the rig's destructor.
 */
#include "ui-daemon/support/governor_rig.h"

#include "model/diff/modify/create_folder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tallowmere::test::daemon {

// The result is an index into the whole log, so passing it plus one as `from` finds the next
// match.
std::size_t find_line(const conn::log_capture_t& log, std::string_view text, std::size_t from) {
  auto all = log.lines();
  for (auto i = from; i < all.size(); ++i)
    if (all[i].find(text) != std::string::npos)
      return i;
  return std::string::npos;
}

// -- model -----------------------------------------------------------------------

model::device_id_t device_id(char fill) { return *model::device_id_t::from_sha256(std::string(32, fill)); }

// Called twice with the same seed by the rig, which gives two separate but equal clusters. The
// local device has to be put into the devices map by hand.
model::cluster_ptr_t make_cluster(std::uint32_t seed) {
  model::device_ptr_t local(new model::local_device_t(device_id('L'), "local", "local-cert"));
  model::cluster_ptr_t cluster(new model::cluster_t(local, seed, 8));
  cluster->get_devices().put(local);
  return cluster;
}

// -- stand-ins -------------------------------------------------------------------

namespace {
// The marker is recognised by the address of `unapplied`, not by its value; being an inline
// variable, it has one address across all translation units. Errors are collected instead of
// asserted, because this runs inside noexcept message handlers.
template <typename Diff> void apply_to(model::cluster_t& cluster, const Diff& diff, void* custom,
                                       std::vector<boost::system::error_code>& errors) {
  if (custom == &unapplied)
    return;
  if (auto r = diff.apply(cluster); !r)
    errors.push_back(r.error());
}

// Gives access to the starter plugin outside configure, where the replica needs it to subscribe
// from its discovery callback.
trellis::plugin::starter_plugin_t& starter_of(trellis::actor_base_t& actor) {
  return *static_cast<trellis::plugin::starter_plugin_t*>(
      actor.get_plugin(trellis::plugin::starter_plugin_t::class_identity()));
}
} // namespace

coordinator_t::coordinator_t(config_t& config) : trellis::actor_base_t(config), cluster{config.cluster} {}

void coordinator_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  // The identity is compared before each cast, since it is what tells which plugin type the
  // reference really has.
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("net::coordinator", false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name("net::coordinator", address);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&coordinator_t::on_model_update);
    starter.subscribe_actor(&coordinator_t::on_block_update);
  }
}

void coordinator_t::on_model_update(trellis::message_t<model::payload::model_update_t>& message) noexcept {
  auto& p = message.payload;
  apply_to(*cluster, *p.diff, p.custom, apply_errors);
  // One of the two pointers is set and the other left empty, so `received` skips block updates
  // when it casts the cluster diff. Updates marked as unapplied are recorded too.
  records.push_back({p.diff, {}, p.custom});
}

void coordinator_t::on_block_update(trellis::message_t<model::payload::block_update_t>& message) noexcept {
  auto& p = message.payload;
  apply_to(*cluster, *p.diff, p.custom, apply_errors);
  records.push_back({{}, p.diff, p.custom});
}

replica_t::replica_t(config_t& config) : trellis::actor_base_t(config), cluster{config.cluster} {}

void replica_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (plugin.activated() && plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t&>(plugin)
        .discover_name("net::coordinator", coordinator_, true)
        .link()
        .callback([this](auto phase, auto& error) {
          // The subscription needs the coordinator's address, which the discovery supplies, so it
          // is made here and not in the starter branch as elsewhere. Other phases, and a failed
          // link, subscribe nothing.
          if (phase != trellis::plugin::discovery_task_t::phase_t::linking || error)
            return;
          starter_of(*this).subscribe_actor(&replica_t::on_model_update, coordinator_);
          starter_of(*this).subscribe_actor(&replica_t::on_block_update, coordinator_);
        });
  }
}

void replica_t::on_model_update(trellis::message_t<model::payload::model_update_t>& message) noexcept {
  apply_to(*cluster, *message.payload.diff, message.payload.custom, apply_errors);
}

void replica_t::on_block_update(trellis::message_t<model::payload::block_update_t>& message) noexcept {
  apply_to(*cluster, *message.payload.diff, message.payload.custom, apply_errors);
}

void scanner_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.register_name("fs::scanner", address);
    // Looked up because complete sends its answer to this address.
    registry.discover_name("net::coordinator", coordinator_, true);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&scanner_t::on_scan);
  }
}

void scanner_t::on_scan(fs::message::scan_folder_t& message) noexcept {
  // `pending` shrinks as requests are answered, while `requested` keeps the full history; a folder
  // asked for twice appears twice in both.
  pending.push_back(message.payload.folder_id);
  requested.push_back(message.payload.folder_id);
}

// Needs at least one pending request. The answer is only queued here and arrives when the rig next
// delivers messages.
void scanner_t::complete() {
  ASSERT_FALSE(pending.empty());
  send<fs::payload::scan_completed_t>(coordinator_, pending.front());
  pending.pop_front();
}

void scanner_t::complete_all() {
  while (!pending.empty())
    complete();
}

// -- rig -------------------------------------------------------------------------

rig_t::rig_t(std::uint32_t seed) : net_cluster{make_cluster(seed)}, fs_cluster{make_cluster(seed)} {
  // This locality owns the registry; the fs one is given its address, so names registered on one
  // side can be found from the other.
  net = net_ctx->create_supervisor<trellis::test::supervisor_test_t>().timeout(5s).create_registry().finish();
  fs = fs_ctx->create_supervisor<trellis::test::supervisor_test_t>()
           .timeout(5s)
           .registry_address(net->get_registry_address())
           .finish();
  coordinator = net->create_actor<coordinator_t>().timeout(5s).cluster(net_cluster).finish();
  // Delivers the coordinator's start and registration before the actors that discover it are
  // created.
  EXPECT_TRUE(run());
  replica = fs->create_actor<replica_t>().timeout(5s).cluster(fs_cluster).finish();
  scanner = fs->create_actor<scanner_t>().timeout(5s).finish();
  EXPECT_TRUE(run());
}

rig_t::~rig_t() {
  // A governor created with autoshutdown may have brought the fs root down already. It goes before
  // the net side, because the replica there is linked to the net coordinator.
  if (fs->get_state() != trellis::state_t::shut_down)
    fs->do_shutdown();
  EXPECT_TRUE(run());
  net->do_shutdown();
  EXPECT_TRUE(run());
  for (auto* ctx : {net_ctx.get(), fs_ctx.get()})
    for (auto& e : ctx->errors)
      ADD_FAILURE() << e.text;
  // The streamed message is evaluated on failure only, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(coordinator->apply_errors.empty()) << coordinator->apply_errors.front().message();
  EXPECT_TRUE(replica->apply_errors.empty()) << replica->apply_errors.front().message();
}

void rig_t::add_folder(std::string_view id, std::string_view label, std::string_view path) {
  db::Folder record;
  record.set_id(std::string(id));
  record.set_label(std::string(label));
  record.set_path(std::string(path));
  // Applied directly to both clusters, without messages, so the coordinator's records do not show
  // it.
  for (auto* cluster : {net_cluster.get(), fs_cluster.get()})
    ASSERT_TRUE(model::diff::modify::create_folder_t(record).apply(*cluster));
}

void rig_t::add_peer(char fill, std::string_view name) {
  for (auto* cluster : {net_cluster.get(), fs_cluster.get()}) {
    // Built anew for each cluster because the record is moved into the diff.
    db::Device record;
    record.set_name(std::string(name));
    ASSERT_TRUE(model::diff::modify::update_peer_t(std::move(record), std::string(32, fill)).apply(*cluster));
  }
}

// All texts are parsed before the governor is created, so a bad one leaves `governor` null.
// Nothing is delivered here, which lets a test step through the start with run_until.
void rig_t::start(const std::vector<std::string>& texts) {
  tallowmere::daemon::commands_t commands;
  for (auto& text : texts) {
    auto r = tallowmere::daemon::command_t::parse(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    commands.push_back(std::move(r.value()));
  }
  governor = fs->create_actor<tallowmere::daemon::governor_actor_t>()
                 .timeout(5s)
                 .commands(std::move(commands))
                 .cluster(fs_cluster)
                 .autoshutdown_supervisor()
                 .finish();
  ASSERT_TRUE(governor);
}

bool rig_t::run() { return trellis::test::run({net.get(), fs.get()}); }

// The predicate is checked after the fs pass and again after the net pass, so delivery stops close
// to the moment it becomes true. With both sides idle it gets a last check; the limit of 10000
// passes ends an exchange that never settles.
bool rig_t::run_until(const std::function<bool()>& done) {
  for (int pass = 0; pass < 10000; ++pass) {
    if (done())
      return true;
    auto any = fs->process();
    if (done())
      return true;
    // net->process() stands first on purpose: the other way round, the short circuit would skip
    // the net side whenever fs had work.
    any = net->process() || any;
    if (!any)
      return done();
  }
  return false;
}

void rig_t::advance(trellis::duration_t interval) {
  // In small steps: the back end fires every timer due at the end of one step with the clock
  // already there, which would hide how a timer re-arms on the way.
  constexpr trellis::duration_t step = 100ms;
  while (interval > trellis::duration_t::zero()) {
    // 250 ms becomes steps of 100, 100 and 50. The net clock does not move.
    auto now = std::min(interval, step);
    fs->advance(now);
    interval -= now;
    EXPECT_TRUE(run());
  }
}

void rig_t::post(model::diff::cluster_diff_ptr_t diff, void* custom) {
  // Sent to the coordinator's own address, where the replica listens as well. Pass a null `custom`
  // to have the update applied, as the default argument marks it as unapplied.
  coordinator->send<model::payload::model_update_t>(coordinator->get_address(), std::move(diff), custom);
  EXPECT_TRUE(run());
}

void rig_t::post(model::diff::block_diff_ptr_t diff, void* custom) {
  coordinator->send<model::payload::block_update_t>(coordinator->get_address(), std::move(diff), custom);
  EXPECT_TRUE(run());
}

// False as well before start has created a governor.
bool rig_t::governor_down() const { return governor && governor->get_state() == trellis::state_t::shut_down; }

} // namespace tallowmere::test::daemon
