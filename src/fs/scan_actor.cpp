#include "fs/scan_actor.h"

#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/file_info.h"
#include "model/folder.h"
#include "model/folder_info.h"
#include "utils/error_code.h"

#include <algorithm>
#include <system_error>
#include <type_traits>

namespace tallowmere::fs {

namespace bfs = boost::filesystem;
namespace modify = model::diff::modify;

scan_actor_t::scan_actor_t(config_t& config)
    : trellis::actor_base_t(config), log_{utils::get_logger("scan::actor")}, cluster_{std::move(config.cluster)},
      fs_config_{config.fs_config}, requested_hashes_limit_{config.requested_hashes_limit} {}

void scan_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (plugin.activating() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    // While the starter activates, before the name is registered: an actor that finds
    // "fs::scanner" may send at once, and a message to an address without handlers is lost.
    // Requests that come before we start wait in the queue.
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&scan_actor_t::on_scan_request);
    starter.subscribe_actor(&scan_actor_t::on_scan);
    starter.subscribe_actor(&scan_actor_t::on_rehash);
    starter.subscribe_actor(&scan_actor_t::on_hash);
    starter.subscribe_actor(&scan_actor_t::on_hash_anew);
    starter.subscribe_actor(&scan_actor_t::on_hash_new, new_files_address_);
  }
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("fs::scan_actor", false);
    new_files_address_ = supervisor->make_address();
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.register_name("fs::scanner", address);
    // Both wait for their names: the proxy appears only once the network side has loaded the
    // cluster, after the fs side got its model and created us. Its link waits for its start: a
    // digest request sent before it subscribes its handlers would be lost and time out.
    registry.discover_name("net::hasher_proxy", hasher_proxy_, true).link(true);
    registry.discover_name("net::coordinator", coordinator_, true).link();
  }
}

void scan_actor_t::on_start() noexcept {
  trellis::actor_base_t::on_start();
  log_->trace("{}, on_start", identity);
  process_queue();
}

void scan_actor_t::shutdown_start() noexcept {
  flush_batch(); // what was found is not lost with an abandoned scan, while the coordinator listens
  trellis::actor_base_t::shutdown_start();
}

void scan_actor_t::shutdown_finish() noexcept {
  log_->trace("{}, shutdown_finish", identity);
  // Not replaced when it ends: the fs side ends with it.
  supervisor->do_shutdown();
  trellis::actor_base_t::shutdown_finish();
}

// -- scans and their queue ---------------------------------------------------

void scan_actor_t::on_scan_request(message::scan_folder_t& message) noexcept {
  if (busy_ || get_state() != trellis::state_t::operational) {
    queue_.emplace_back(&message);
    return;
  }
  busy_ = true;
  initiate_scan(message.payload.folder_id);
}

void scan_actor_t::initiate_scan(const std::string& folder_id) noexcept {
  log_->debug("{}, initiating scan of {}", identity, folder_id);
  send_scan_progress(scan_task_ptr_t(new scan_task_t(cluster_, folder_id, fs_config_)));
}

void scan_actor_t::process_queue() noexcept {
  if (queue_.empty() || get_state() != trellis::state_t::operational)
    return;
  auto next = std::move(queue_.front());
  queue_.pop_front();
  busy_ = true;
  initiate_scan(next->payload.folder_id);
}

struct scan_actor_t::step_visitor_t {
  scan_actor_t& actor;
  const scan_task_ptr_t& task;
  bool stop = false;
  bool completed = false;

