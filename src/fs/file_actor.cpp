#include "fs/file_actor.h"

#include "fs/error.h"
#include "fs/internal/beneath.h"
#include "fs/internal/dir_cache.h"
#include "fs/internal/sync_all.h"
#include "fs/internal/visit_ledger.h"
#include "fs/utils.h"
#include "hasher/digest.h"
#include "model/cluster.h"
#include "model/device.h"
#include "model/diff/modify/block_diffs.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/file_info.h"
#include "model/folder.h"
#include "model/folder_info.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowmere::fs {

namespace bfs = boost::filesystem;
namespace modify = model::diff::modify;
using utils::outcome::result;
using result_t = file_actor_t::result_t;

namespace {

const std::string identity_name = "fs::file_actor";
const std::string service_name = "fs::actor";
const std::string coordinator_name = "net::coordinator";

boost::system::error_code sys(int value) noexcept { return {value, boost::system::system_category()}; }

// What may reach the disk: the model's rule, and never a name our own temporaries use.
boost::system::error_code check_name(std::string_view name) noexcept {
  if (!model::is_safe_name(name))
    return error_code_t::unsafe_name;
  if (name.size() >= temporal_suffix.size() && name.substr(name.size() - temporal_suffix.size()) == temporal_suffix)
    return error_code_t::unsafe_name;
  return {};
}

// Refusals of a hostile name or path, not failures of the disk.
bool is_refusal(const boost::system::error_code& ec) noexcept {
  return ec == error_code_t::unsafe_name || ec == error_code_t::outside_folder || ec == error_code_t::link_in_path ||
         ec == error_code_t::not_a_file || ec == error_code_t::entry_in_way || ec == sys(ELOOP);
}

boost::system::error_code relink(const internal::parent_t& parent, const std::string& target) {
  // A link whose target changed is made beside the old one and renamed over it, so the name is
  // never missing (a scan in between would publish a deletion). A leftover under the temporary
  // name is a stray the scanner clears.
  auto temporary = parent.leaf + std::string(temporal_suffix);
  auto dir = parent.dir.get();
  if (::symlinkat(target.c_str(), dir, temporary.c_str()) != 0) {
    if (errno != EEXIST || ::unlinkat(dir, temporary.c_str(), 0) != 0 ||
        ::symlinkat(target.c_str(), dir, temporary.c_str()) != 0)
      return internal::last_error();
  }
  if (::renameat(dir, temporary.c_str(), dir, parent.leaf.c_str()) != 0) {
    auto ec = internal::last_error();
    ::unlinkat(dir, temporary.c_str(), 0);
    return ec;
  }
  return {};
}

const bfs::path& root_of(const model::file_info_t& file) { return file.get_folder_info()->get_folder()->get_path(); }

// A local directory where the peer has a file: it and what it holds are the user's, never
// replaced for a peer's record. A failed status is met by the operation itself.
result_t no_directory_at(const internal::parent_t& parent) {
  auto entry = internal::entry_at(parent.dir.get(), parent.leaf);
  if (entry && entry.value() == internal::entry_t::directory)
    return error_code_t::entry_in_way;
  return utils::outcome::success();
}

} // namespace

file_actor_t::file_actor_t(config_t& config)
    : trellis::actor_base_t(config), cluster_{std::move(config.cluster)}, log_{utils::get_logger("fs.file_actor")},
      dirs_{std::make_unique<internal::dir_cache_t>()}, files_cache_{config.mru_size}, mru_size_{config.mru_size},
      ledger_{config.ledger}, sync_{std::move(config.sync)} {}

file_actor_t::~file_actor_t() = default;

void file_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity(identity_name, false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.register_name(service_name, address);
    registry.discover_name(coordinator_name, coordinator_, true).link();
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    // Configured after the coordinator was found and linked; the fs supervisor subscribed at its
    // address before this actor existed, so every diff reaches the replica before this visit.
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&file_actor_t::on_model_update, coordinator_);
    starter.subscribe_actor(&file_actor_t::on_block_update, coordinator_);
    starter.subscribe_actor(&file_actor_t::on_block_request);
    starter.subscribe_actor(&file_actor_t::on_flush);
    starter.subscribe_actor(&file_actor_t::on_synced);
  }
}

