#include "net/db_actor.h"

#include "db/utils.h"
#include "db/version.h"
#include "model/diff/load/load_cluster.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/cluster_remove.h"
#include "model/diff/peer/cluster_update.h"
#include "model/diff/peer/update_folder.h"
#include "model/error.h"
#include "model/keys.h"

#include <spdlog/logger.h>

#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace tallowmere::net {

namespace {

constexpr const char* identity_name = "net::db";
constexpr const char* coordinator_name = "net::coordinator";
constexpr std::uint32_t open_unit = 0;

using model::error_code_t;

boost::system::error_code missing(error_code_t code) noexcept { return model::make_error_code(code); }

/// The local device's view of a folder, or the model error naming what is missing.
utils::outcome::result<model::folder_info_ptr_t> local_info(const model::cluster_t& cluster,
                                                            std::string_view folder_id) noexcept {
  auto folder = cluster.get_folders().by_id(folder_id);
  if (!folder)
    return missing(error_code_t::folder_does_not_exist);
  auto info = folder->get_folder_infos().by_device(*cluster.get_device());
  if (!info)
    return missing(error_code_t::folder_is_not_shared);
  return info;
}

utils::outcome::result<model::file_info_ptr_t> file_of(const model::folder_info_t& info,
                                                       std::string_view name) noexcept {
  auto file = info.get_file_infos().by_name(name);
  if (!file)
    return missing(error_code_t::file_info_deserialization_failure); // the model has no code for a missing file
  return file;
}

} // namespace

db_actor_t::db_actor_t(config_t& config)
    : trellis::actor_base_t(config), log_{utils::get_logger("net.db")}, db_dir_{config.db_dir},
      db_config_{config.db_config}, cluster_{config.cluster},
      before_commit_{config.before_commit} {
  auto env = db::environment_t::create();
  if (!env) {
    log_->critical("{}, mbdx environment creation error ({}): {}", log_->name(), env.error().value(),
                   env.error().message());
    throw std::runtime_error(env.error().message());
  }
  env_ = std::make_shared<db::environment_t>(std::move(env.value()));
}

db_actor_t::~db_actor_t() {
  writer_.reset(); // commits what is still pending (only ever a consistent batch)
  env_.reset();
}

void db_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity(identity_name, false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).discover_name(coordinator_name, coordinator_, true).link();
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    // The registry plugin has found and linked the coordinator by now.
    if (!open())
      return;
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&db_actor_t::on_model_update, coordinator_);
    starter.subscribe_actor(&db_actor_t::on_cluster_load);
    starter.subscribe_actor(&db_actor_t::on_commit);
    starter.subscribe_actor(&db_actor_t::on_write_failed);
  }
}

void db_actor_t::on_start() noexcept {
  trellis::actor_base_t::on_start();
  log_->trace("{}, on_start", identity);
  (void)writer();
}

void db_actor_t::shutdown_finish() noexcept {
  log_->trace("{}, shutdown_finish", identity);
  if (writer_) {
    // Every list handed over is applied and the batch committed before the store closes.
    if (pending_ && !stopped_)
      commit();
    auto r = writer_->stop();
    if (!r && !stopped_)
      log_->error("{}, cannot commit tx: {}", identity, r.error().message());
    writer_.reset();
  }
  if (env_) {
    // A load diff still alive elsewhere keeps the environment open; the last owner closes it.
    if (env_->is_open())
      if (auto r = env_->sync(); !r)
        log_->error("{}, open, mbdx close error ({}): {}", identity, r.error().value(), r.error().message());
    env_.reset();
  }
  trellis::actor_base_t::shutdown_finish();
}

// -- store ---------------------------------------------------------------------