  void operator()(bool more) noexcept { stop = completed = !more; }
  void operator()(scan_errors_t& errors) noexcept { actor.send_io_errors(std::move(errors)); }
  void operator()(changed_meta_t& changed) noexcept {
    auto& file = *changed.file;
    auto record = file.as_proto();
    if (file.is_link()) { // the check read the target only
      record.set_symlink_target(std::move(changed.symlink_target));
    } else {
      record.set_size(static_cast<std::int64_t>(changed.size));
      record.set_modified_s(changed.modified_s);
    }
    record.set_deleted(false);
    hash(task->path_of(file), std::move(record), file.get_version());
  }
  void operator()(unchanged_meta_t& unchanged) noexcept {
    actor.batch(new modify::file_availability_t(*unchanged.file));
  }
  void operator()(incomplete_t& incomplete) noexcept {
    stop = true;
    auto source = incomplete.file->get_source();
    actor.send<chunk_iterator_t>(actor.address, task, std::move(incomplete.file), std::move(source),
                                 std::move(incomplete.temporal));
  }
  void operator()(removed_t& removed) noexcept { actor.commit_removal(*removed.file); }
  void operator()(incomplete_removed_t& removed) noexcept {
    if (removed.file->is_locked())
      actor.send_model_update(new modify::lock_file_t(*removed.file, false));
  }
  void operator()(unknown_file_t& unknown) noexcept { hash(unknown.path, std::move(unknown.metadata), {}); }
  void operator()(file_error_t& error) noexcept {
    actor.send_model_update(new modify::lock_file_t(*error.file, false));
    actor.send_io_errors({{std::move(error.path), error.ec}});
  }

  void hash(const bfs::path& path, proto::FileInfo record, std::optional<model::version_t> basis) noexcept {
    auto errors = actor.initiate_hash(task, path, std::move(record), std::move(basis));
    if (errors.empty()) {
      stop = true; // until its first blocks are requested
      ++actor.files_hashing_;
    } else
      actor.send_io_errors(std::move(errors));
  }
};

void scan_actor_t::on_scan(message::scan_progress_t& message) noexcept {
  auto& task = message.payload.task;
  log_->trace("{}, on_scan, folder = {}", identity, task->get_folder_id());
  if (stopping())
    return; // the scan is abandoned with the actor
  auto result = task->advance();
  act_on(task, result);
}

void scan_actor_t::act_on(const scan_task_ptr_t& task, scan_result_t& result) noexcept {
  auto* more = std::get_if<bool>(&result);
  if (files_hashing_ > 0 && ((more && !*more) || std::holds_alternative<incomplete_t>(result))) {
    held_.emplace(std::move(result));
    return park(task);
  }
  step_visitor_t step{*this, task};
  std::visit(step, result);
  flush_if_old();
  if (!step.stop)
    send_scan_progress(task);
  if (step.completed) {
    flush_batch();
    log_->debug("{}, completed scanning of {}", identity, task->get_folder_id());
    send<payload::scan_completed_t>(coordinator_, task->get_folder_id());
    busy_ = false;
    process_queue();
  }
}

void scan_actor_t::resume_scan() noexcept {
  if (!parked_ || stopping())
    return;
  if (held_) {
    if (files_hashing_ > 0)
      return;
    auto task = std::move(parked_);
    parked_.reset();
    auto result = std::move(*held_);
    held_.reset();
    return act_on(task, result);
  }
  // With nothing in flight no reply would wake it: it goes on (no hashers at all).
  if (unsent_ || (requested_hashes_ >= requested_hashes_limit_ && requested_hashes_ > 0))
    return;
  auto task = std::move(parked_);
  parked_.reset();
  send_scan_progress(task);
}

// -- hashing new and changed files -------------------------------------------

scan_actor_t::io_errors_t scan_actor_t::initiate_hash(const scan_task_ptr_t& task, const bfs::path& path,
                                                      proto::FileInfo record,
                                                      std::optional<model::version_t> basis) noexcept {
  log_->debug("{}, will try to initiate hashing of {}", identity, path.string());
  file_ptr_t backend;
  utils::outcome::result<hasher::read_source_ptr_t> source{hasher::read_source_ptr_t{}};
  if (record.type() == proto::FILE) {
    auto opened = file_t::open_read(task->get_root(), path);
    if (!opened) {
      log_->warn("{}, error opening file {}: {}", identity, path.string(), opened.error().message());
      return {{path, opened.error()}};
    }
    backend.reset(new file_t(std::move(opened.value())));
    // The hashing threads read the blocks themselves, through a descriptor of their own:
    // reading is spread over them instead of capping them at one thread's copy rate.
    source = hasher::read_source_t::duplicate(backend->descriptor());
    if (!source) {
      log_->warn("{}, error opening file {}: {}", identity, path.string(), source.error().message());
      return {{path, source.error()}};
    }
  }
  send<new_chunk_iterator_t>(address, task, std::move(record), std::move(backend), std::move(source.value()),
                             std::move(basis));
  return {};
}