void file_actor_t::on_start() noexcept {
  log_->trace("{}, on_start", identity);
  trellis::actor_base_t::on_start();
  // A done burst is announced from a sync thread through the supervisor's cross-thread entry;
  // the handler looks at the bursts themselves, so a late or repeated word is harmless.
  auto notify = [sup = trellis::supervisor_ptr_t(supervisor), self = address]() {
    sup->enqueue(trellis::make_message<synced_t>(self));
  };
  syncs_ = std::make_unique<internal::sync_pool_t>(sync_threads, std::move(notify), sync_);
  catch_up(nullptr);
}

void file_actor_t::shutdown_start() noexcept {
  log_->trace("{}, shutdown_start", identity);
  trellis::actor_base_t::shutdown_start();
  // Every burst handed over is synced, put in place and acknowledged before the actor ends.
  (void)flush_finishes(); // a failure is logged; the actor ends anyway
  (void)put_in_place(all_bursts);
  if (syncs_)
    syncs_->stop(); // a finish still to come is synced on this thread
  files_cache_.clear();
}

void file_actor_t::shutdown_finish() noexcept {
  // The last reference to this actor may go on another thread (a handler at the coordinator's
  // address holds one): the files and the replica, counted without atomics, are let go here.
  finishing_.clear(); // a finish come after shutdown_start: dropped complete, it still takes its name
  (void)put_in_place(all_bursts);
  syncs_.reset();
  files_cache_.clear();
  dirs_->clear();
  cluster_.reset();
  trellis::actor_base_t::shutdown_finish();
}

// -- handlers ------------------------------------------------------------------

void file_actor_t::on_model_update(trellis::message_t<model::payload::model_update_t>& message) noexcept {
  log_->trace("{}, on_model_update", identity);
  if (!cluster_)
    return;
  catch_up(&message);
  visit(*message.payload.diff);
}

void file_actor_t::on_block_update(trellis::message_t<model::payload::block_update_t>& message) noexcept {
  log_->trace("{}, on_block_update", identity);
  if (!cluster_)
    return;
  catch_up(&message);
  auto r = message.payload.diff->visit(static_cast<model::diff::block_visitor_t&>(*this), nullptr);
  if (!r)
    do_shutdown(make_error(std::error_code(r.error())));
}

void file_actor_t::visit(const model::diff::cluster_diff_t& diff) noexcept {
  auto r = diff.visit(static_cast<model::diff::cluster_visitor_t&>(*this), nullptr);
  if (!r)
    do_shutdown(make_error(std::error_code(r.error())));
}

void file_actor_t::on_flush(trellis::message_t<flush_t>&) noexcept {
  flush_queued_ = false;
  if (auto ec = flush_finishes(); ec)
    do_shutdown(make_error(std::error_code(ec)));
}

void file_actor_t::on_synced(trellis::message_t<synced_t>&) noexcept {
  if (auto ec = put_in_place(0); ec)
    do_shutdown(make_error(std::error_code(ec)));
}

void file_actor_t::catch_up(const trellis::message_base_t* current) noexcept {
  if (!ledger_ || !cluster_)
    return;
  auto missed = ledger_->missed(current);
  if (missed.empty())
    return;
  log_->debug("{}, visiting {} updates that came while no file actor ran", identity, missed.size());
  for (auto& update : missed) {
    replaying_ = &update;
    visit(*update.message->payload.diff);
  }
  replaying_ = nullptr;
}

void file_actor_t::on_block_request(message::block_request_t& message) noexcept {
  log_->trace("{}, on_block_request", identity);
  auto& p = message.payload;
  boost::system::error_code ec;
  std::string data;
  if (!p.remote_request || !cluster_) {
    ec = sys(EINVAL);
  } else {
    auto r = read_block(*p.remote_request);
    if (r)
      data = std::move(r.value());
    else
      ec = r.error();
  }
  send<payload::block_response_t>(p.reply_to, std::move(p.remote_request), ec, std::move(data));
}