bool db_actor_t::open() noexcept {
  get_resources()->acquire(open_unit);
  auto fail = [&](const boost::system::error_code& ec) {
    get_resources()->release(open_unit);
    do_shutdown(make_error(std::error_code(ec)));
    return false;
  };
  log_->info("{}, open, db upper limit = {}", identity, db_config_.upper_limit);
  if (auto r = env_->set_upper_limit(db_config_.upper_limit); !r) {
    log_->error("{}, open, mbdx set geometry error ({}): {}", identity, r.error().value(), r.error().message());
    return fail(r.error());
  }
  if (auto r = env_->open(db_dir_); !r) {
    log_->error("{}, open, mbdx open environment error ({}): {}", identity, r.error().value(),
                r.error().message());
    return fail(r.error());
  }
  auto txn = db::begin_transaction(db::transaction_type_t::RO, *env_);
  if (!txn) {
    log_->error("{}, open, cannot create transaction {}", identity, txn.error().message());
    return fail(txn.error());
  }
  auto version = db::read_version(txn.value());
  if (!version) {
    log_->error("{}, open, cannot get db version :: {}", identity, version.error().message());
    return fail(version.error());
  }
  log_->debug("got db version: {}, expected : {} ", version.value(), db::version);
  if (version.value() == db::version) {
    txn.value().abort(); // a reader writes nothing either way
    get_resources()->release(open_unit);
    return true;
  }
  auto rw = txn.value().commit_and_begin(db::transaction_type_t::RW);
  if (!rw) {
    log_->error("{}, open, cannot create transaction {}", identity, rw.error().message());
    return fail(rw.error());
  }
  auto& local = *cluster_->get_device();
  auto value = local.serialize();
  if (auto r = db::migrate(version.value(), {local.get_key(), value}, rw.value()); !r) {
    rw.value().abort(); // a store of another version stays exactly as it is
    log_->error("{}, open, cannot migrate db {}", identity, r.error().message());
    return fail(r.error());
  }
  log_->info("{}, open, successfully migrated db: {} -> {} ", identity, version.value(), db::version);
  get_resources()->release(open_unit);
  return true;
}

db::writer_t& db_actor_t::writer() noexcept {
  if (!writer_) {
    // A failure is announced from the writing thread through the supervisor's cross-thread
    // entry.
    auto on_failure = [sup = trellis::supervisor_ptr_t(supervisor), self = address](const boost::system::error_code& ec) {
      sup->enqueue(trellis::make_message<write_failed_t>(self, write_failed_t{ec}));
    };
    writer_ = std::make_unique<db::writer_t>(env_, std::move(on_failure), before_commit_);
  }
  return *writer_;
}

bool db_actor_t::wait_written() noexcept { return writer_ && writer_->wait_idle(); }

void db_actor_t::submit(bool commit) noexcept {
  if (list_.writes.empty() && !commit)
    return;
  if (!list_.writes.empty())
    pending_ = true;
  list_.end = commit ? db::write_list_t::end_t::commit : db::write_list_t::end_t::none;
  writer().submit(std::move(list_));
  list_ = {};
}

void db_actor_t::commit() noexcept {
  log_->info("{}, committing tx", identity);
  pending_ = false;
  uncommitted_ = 0;
}

void db_actor_t::note_change(bool force, bool awaited) noexcept {
  changed_ = true;
  if (force) {
    forced_ = true;
    await_commit_ = await_commit_ || awaited;
  } else {
    ++uncommitted_;
  }
}

void db_actor_t::put(std::string_view key, std::string value) {
  list_.writes.push_back({db::write_t::kind_t::put, std::string(key), std::move(value), {}, 0});
}

void db_actor_t::erase(std::string_view key, bool strict) {
  auto kind = strict ? db::write_t::kind_t::erase : db::write_t::kind_t::erase_present;
  list_.writes.push_back({kind, std::string(key), {}, {}, 0});
}

void db_actor_t::put_blocks(const model::file_info_t& file) {
  // Not only the blocks the diff calls new: one the diff took for known may have left the
  // cluster (and the store) before it was applied, and apply made it again. Blocks already
  // stored cost a look-up and are not rewritten; a hash repeated in the file is written once.
  for (std::size_t i = 0, n = file.get_blocks_count(); i < n; ++i) {
    auto block = file.get_block(i);
    if (!block)
      continue;
    list_.writes.push_back({db::write_t::kind_t::insert, std::string(block->get_key()), block->serialize(), {}, 0});
  }
}