template <typename Message>
void scan_actor_t::hash_next(Message& message, const trellis::address_ptr_t& reply_to) noexcept {
  auto& iterator = message.payload;
  while (requested_hashes_ < requested_hashes_limit_ && iterator.has_more_chunks()) {
    if constexpr (std::is_same_v<Message, hash_message_t>) {
      // Read on the hashing thread: one reader here would cap the hashers. A failed read
      // comes back in the answer.
      if (auto& source = iterator.get_source()) {
        auto place = iterator.next_run(run_length(iterator));
        trellis::request_builder_t<hasher::payload::digest_request_t>(
            *supervisor, *this, hasher_proxy_, reply_to, take_buffer(), place.index, trellis::message_ptr_t(&message),
            source, place.offset, place.size, place.count, place.last_size)
            .send(get_init_timeout());
        ++requested_hashes_;
        continue;
      }
    }
    auto chunk = iterator.read(take_buffer());
    if (!chunk) {
      send_io_errors({{iterator.get_path(), chunk.error()}});
      continue; // the iterator reads nothing more
    }
    if (chunk.value().data.empty())
      continue;
    trellis::request_builder_t<hasher::payload::digest_request_t>(*supervisor, *this, hasher_proxy_, reply_to,
                                                                   std::move(chunk.value().data), chunk.value().index,
                                                                   trellis::message_ptr_t(&message))
        .send(get_init_timeout());
    ++requested_hashes_;
  }
}

void scan_actor_t::on_hash_anew(hash_message_t& message) noexcept {
  log_->trace("{}, on_hash_anew", identity);
  auto& iterator = message.payload;
  auto requested = requested_hashes_;
  hash_next(message, new_files_address_);
  if (requested_hashes_ != requested) {
    // Its replies come later; the scan goes on beside them once all its blocks went out.
    if (iterator.has_more_chunks())
      unsent_ = &message;
    park(iterator.get_task());
    return resume_scan();
  }
  // nothing went out: nothing to read (a link, an empty file), the first read failed, or no
  // hashing capacity at all
  if (iterator.has_more_chunks()) {
    log_->warn("{}, cannot hash {}: no hashing threads", identity, iterator.get_path().string());
    send_io_errors({{iterator.get_path(), utils::make_error_code(utils::error_code_t::service_not_available)}});
  } else if (!iterator.is_invalid()) {
    commit_new_file(iterator);
  }
  --files_hashing_;
  park(iterator.get_task());
  resume_scan();
}

template <typename Message>
Message* scan_actor_t::iterator_message(hasher::message::digest_response_t& response) noexcept {
  --requested_hashes_;
  auto& custom = response.payload.request->payload.request_payload.custom;
  if (!custom || custom->type != Message::message_type)
    return nullptr; // not one of ours
  return static_cast<Message*>(custom.get());
}

void scan_actor_t::on_hash_new(hasher::message::digest_response_t& response) noexcept {
  auto* message_ptr = iterator_message<hash_message_t>(response);
  if (!message_ptr)
    return;
  auto& message = *message_ptr;
  auto& request = response.payload.request->payload.request_payload;
  auto& iterator = message.payload;
  if (auto& error = response.payload.error) {
    log_->error("{}, on_hash_new, file: {}, block = {}, error: {}", identity, iterator.get_path().string(),
                request.block_index, error->message());
    return do_shutdown(error);
  }
  if (stopping())
    return;
  auto& result = response.payload.result;
  auto index = request.block_index;
  if (request.count > 1) {
    // a run: every block read before a failed read is done with
    for (auto& digest : result.run) {
      iterator.ack(index, std::move(digest.digest), digest.weak, request.size_of(index - request.block_index));
      ++index;
    }
  } else if (!result.read_error) {
    iterator.ack(index++, std::move(result.digest), result.weak, static_cast<std::uint32_t>(request.data.size()));
  }
  if (result.read_error) {
    // The file changed since it was measured: reported once, as a read on this thread would
    // be; the blocks still in flight are only waited for.
    if (!iterator.is_invalid())
      send_io_errors({{iterator.get_path(), result.read_error}});
    for (auto end = request.block_index + request.count; index < end; ++index)
      iterator.fail(index);
    give_back(request.data);
  } else {
    give_back(request.data);
    flush_if_old(); // a long file does not hold back the files found before it
    hash_next(message, new_files_address_);
  }
  if (unsent_ == &message && !iterator.has_more_chunks())
    unsent_ = nullptr;
  if (iterator.is_complete()) {
    commit_new_file(iterator);
    --files_hashing_;
  } else if (iterator.is_invalid() && iterator.get_in_flight().empty()) {
    --files_hashing_;
  }
  resume_scan();
}