result<std::string> file_actor_t::read_block(const proto::Request& request) {
  auto offset = request.offset();
  auto size = request.size();
  auto warn = [&](const boost::system::error_code& ec) {
    log_->warn("{}, error requesting block; offset = {}, size = {} :: {} ", identity, offset, size, ec.message());
    return ec;
  };
  if (auto ec = check_name(request.name()); ec) {
    refused(ec, "serve", request.name());
    return ec;
  }
  auto file = find_file(request.folder(), cluster_->get_device()->get_sha256(), request.name());
  if (!file)
    return sys(ENOENT);
  // Bounded before anything is allocated: the size comes from the peer.
  if (offset < 0 || size < 0 || size > file->get_block_size())
    return warn(error_code_t::invalid_block_request);
  if (static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(size) >
      static_cast<std::uint64_t>(file->get_size()))
    return warn(sys(ENOENT));
  // The final file only: a download open in the cache under the same name may be of another
  // version, and its temporary holds blocks not written yet.
  auto& path = file->get_path();
  auto handle = open_file(*file, path);
  if (!handle) {
    if (!refused(handle.error(), "serve", file->get_name()))
      log_->error("{}, error opening file {}: {}", identity, path.string(), handle.error().message());
    return handle.error();
  }
  auto bytes = handle.value()->read(static_cast<std::uint64_t>(offset), static_cast<std::size_t>(size));
  if (!bytes)
    return warn(bytes.error());
  return std::move(bytes.value());
}

// -- visits --------------------------------------------------------------------

result_t file_actor_t::operator()(const modify::clone_file_t& diff, void*) {
  settle(diff.folder_id, diff.file.name());
  auto file = find_file(diff.folder_id, diff.device_id, diff.file.name());
  if (!file) {
    log_->debug("{}, no local file {} in folder {} to clone into", identity, diff.file.name(), diff.folder_id);
    return utils::outcome::success();
  }
  boost::system::error_code refusal;
  BOOST_OUTCOME_TRY(guarded(file, "clone", &file_actor_t::reflect, refusal));
  if (refusal && !diff.has_blocks) {
    // The local record the clone made would claim what is not on disk: the refusal takes it back.
    model::diff::cluster_diff_ptr_t refused(new modify::refuse_file_t(diff, *file, refusal));
    send<model::payload::model_update_t>(coordinator_, std::move(refused), static_cast<void*>(this));
  } else if (refusal)
    refuse(diff.folder_id, diff.peer_id, diff.file.name(), model::version_t(diff.file.version()), refusal);
  return utils::outcome::success();
}

result_t file_actor_t::operator()(const modify::append_block_t& diff, void*) {
  settle(diff.folder_id, diff.file_name);
  auto file = find_file(diff.folder_id, diff.device_id, diff.file_name);
  return write_block(diff, file, &diff.data, nullptr);
}

result_t file_actor_t::operator()(const modify::clone_block_t& diff, void*) {
  settle(diff.folder_id, diff.file_name);
  settle(diff.source_folder_id, diff.source_file_name);
  auto file = find_file(diff.folder_id, diff.device_id, diff.file_name);
  return write_block(diff, file, nullptr, &diff);
}

result_t file_actor_t::operator()(const modify::finish_file_t& diff, void*) {
  settle(diff.folder_id, diff.file_name);
  auto file = find_file(diff.folder_id, cluster_->get_device()->get_sha256(), diff.file_name);
  if (replaying_ && replaying_->changed(diff, file)) {
    // Its blocks were written for a version the model has since replaced.
    log_->info("{}, not finishing {}: the file changed while no file actor ran", identity, diff.file_name);
    return utils::outcome::success();
  }
  if (!file) {
    log_->warn("{}, no local file {} in folder {} to finish", identity, diff.file_name, diff.folder_id);
    return utils::outcome::success();
  }
  if (file->get_source_device() != diff.source_device || !(file->get_source_version() == diff.source_version)) {
    // Pointed at a newer version since: its download may be writing into the same temporary,
    // which holds none of that version's missing blocks yet.
    log_->info("{}, not finishing {}: the file was pointed at another version since", identity, diff.file_name);
    return utils::outcome::success();
  }
  if (!diff.source_device.empty() && !file->get_source()) {
    // The peer replaced that version before its finish came: the model would not take its
    // acknowledgement, and a final file it does not record could pass for a local edit. The
    // temporary stays for the newer version.
    log_->info("{}, not finishing {}: the peer replaced that version since", identity, diff.file_name);
    return utils::outcome::success();
  }
  boost::system::error_code refusal;
  BOOST_OUTCOME_TRY(guarded(file, "finish", &file_actor_t::finish, refusal));
  if (refusal && !diff.source_device.empty())
    refuse(diff.folder_id, diff.source_device, diff.file_name, diff.source_version, refusal);
  return utils::outcome::success();
}