void db_actor_t::drop_block(std::string_view hash) {
  // Apply keeps a block some file picked up meanwhile; the store keeps it then too.
  if (cluster_->get_blocks().by_hash(hash))
    return;
  std::string key(1, model::prefix_char(model::key_prefix_t::block_info));
  key += hash;
  // Gone already (a second removal of one version, judged before the first was applied):
  // what the store must not hold, it does not.
  erase(key, false);
}

void db_actor_t::drop_taken_offers(std::string_view peer, std::string_view folder_id) {
  // A share takes the peer's offer over and apply drops it from the cluster, but the diff does
  // not name its key: the writer finds the stored offers of this peer and folder and deletes
  // those the cluster no longer lists (a few records; sharing is rare).
  db::write_t write{db::write_t::kind_t::erase_offers, std::string(peer), std::string(folder_id), {},
                    model::unknown_folder_key_size};
  for (auto& listed : cluster_->get_unknown_folders())
    write.keep.emplace_back(listed->get_key());
  list_.writes.push_back(std::move(write));
}

// -- handlers --------------------------------------------------------------------

void db_actor_t::on_cluster_load(message::load_cluster_request_t& request) noexcept {
  log_->trace("{}, on_cluster_load", identity);
  // The diff's views point into the store: its transaction keeps the environment open.
  auto txn = db::begin_transaction(db::transaction_type_t::RO, std::shared_ptr<const db::environment_t>(env_));
  if (!txn)
    return reply_with_error(request, make_error(std::error_code(txn.error())));
  auto diff = model::diff::load::make_load_cluster(std::move(txn.value()));
  if (!diff)
    return reply_with_error(request, make_error(std::error_code(diff.error())));
  reply_to(request, std::move(diff.value()));
}

void db_actor_t::on_model_update(model_update_t& message) noexcept {
  log_->trace("{}, on_model_update", identity);
  // After a failed save nothing more is saved: later diffs may build on the lost one.
  if (stopped_ || !message.payload.diff)
    return;
  changed_ = forced_ = false;
  list_ = {};
  if (auto r = message.payload.diff->visit(*this, nullptr); !r)
    return fail(std::error_code(r.error()));
  if (!changed_) {
    submit(false); // writes of an update that asks for no commit still belong to the batch
    return;
  }
  if (!forced_) {
    bool full = uncommitted_ >= db_config_.uncommitted_threshold;
    if (full)
      commit();
    submit(full);
    return;
  }
  submit(false);
  if (!commit_queued_) {
    commit_queued_ = true;
    send<commit_t>(address);
  }
}

void db_actor_t::on_commit(trellis::message_t<commit_t>&) noexcept {
  commit_queued_ = false;
  bool awaited = std::exchange(await_commit_, false);
  if (stopped_ || !pending_)
    return;
  commit();
  submit(true);
  // Our own changes (a file's new sequence above all) go out to peers as soon as they are
  // applied: they are durable before anything else runs here, so that a crash never hands out
  // again a sequence a peer has seen. A peer's index, lost with a crash, is sent again.
  if (awaited)
    writer_->wait_idle();
}

void db_actor_t::on_write_failed(trellis::message_t<write_failed_t>& message) noexcept {
  if (stopped_)
    return;
  fail(std::error_code(message.payload.ec));
}

void db_actor_t::fail(const std::error_code& ec) noexcept {
  // Half a diff must not reach the store, nor be committed at shutdown: the writer drops the
  // pending transaction (it did already when the failure was its own).
  list_ = {};
  if (writer_ && !stopped_)
    writer_->submit({{}, db::write_list_t::end_t::abort});
  stopped_ = true;
  auto error = make_error(ec);
  log_->error("{}, on_model_update error: {}", identity, error->message());
  do_shutdown(error);
}

// -- saving ----------------------------------------------------------------------