void scan_actor_t::commit_new_file(new_chunk_iterator_t& iterator) noexcept {
  auto& record = iterator.get_metadata();
  record.set_block_size(static_cast<std::int32_t>(iterator.get_block_size()));
  record.clear_blocks();
  std::int64_t offset = 0;
  for (auto& result : iterator.get_results()) {
    auto* block = record.add_blocks();
    block->set_hash(result.digest);
    block->set_weak_hash(result.weak);
    block->set_size(static_cast<std::int32_t>(result.length));
    block->set_offset(offset);
    offset += result.length;
  }
  auto& task = *iterator.get_task();
  // Judged against the record the scan compared the file with: a record replaced meanwhile (a
  // download finished, say) is not given a local version for what may be that very download.
  auto& basis = iterator.get_basis();
  modify::local_update_t::basis_t judged{basis.has_value(), basis.value_or(model::version_t{})};
  auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(record.size(), 0));
  batch(new modify::local_update_t(*cluster_, task.get_folder_id(), std::move(record), std::move(judged)), bytes);
}

void scan_actor_t::commit_removal(const model::file_info_t& file) noexcept {
  log_->debug("{}, locally removed {}, updating model", identity, file.get_full_name());
  auto record = file.as_proto(false);
  record.set_deleted(true);
  auto folder_id = file.get_folder_info()->get_folder()->get_id();
  modify::local_update_t::basis_t judged{true, file.get_version()};
  batch(new modify::local_update_t(*cluster_, std::move(folder_id), std::move(record), std::move(judged)));
}

// -- re-checking temporaries -------------------------------------------------

void scan_actor_t::on_rehash(rehash_message_t& message) noexcept {
  log_->trace("{}, on_rehash", identity);
  auto requested = requested_hashes_;
  hash_next(message, address);
  if (requested_hashes_ != requested)
    return;
  // Nothing to check: the first block reads as zeros (nothing of the download was written
  // yet). A record the load locked is let go all the same, so that its download starts over;
  // else that lock would hold it back for good. A read error leaves it to the next scan.
  auto& iterator = message.payload;
  if (iterator.get_unhashed() == 0 && !iterator.is_invalid() && iterator.get_file()->is_locked())
    send_model_update(new modify::lock_file_t(*iterator.get_file(), false));
  send_scan_progress(iterator.get_task());
}