result_t file_actor_t::guarded(const model::file_info_ptr_t& file, std::string_view what, action_t action,
                              boost::system::error_code& refusal) {
  if (auto ec = check_name(file->get_name()); ec) {
    refused(ec, what, file->get_name());
    refusal = ec;
    return utils::outcome::success();
  }
  auto r = (this->*action)(file);
  if (!r && refused(r.error(), what, file->get_name())) {
    refusal = r.error();
    return utils::outcome::success();
  }
  return r;
}

void file_actor_t::refuse(std::string folder_id, std::string device_id, std::string file_name, model::version_t version,
                          const boost::system::error_code& ec) {
  // The refusal answers the diff in place of its success: the peer's controller gives the file
  // up rather than taking it for done or asking for it again.
  model::diff::cluster_diff_ptr_t diff(new modify::refuse_file_t(std::move(folder_id), std::move(device_id),
                                                                 std::move(file_name), std::move(version), ec));
  send<model::payload::model_update_t>(coordinator_, std::move(diff), static_cast<void*>(this));
}

// -- disk ----------------------------------------------------------------------

result<file_ptr_t> file_actor_t::open_file(const model::file_info_ptr_t& file, const internal::parent_t* parent) {
  const auto& key = file->get_path().string();
  auto size = static_cast<std::uint64_t>(file->get_size());
  if (auto cached = files_cache_.get(key)) {
    // A handle of another size was opened for a version the model has replaced: it goes
    // (closed, its temporary kept) and the file is opened anew at the model's size.
    if (auto* download = cached->get_download(); download && download->size == size)
      return cached;
    files_cache_.remove(key);
  }
  log_->trace("{}, open_file (model), path = {} ({} bytes)", identity, key, size);
  // One walk serves the checks and the open of this step.
  internal::parent_t walked;
  if (!parent) {
    auto r = internal::open_parent(root_of(*file), file->get_name(), false, dirs_.get());
    if (!r && r.error() == sys(ENOENT)) // a directory on the way is missing: make them
      r = internal::open_parent(root_of(*file), file->get_name(), true, dirs_.get());
    if (!r)
      return r.error();
    walked = std::move(r.value());
    parent = &walked;
  }
  BOOST_OUTCOME_TRY(no_directory_at(*parent)); // its temporary could never take the final name
  auto opened = file_t::open_write(file, dirs_.get(), parent);
  if (!opened)
    return opened.error();
  file_ptr_t handle(new file_t(std::move(opened.value())));
  files_cache_.put(handle);
  return handle;
}

result_t file_actor_t::prepare(const model::file_info_t& file, const internal::parent_t& parent) {
  BOOST_OUTCOME_TRY(no_directory_at(parent)); // its temporary could never take the final name
  return file_t::prepare(file, dirs_.get(), &parent);
}

result<file_ptr_t> file_actor_t::open_file(const model::file_info_t& file, const bfs::path& path) {
  log_->trace("{}, open_file (by path), path = {}", identity, path.string());
  BOOST_OUTCOME_TRY(auto opened, file_t::open_read(root_of(file), path, dirs_.get()));
  return file_ptr_t(new file_t(std::move(opened)));
}

result_t file_actor_t::reflect(const model::file_info_ptr_t& file) {
  if (file->is_deleted())
    return remove_deleted(*file);
  auto path = file->get_path().string();
  BOOST_OUTCOME_TRY(auto parent, internal::open_parent(root_of(*file), file->get_name(), true, dirs_.get()));
  switch (file->get_type()) {
  case proto::FILE: {
    if (file->get_size() == 0)
      return touch_empty(*file, parent);
    if (file->is_locally_complete())
      return utils::outcome::success(); // already in place
    // Opened at the size the blocks are written at: the peer's version being copied. The local
    // record lags behind it when the peer changed the file during the download, and a handle
    // at the record's size would cut off the blocks already written past it.
    auto source = file->get_source();
    const auto& written = source && source->get_size() != file->get_size() ? source : file;
    log_->trace("{}, touching file {} ({} bytes)", identity, path, written->get_size());
    // Clones run ahead of blocks: with every slot taken, a handle kept now would push a download
    // out and, as the clones after it push it out in turn, would mostly be closed before its
    // first block, which opens it again. The sized temporary is then made and closed at once.
    bool keep = files_cache_.size() < mru_size_ || files_cache_.get(path);
    result_t made = utils::outcome::success();
    if (!keep)
      made = prepare(*written, parent);
    else if (auto opened = open_file(written, &parent); !opened)
      made = opened.error();
    if (!made) {
      if (!is_refusal(made.error()))
        log_->error("{}, cannot open file: {}: {}", identity, path, made.error().message());
      return made.error();
    }
    return utils::outcome::success(); // the sized temporary exists, open in the cache when kept
  }
  case proto::DIRECTORY: {
    log_->debug("{}, creating directory {}", identity, path);
    if (::mkdirat(parent.dir.get(), parent.leaf.c_str(), 0777) == 0)
      return utils::outcome::success();
    auto ec = internal::last_error();
    if (ec != sys(EEXIST))
      return ec;
    BOOST_OUTCOME_TRY(auto entry, internal::entry_at(parent.dir.get(), parent.leaf));
    if (entry == internal::entry_t::directory)
      return utils::outcome::success();
    if (entry == internal::entry_t::link) // never one to step through later
      return error_code_t::link_in_path;
    if (entry == internal::entry_t::absent) // gone meanwhile
      return ec;
    return error_code_t::entry_in_way; // the user's file stays
  }
  case proto::SYMLINK:
    return make_link(*file, parent);
  default: // SYMLINK_FILE, SYMLINK_DIRECTORY: nothing
    return utils::outcome::success();
  }
}