db_actor_t::result_t db_actor_t::operator()(const model::diff::modify::create_folder_t& diff, void*) {
  if (cluster_->is_tainted())
    return utils::outcome::success();
  auto folder = cluster_->get_folders().by_id(diff.item.id());
  if (!folder)
    return missing(error_code_t::folder_does_not_exist);
  BOOST_OUTCOME_TRY(auto info, local_info(*cluster_, diff.item.id()));
  put(folder->get_key(), folder->serialize());
  put(info->get_key(), info->serialize());
  note_change(true);
  return utils::outcome::success();
}

db_actor_t::result_t db_actor_t::operator()(const model::diff::modify::share_folder_t& diff, void*) {
  if (cluster_->is_tainted())
    return utils::outcome::success();
  auto device = cluster_->get_devices().by_sha256(diff.peer_id);
  if (!device)
    return missing(error_code_t::device_does_not_exist);
  auto folder = cluster_->get_folders().by_id(diff.folder_id);
  if (!folder)
    return missing(error_code_t::folder_does_not_exist);
  auto info = folder->get_folder_infos().by_device(*device);
  if (!info)
    return missing(error_code_t::folder_is_not_shared);
  put(info->get_key(), info->serialize());
  drop_taken_offers(device->get_sha256(), diff.folder_id);
  note_change(true);
  return utils::outcome::success();
}

db_actor_t::result_t db_actor_t::operator()(const model::diff::modify::update_peer_t& diff, void*) {
  if (cluster_->is_tainted())
    return utils::outcome::success();
  auto device = cluster_->get_devices().by_sha256(diff.peer_id);
  if (!device)
    return missing(error_code_t::device_does_not_exist);
  put(device->get_key(), device->serialize());
  note_change(true);
  return utils::outcome::success();
}

db_actor_t::result_t db_actor_t::operator()(const model::diff::modify::clone_file_t& diff, void*) {
  if (cluster_->is_tainted())
    return utils::outcome::success();
  BOOST_OUTCOME_TRY(auto info, local_info(*cluster_, diff.folder_id));
  auto& name = diff.file.name();
  if (!info->get_file_infos().by_name(name)) {
    // Apply leaves the cluster as it is when the peer's file went away first (the peer reset
    // its index meanwhile): there is nothing to save.
    auto peer = info->get_folder()->get_folder_infos().by_device_id(diff.peer_id);
    if (!peer || !peer->get_file_infos().by_name(name))
      return utils::outcome::success();
  }
  BOOST_OUTCOME_TRY(auto file, file_of(*info, name));
  put(file->get_key(), file->serialize(true));
  // A clone without blocks also takes the next local sequence: the folder info goes with it,
  // or the sequence would be handed out again after a restart.
  if (diff.create_new_file || diff.identical_data || !diff.has_blocks) {
    put(info->get_key(), info->serialize());
  }
  note_change(false);
  return utils::outcome::success();
}

db_actor_t::result_t db_actor_t::operator()(const model::diff::modify::finish_file_ack_t& diff, void*) {
  if (cluster_->is_tainted())
    return utils::outcome::success();
  BOOST_OUTCOME_TRY(auto info, local_info(*cluster_, diff.folder_id));
  BOOST_OUTCOME_TRY(auto file, file_of(*info, diff.file_name));
  put(file->get_key(), file->serialize(true));
  put(info->get_key(), info->serialize());
  // The finished version's blocks may have left with the peer's replacing version, and apply
  // made them again.
  put_blocks(*file);
  note_change(false);
  return utils::outcome::success();
}

db_actor_t::result_t db_actor_t::operator()(const model::diff::modify::refuse_file_t& diff, void*) {
  if (cluster_->is_tainted() || diff.made_key.empty())
    return utils::outcome::success();
  BOOST_OUTCOME_TRY(auto info, local_info(*cluster_, diff.folder_id));
  auto file = info->get_file_infos().by_name(diff.file_name);
  if (!file) { // the record the refused clone made went
    erase(diff.made_key, false);
    note_change(true);
    return utils::outcome::success();
  }
  // Put back (or replaced since, which has been saved already and is saved again).
  if (!diff.replaced || file->get_key() != diff.made_key)
    return utils::outcome::success();
  put(file->get_key(), file->serialize(true));
  put(info->get_key(), info->serialize());
  put_blocks(*file);
  note_change(true);
  return utils::outcome::success();
}