void scan_actor_t::on_hash(hasher::message::digest_response_t& response) noexcept {
  auto* message_ptr = iterator_message<rehash_message_t>(response);
  if (!message_ptr)
    return;
  auto& message = *message_ptr;
  auto& request = response.payload.request->payload.request_payload;
  auto& iterator = message.payload;
  iterator.ack_hashing();
  if (auto& error = response.payload.error) {
    log_->error("{}, on_hash, file: {}, block = {}, error: {}", identity, iterator.get_file()->get_full_name(),
                request.block_index, error->message());
    return do_shutdown(error);
  }
  if (stopping())
    return;
  give_back(request.data);
  auto& file = *iterator.get_file();
  if (!iterator.is_invalid() && iterator.ack_block(response.payload.result.digest, request.block_index)) {
    hash_next(message, address);
    if (iterator.get_unhashed() == 0) {
      if (iterator.get_last_good() >= 0)
        send_block_update(new modify::blocks_availability_t(*iterator.get_source(),
                                                            static_cast<std::uint32_t>(iterator.get_last_good())));
      send_model_update(new modify::lock_file_t(file, false));
    }
  }
  // A download that took the file up during the check writes into the temporary now: a removal
  // would pull it from under the open handle, and the finished data would never take its name.
  auto source = file.get_source();
  if (iterator.is_invalid() && iterator.get_queued() == 0 && source && source->is_locked()) {
    log_->debug("{}, leaving the temporal of '{}' to the download that took it up", identity, file.get_full_name());
  } else if (iterator.is_invalid() && iterator.get_queued() == 0) {
    send_model_update(new modify::lock_file_t(file, false));
    log_->debug("{}, removing temporal of '{}' as it corrupted", identity, file.get_full_name());
    auto path = iterator.get_path();
    if (auto removed = iterator.get_backend()->remove(); !removed)
      send_io_errors({{std::move(path), removed.error()}});
  }
  if (requested_hashes_ == 0)
    send_scan_progress(iterator.get_task());
}

// -- block buffers ---------------------------------------------------------------

std::uint32_t scan_actor_t::run_length(const new_chunk_iterator_t& iterator) const noexcept {
  // Short runs toward the file's end: its last blocks spread over every hasher.
  auto block_size = std::max<std::uint32_t>(iterator.get_block_size(), 1);
  auto by_size = std::max<std::uint32_t>(static_cast<std::uint32_t>(run_bytes / block_size), 1);
  auto by_share = iterator.get_unread_blocks() / std::max<std::uint32_t>(requested_hashes_limit_, 1);
  return std::clamp<std::uint32_t>(by_share, 1, by_size);
}

std::string scan_actor_t::take_buffer() noexcept {
  if (spare_buffers_.empty())
    return {};
  auto buffer = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  return buffer;
}

void scan_actor_t::give_back(std::string& buffer) noexcept {
  // A successful answer hands the bytes back for good (an error one may not: they stay).
  if (spare_buffers_.size() < requested_hashes_limit_)
    spare_buffers_.push_back(std::move(buffer));
}

// -- senders -------------------------------------------------------------------

void scan_actor_t::send_scan_progress(const scan_task_ptr_t& task) noexcept {
  send<payload::scan_progress_t>(address, task);
}

void scan_actor_t::send_model_update(model::diff::cluster_diff_ptr_t diff) noexcept {
  flush_batch();
  send<model::payload::model_update_t>(coordinator_, std::move(diff), this);
}

void scan_actor_t::send_block_update(model::diff::block_diff_ptr_t diff) noexcept {
  flush_batch();
  send<model::payload::block_update_t>(coordinator_, std::move(diff), this);
}

// One model update per batch: the coordinator, every subscriber and the store (one commit)
// handle many files at once, and the peers get them in a few IndexUpdates.
void scan_actor_t::batch(model::diff::cluster_diff_ptr_t diff, std::uint64_t bytes) noexcept {
  if (batch_.empty())
    batch_started_ = std::chrono::steady_clock::now();
  batch_.emplace_back(std::move(diff));
  batch_bytes_ += bytes;
  if (batch_.size() >= batch_limit || batch_bytes_ >= batch_bytes)
    flush_batch();
}

void scan_actor_t::flush_if_old() noexcept {
  if (!batch_.empty() && std::chrono::steady_clock::now() - batch_started_ >= batch_age)
    flush_batch();
}

void scan_actor_t::flush_batch() noexcept {
  if (batch_.empty())
    return;
  model::diff::cluster_diff_ptr_t diff;
  if (batch_.size() == 1)
    diff = std::move(batch_.front());
  else
    diff.reset(new model::diff::aggregate_t(std::move(batch_)));
  batch_.clear();
  batch_bytes_ = 0;
  send<model::payload::model_update_t>(coordinator_, std::move(diff), this);
}

void scan_actor_t::send_io_errors(io_errors_t errors) noexcept {
  send<model::payload::io_error_t>(coordinator_, std::move(errors));
}

} // namespace tallowmere::fs