result_t file_actor_t::remove_deleted(const model::file_info_t& file) {
  auto path = file.get_path().string();
  auto absent = [&] {
    log_->trace("{}, {} already abscent, noop", identity, path);
    return utils::outcome::success();
  };
  auto failed = [&](const boost::system::error_code& ec) -> result_t {
    log_->error("{},  error removing {} : {}", identity, path, ec.message());
    return ec;
  };
  auto parent = internal::open_parent(root_of(file), file.get_name(), false, dirs_.get());
  if (!parent) {
    auto& ec = parent.error();
    if (ec == sys(ENOENT) || ec == sys(ENOTDIR)) // no such directory: nothing there
      return absent();
    if (is_refusal(ec))
      return ec;
    return failed(ec);
  }
  auto entry = internal::entry_at(parent.value().dir.get(), parent.value().leaf);
  if (!entry)
    return failed(entry.error());
  if (entry.value() == internal::entry_t::absent)
    return absent();
  log_->debug("{} removing {}", identity, path);
  // Only what the model knows goes: a file this device never recorded is nobody's to delete.
  auto* info = file.get_folder_info();
  auto known = [info](std::string_view name) { return static_cast<bool>(info->get_file_infos().by_name(name)); };
  auto removal = internal::remove_known(parent.value(), file.get_name(), known);
  dirs_->forget(root_of(file), file.get_name()); // a directory there is gone or holds less
  if (!removal)
    return failed(removal.error());
  for (auto& kept : removal.value().kept)
    log_->info("{}, keeping {}: not known to the model", identity, kept);
  if (!removal.value().kept.empty())
    log_->info("{}, keeping directory {}: it holds files not known to the model", identity, path);
  return utils::outcome::success();
}

result_t file_actor_t::make_link(const model::file_info_t& file, const internal::parent_t& parent) {
  auto path = file.get_path().string();
  auto& target = file.get_link_target();
  log_->debug("{}, creating symlink {} -> {}", identity, path, target);
  // The link is made with the peer's target as it stands and is never followed.
  BOOST_OUTCOME_TRY(auto entry, internal::entry_at(parent.dir.get(), parent.leaf));
  // A local directory or file is kept: a peer's link never replaces the user's data.
  if (entry != internal::entry_t::absent && entry != internal::entry_t::link)
    return error_code_t::entry_in_way;
  if (target.find('\0') != std::string::npos) { // the C call would cut it short: a peer's bad record
    log_->warn("{}, error symlinking {} -> {} : {}", identity, path, target, sys(EINVAL).message());
    return error_code_t::unsafe_name;
  }
  bool replace = false;
  if (entry == internal::entry_t::link) {
    auto current = internal::read_link(parent.dir.get(), parent.leaf);
    if (current && current.value() == target) {
      log_->trace("{}, no need to create symlink {} -> {}", identity, path, target);
      return utils::outcome::success();
    }
    replace = true;
  }
  auto ec = replace ? relink(parent, target) : boost::system::error_code{};
  if (!replace && ::symlinkat(target.c_str(), parent.dir.get(), parent.leaf.c_str()) != 0)
    ec = internal::last_error();
  if (!ec)
    return utils::outcome::success();
  log_->warn("{}, error symlinking {} -> {} : {}", identity, path, target, ec.message());
  return ec;
}