db_actor_t::result_t db_actor_t::operator()(const model::diff::modify::local_update_t& diff, void*) {
  if (cluster_->is_tainted())
    return utils::outcome::success();
  BOOST_OUTCOME_TRY(auto info, local_info(*cluster_, diff.folder_id));
  BOOST_OUTCOME_TRY(auto file, file_of(*info, diff.file.name()));
  put(info->get_key(), info->serialize());
  put(file->get_key(), file->serialize(true));
  // Written whole, not only when missing: the scan may have corrected the size a peer gave.
  for (auto& hash : diff.new_blocks)
    if (auto block = cluster_->get_blocks().by_hash(hash)) {
      put(block->get_key(), block->serialize());
    }
  put_blocks(*file); // the new blocks among them, before any delete
  for (auto& hash : diff.removed_blocks) {
    drop_block(hash);
  }
  note_change(true);
  return utils::outcome::success();
}

db_actor_t::result_t db_actor_t::operator()(const model::diff::peer::cluster_update_t& diff, void*) {
  if (cluster_->is_tainted())
    return utils::outcome::success();
  // A reset index replaced the peer's folder info by a new one (the removal that follows
  // deletes the old key): without it the share would be gone at the next start.
  for (auto& [folder_id, device] : diff.reset_folders) {
    auto folder = cluster_->get_folders().by_id(folder_id);
    if (!folder)
      return missing(error_code_t::folder_does_not_exist);
    auto info = folder->get_folder_infos().by_device_id(device.id());
    if (!info)
      return missing(error_code_t::folder_is_not_shared);
    put(info->get_key(), info->serialize());
    note_change(true);
  }
  for (auto& folder : cluster_->get_unknown_folders()) {
    put(folder->get_key(), folder->serialize());
    note_change(true);
  }
  return utils::outcome::success();
}

db_actor_t::result_t db_actor_t::operator()(const model::diff::peer::cluster_remove_t& diff, void*) {
  if (cluster_->is_tainted())
    return utils::outcome::success();
  for (auto& key : diff.removed_folder_infos) {
    erase(key);
  }
  for (auto& key : diff.removed_files) {
    erase(key);
  }
  for (auto& hash : diff.removed_blocks) {
    drop_block(hash);
  }
  for (auto& key : diff.removed_unknown_folders) {
    erase(key);
  }
  note_change(true);
  return utils::outcome::success();
}

db_actor_t::result_t db_actor_t::operator()(const model::diff::peer::update_folder_t& diff, void*) {
  if (cluster_->is_tainted())
    return utils::outcome::success();
  auto folder = cluster_->get_folders().by_id(diff.folder_id);
  if (!folder)
    return missing(error_code_t::folder_does_not_exist);
  auto info = folder->get_folder_infos().by_device_id(diff.peer_id);
  if (!info)
    return missing(error_code_t::folder_is_not_shared);
  put(info->get_key(), info->serialize());
  // The blocks of the files as applied: a new block no file kept (an earlier record of a
  // name the index repeats) is left out.
  std::vector<model::file_info_ptr_t> files;
  files.reserve(diff.files.size());
  for (auto& f : diff.files) {
    BOOST_OUTCOME_TRY(auto file, file_of(*info, f.name()));
    put_blocks(*file);
    files.push_back(std::move(file));
  }
  const bool trace = log_->should_log(spdlog::level::trace);
  for (auto& file : files) {
    if (trace)
      log_->trace("{}, saving {}, seq = {}", identity, file->get_full_name(), file->get_sequence());
    put(file->get_key(), file->serialize(true));
  }
  // Blocks only the replaced versions used, once no file uses them.
  for (auto& hash : diff.removed_blocks) {
    drop_block(hash);
  }
  note_change(true, false);
  return utils::outcome::success();
}

} // namespace tallowmere::net