result_t file_actor_t::touch_empty(const model::file_info_t& file, const internal::parent_t& parent) {
  auto path = file.get_path().string();
  log_->trace("{}, touching empty file {}", identity, path);
  // A link in the way is replaced, as a rename replaces it for a file with contents.
  BOOST_OUTCOME_TRY(auto entry, internal::entry_at(parent.dir.get(), parent.leaf));
  if (entry == internal::entry_t::link && ::unlinkat(parent.dir.get(), parent.leaf.c_str(), 0) != 0)
    return internal::last_error();
  if (entry == internal::entry_t::directory)
    return error_code_t::entry_in_way;
  auto fd = internal::open_at(parent.dir.get(), parent.leaf, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) {
    log_->error("{}, error creating {} : {}", identity, path, fd.error().message());
    return boost::system::error_code(EIO, boost::system::generic_category());
  }
  return internal::set_modified(parent.dir.get(), parent.leaf, file.get_modified_s());
}

result_t file_actor_t::write_block(const modify::block_transaction_t& diff, const model::file_info_ptr_t& file,
                                   const std::string* data, const modify::clone_block_t* clone) {
  if (ledger_)
    ledger_->visited(diff); // this visit decides the outcome now
  // Every way out without the block on disk counts an error: the transaction must not be
  // acknowledged as written.
  auto fail = [&](const boost::system::error_code& ec) -> result_t {
    diff.errors.fetch_add(1);
    if (is_refusal(ec))
      return utils::outcome::success();
    return ec;
  };
  // A diff the replica cannot place: nothing to write, and a new actor would not change that.
  auto skip = [&] {
    diff.errors.fetch_add(1);
    return utils::outcome::success();
  };
  if (!file) {
    log_->error("{}, block {} of {}: no such file of the model", identity, diff.block_index, diff.file_name);
    return skip();
  }
  if (model::compare(diff.version, file->get_version()) != model::version_relation_t::identical) {
    // Made for a version the peer has replaced since: its bytes need not belong at that place of
    // the newer one. Its acknowledgement marks nothing, and the newer version is not given up.
    log_->debug("{}, block {} of {}: of a replaced version, not written", identity, diff.block_index, diff.file_name);
    return utils::outcome::success();
  }
  if (auto ec = check_name(file->get_name()); ec) {
    refused(ec, "write", file->get_name());
    return fail(ec);
  }
  if (diff.block_index >= file->get_blocks_count()) {
    log_->error("{}, block {} of {}: beyond its {} blocks", identity, diff.block_index, file->get_name(),
                file->get_blocks_count());
    return skip();
  }
  auto target = open_file(file);
  if (!target) {
    if (!refused(target.error(), "write", file->get_name()))
      log_->error("{}, cannot open file: {}: {}", identity, file->get_path().string(), target.error().message());
    return fail(target.error());
  }
  // Left alone, the pages of a large download stay dirty until its sync, which then writes the
  // whole file while the next one waits: a sync thread starts their write-out every few MiB.
  auto written = [&](file_t& to) -> result_t {
    if (auto span = to.take_written(); span && syncs_)
      syncs_->start_writeback(to.descriptor(), span->offset, span->size);
    return utils::outcome::success();
  };
  auto offset = file->get_block_offset(diff.block_index);
  if (data) {
    auto r = target.value()->write(offset, *data);
    return r ? written(*target.value()) : fail(r.error());
  }

  auto source = find_file(clone->source_folder_id, clone->source_device_id, clone->source_file_name);
  if (!source) {
    log_->error("{}, no source {} for block {} of {}", identity, clone->source_file_name, diff.block_index,
                file->get_name());
    return skip();
  }
  if (auto ec = check_name(source->get_name()); ec) {
    refused(ec, "clone from", source->get_name());
    return fail(ec);
  }
  // The source's download in progress, else its temporary, else its final file. A complete
  // local file is read where it is: the download under its name is its next version, which
  // does not hold the block yet.
  auto& source_path = source->get_path();
  bool in_place = source->is_locally_complete() && source->get_folder_info()->get_device() == cluster_->get_device();
  auto from = in_place ? file_ptr_t{} : files_cache_.get(source_path.string());
  boost::system::error_code ec;
  if (!from && !in_place) {
    auto r = open_file(*source, make_temporal(source_path));
    if (r)
      from = std::move(r.value());
    else
      ec = r.error();
  }
  if (!from) {
    auto r = open_file(*source, source_path);
    if (r)
      from = std::move(r.value());
    else
      ec = r.error();
  }
  if (!from) {
    if (!refused(ec, "clone from", source->get_name()))
      log_->error("{}, cannot open file for cloning: {}: {}", identity, source_path.string(), ec.message());
    return fail(ec);
  }
  auto index = clone->source_block_index;
  auto block = index < source->get_blocks_count() ? source->get_block(index) : model::block_info_ptr_t{};
  if (!block || block->get_size() < 0 || block->get_size() > model::file_info_t::max_block_size)
    return fail(sys(ERANGE));
  // The source may have changed on disk since the model saw it (an edit, a rename or deletion
  // in the same batch, a stale temporary): its bytes land only if they still hash to the block.
  auto bytes = from->read(source->get_block_offset(index), static_cast<std::size_t>(block->get_size()));
  if (!bytes && bytes.error() != sys(ENOENT)) // a short read is a changed source too
    return fail(bytes.error());
  auto expected = file->get_block(diff.block_index);
  if (!bytes || !expected || !hasher::is_valid_block(bytes.value(), expected->get_hash())) {
    log_->warn("{}, block {} of {} not copied from block {} of {}: {}", identity, diff.block_index,
               file->get_path().string(), index, from->get_path().string(),
               make_error_code(error_code_t::clone_mismatch).message());
    return skip();
  }
  auto r = target.value()->write(offset, bytes.value());
  return r ? written(*target.value()) : fail(r.error());
}

result_t file_actor_t::finish(const model::file_info_ptr_t& file) {
  auto path = file->get_path().string();
  auto handle = files_cache_.get(path);
  if (handle) {
    // A directory made at the name meanwhile is met by the rename, which replaces none: the
    // download then stays in its temporary (see `put_in_place`).
    files_cache_.remove(path);
  } else {
    log_->debug("{}, attempt to flush non-opened file {}, re-open it as temporal", identity, path);
    // The version whose blocks were written: the peer's file being copied, whose size the local
    // record lags behind when the peer changed the file during the download.
    auto source = file->get_source();
    const auto& written = source ? source : file;
    auto temporal = make_temporal(file->get_path()).string();
    auto parent = internal::open_parent(root_of(*file), file->get_name(), false, dirs_.get());
    if (!parent)
      return parent.error();
    // A directory made here meanwhile: the download stays in its temporary.
    BOOST_OUTCOME_TRY(no_directory_at(parent.value()));
    BOOST_OUTCOME_TRY(auto entry, internal::entry_at(parent.value().dir.get(),
                                                     parent.value().leaf + std::string(temporal_suffix)));
    if (entry == internal::entry_t::absent) {
      // Closing an evicted handle of a complete download already put the file in place; a new
      // temporary would be zero-filled and replace the good file.
      struct stat st {};
      auto& at = parent.value();
      bool in_place = ::fstatat(at.dir.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISREG(st.st_mode) && st.st_size == written->get_size();
      if (!in_place) {
        log_->error("{}, cannot close file: {}: {}", identity, temporal, sys(ENOENT).message());
        return sys(ENOENT);
      }
    } else {
      auto opened = file_t::open_write(written, dirs_.get(), &parent.value());
      if (!opened) {
        if (!is_refusal(opened.error()))
          log_->error("{}, cannot open file: {}: {}", identity, temporal, opened.error().message());
        return opened.error();
      }
      handle.reset(new file_t(std::move(opened.value())));
    }
  }
  if (handle) {
    auto r = handle->flush();
    if (!r) {
      log_->error("{}, cannot close file: {}: {}", identity, path, r.error().message());
      return r;
    }
  }
  model::diff::cluster_diff_ptr_t ack(new modify::finish_file_ack_t(*file));
  auto folder_id = std::string(file->get_folder_info()->get_folder()->get_id());
  finishing_.push_back({std::move(folder_id), std::string(file->get_name()), std::move(path), file->get_size(),
                        std::move(handle), std::move(ack), std::string(file->get_source_device()),
                        file->get_source_version()});
  if (finishing_.size() >= finishing_limit) {
    if (auto ec = flush_finishes(); ec)
      return ec;
  } else if (!flush_queued_) {
    flush_queued_ = true;
    send<flush_t>(address);
  }
  return utils::outcome::success();
}

boost::system::error_code file_actor_t::flush_finishes() noexcept {
  boost::system::error_code failed;
  if (!finishing_.empty()) {
    // The oldest burst goes in place first when too many sync at once.
    if (bursts_.size() >= bursts_limit)
      failed = put_in_place(bursts_.size() + 1 - bursts_limit);
    burst_t burst{std::move(finishing_), {}};
    finishing_.clear();
    finishing_.reserve(finishing_limit); // its room went with the burst: the next one is gathered without regrowing
    std::vector<int> fds;
    fds.reserve(burst.files.size());
    for (auto& f : burst.files)
      if (f.handle)
        fds.push_back(f.handle->descriptor());
    if (!syncs_) // not started: synced on this thread
      syncs_ = std::make_unique<internal::sync_pool_t>(0, nullptr, sync_);
    log_->trace("{}, syncing {} finished downloads", identity, burst.files.size());
    burst.syncs = syncs_->submit(std::move(fds));
    bursts_.push_back(std::move(burst));
  }
  auto ec = put_in_place(0);
  return failed ? failed : ec;
}

boost::system::error_code file_actor_t::put_in_place(std::size_t waited) noexcept {
  boost::system::error_code failed;
  for (; !bursts_.empty() && (waited > 0 || bursts_.front().syncs->done()); waited = waited ? waited - 1 : 0) {
    auto batch = std::move(bursts_.front());
    bursts_.pop_front();
    auto& sync_errors = batch.syncs->wait();
    std::size_t synced = 0;
    for (auto& f : batch.files) {
      if (f.handle) {
        // A failed sync is final: asked again, the kernel would report the lost write-out as done.
        auto sync_error = sync_errors[synced++];
        if (sync_error == 0)
          f.handle->mark_synced();
        auto r = sync_error == 0 ? f.handle->close(true) : result<void>(internal::system_error(sync_error));
        if (sync_error != 0)
          (void)f.handle->close(false); // the temporary stays for a later try
        else if (!r && r.error() == sys(EISDIR) && f.handle->is_temporal()) // a directory at the name: the user's
          r = result<void>(boost::system::error_code(error_code_t::entry_in_way));
        if (!r) {
          if (refused(r.error(), "finish", f.name)) {
            if (!f.source_device.empty())
              refuse(f.folder_id, f.source_device, f.name, f.source_version, r.error());
          } else {
            log_->error("{}, cannot close file: {}: {}", identity, f.path, r.error().message());
            if (!failed)
              failed = r.error();
          }
          continue;
        }
      }
      log_->info("{}, file {} ({} bytes) is now locally available", identity, f.path, f.size);
      send<model::payload::model_update_t>(coordinator_, std::move(f.ack), static_cast<void*>(this));
    }
    log_->trace("{}, {} finished downloads synced and handled", identity, batch.files.size());
  }
  return failed;
}

void file_actor_t::settle(std::string_view folder_id, std::string_view name) noexcept {
  auto under = [](std::string_view inner, std::string_view outer) {
    return inner.size() > outer.size() && inner[outer.size()] == '/' && inner.substr(0, outer.size()) == outer;
  };
  auto near = [&](const std::vector<finishing_t>& files) {
    return std::any_of(files.begin(), files.end(), [&](const finishing_t& f) {
      return f.folder_id == folder_id && (f.name == name || under(f.name, name) || under(name, f.name));
    });
  };
  if (!near(finishing_) && std::none_of(bursts_.begin(), bursts_.end(), [&](const burst_t& b) { return near(b.files); }))
    return;
  log_->debug("{}, {} waits for the finishes before it", identity, name);
  auto ec = flush_finishes();
  if (auto later = put_in_place(all_bursts); !ec)
    ec = later;
  if (ec)
    do_shutdown(make_error(std::error_code(ec)));
}

// -- model ---------------------------------------------------------------------

model::file_info_ptr_t file_actor_t::find_file(std::string_view folder_id, std::string_view device,
                                               std::string_view name) const noexcept {
  auto folder = cluster_->get_folders().by_id(folder_id);
  auto info = folder ? folder->get_folder_infos().by_device_id(device) : model::folder_info_ptr_t{};
  return info ? info->get_file_infos().by_name(name) : model::file_info_ptr_t{};
}

bool file_actor_t::refused(const boost::system::error_code& ec, std::string_view what, std::string_view name) const {
  if (!is_refusal(ec))
    return false;
  log_->warn("{}, refusing to {} '{}': {}", identity, what, name, ec.message());
  return true;
}

} // namespace tallowmere::fs
