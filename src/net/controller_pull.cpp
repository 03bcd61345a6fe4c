// The controller's pull loop: which peer file to fetch next, its blocks one per step within the
// request bounds, their hash checks, and the block writes within the cluster's write slots.

#include "net/controller_actor.h"

#include "model/block_info.h"
#include "model/diff/aggregate.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/update_folder.h"
#include "model/folder.h"
#include "model/folder_info.h"
#include "utils/error_code.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tallowmere::net {

namespace modify = model::diff::modify;

void controller_actor_t::pull_signal() noexcept { send<payload::pull_signal_t>(address); }

void controller_actor_t::on_pull_ready(message::pull_signal_t&) noexcept {
  log_->trace("{}, on_pull_ready, blocks requested = {}", identity, blocks_requested_);
  if (blocks_requested_ > blocks_max_requested_ || request_pool_ < 0 || get_state() != trellis::state_t::operational)
    return;
  if (refetch())
    return pull_signal();
  if (file_ && file_->get_size() != 0 && file_->local_file()) {
    if (cluster_->get_write_requests() > 0) {
      auto first = !(substate_ & iterating_blocks);
      if (auto block = next_block(first)) {
        substate_ |= iterating_blocks;
        if (!first)
          request_block(block);
        else
          send_diff(new modify::lock_file_t(*file_, true));
        return;
      }
      substate_ &= ~iterating_blocks;
      // Blocks passed while locked (in flight for another position or file) are still missing:
      // the file is taken up again once they can be copied.
      if (!first && !file_->is_locally_complete() && locked_files_.count(file_) &&
          std::find(revisit_.begin(), revisit_.end(), file_) == revisit_.end())
        revisit_.push_back(file_);
    } else if (substate_ & iterating_blocks) {
      return; // blocks of this file are in progress: wait for a write slot
    } else {
      wait_for_slot(file_);
    }
  }
  if (resume() || take_waiting())
    return pull_signal();
  // While every write slot is busy the next files are cloned only a little ahead of them: each
  // clone makes a temporary on disk and a record in the store, and every model update applied
  // meanwhile takes a step, so a pass over a large index would clone every file before a
  // single slot frees (an acknowledgement takes the step up again).
  if (cluster_->get_write_requests() <= 0 && waiting_.size() > blocks_max_requested_)
    return;
  file_ = next_file(!(substate_ & iterating_files));
  if (!file_) {
    substate_ &= ~iterating_files;
    return;
  }
  substate_ |= iterating_files;
  if (file_->local_file())
    return pull_signal();
  log_->debug("{}, next_file = {}", identity, file_->get_name());
  file_->mark_synchronizing();
  synchronizing_files_.insert(file_);
  send_diff(new modify::clone_file_t(*file_));
}

bool controller_actor_t::resume() noexcept {
  // Only with no block of ours on its way anywhere: a missing block that is neither locked nor
  // present is then really to be fetched, not one whose write is about to be acknowledged.
  if (revisit_.empty() || blocks_requested_ || get_resources()->get(validation_unit) || !block_write_queue_.empty() ||
      writes_in_flight_ || !refetch_.empty())
    return false;
  for (auto it = revisit_.begin(); it != revisit_.end();) {
    auto& file = *it;
    if (file->is_locally_complete() || file->is_unlocking() || file->is_unreachable() || !locked_files_.count(file)) {
      it = revisit_.erase(it);
      continue;
    }
    model::blocks_iterator_ptr_t blocks(new model::blocks_iterator_t(file));
    if (!*blocks) {
      ++it;
      continue;
    }
    file_ = file;
    block_iterator_ = std::move(blocks);
    substate_ |= iterating_blocks;
    revisit_.erase(it);
    return true;
  }
  return false;
}

void controller_actor_t::wait_for_slot(const model::file_info_ptr_t& file) noexcept {
  if (!waiting_set_.insert(file).second)
    return;
  waiting_.push_back(file);
  // Taken up from here, not walked over again by every pass while the slots are busy.
  if (auto it = touched_.find(file->get_folder_info()->get_folder()->get_id()); it != touched_.end())
    it->second.remove(file->get_name());
}

bool controller_actor_t::take_waiting() noexcept {
  while (!waiting_.empty() && cluster_->get_write_requests() > 0) {
    auto file = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_set_.erase(file);
    auto folder_id = file->get_folder_info()->get_folder()->get_id();
    touch(folder_id, file->get_name()); // as if the pass had yielded it
    auto current = find_file(folder_id, peer_->get_sha256(), file->get_name());
    if (current != file || file->is_locked() || file->is_unreachable() || file->is_synchronizing() ||
        !file->local_file())
      continue; // left to the next pass
    file_ = std::move(file);
    return true;
  }
  return false;
}

model::file_info_ptr_t controller_actor_t::next_file(bool reset) noexcept {
  if (reset)
    file_iterator_.reset(touched_.empty() ? nullptr : new model::file_iterator_t(*cluster_, peer_, touched_));
  // A file the peer's index no longer holds is passed over: the rest of this pass is not
  // scanned again.
  while (file_iterator_ && *file_iterator_)
    if (auto file = file_iterator_->next()) {
      // Looked at again on the next pass, unless done by then: this step may leave it (no
      // write slot, say) without a diff that would touch it.
      touch(file->get_folder_info()->get_folder()->get_id(), file->get_name());
      return file;
    }
  return {};
}

void controller_actor_t::touch(std::string_view folder_id, std::string_view name) noexcept {
  touched_[std::string(folder_id)].add(name);
}

void controller_actor_t::touch_all() noexcept {
  for (auto& folder : cluster_->get_folders())
    touched_[std::string(folder->get_id())].whole = true;
}

model::file_block_t controller_actor_t::next_block(bool reset) noexcept {
  if (!file_->is_file() || file_->is_deleted() || file_->is_unreachable())
    return {};
  if (reset)
    block_iterator_.reset(new model::blocks_iterator_t(file_));
  if (block_iterator_ && *block_iterator_)
    return block_iterator_->next(!reset);
  return {};
}

void controller_actor_t::request_block(const model::file_block_t& block) noexcept {
  auto last = file_->get_blocks_count() - 1;
  if (block.local) {
    log_->trace("{} cloning locally available block, file = {}, block index = {} / {}", identity,
                file_->get_full_name(), block.block_index, last);
    push_block_write(new modify::clone_block_t(block, make_callback()));
    return pull_signal();
  }
  auto size = block.block->get_size();
  log_->trace("{} request_block on file '{}'; block index = {} / {}, sz = {}, request pool sz = {}", identity,
              file_->get_full_name(), block.block_index, last, size, request_pool_);
  request<payload::block_request_t>(peer_addr_, file_, block).send(request_timeout_);
  ++blocks_requested_;
  request_pool_ -= size;
  pull_signal();
}

bool controller_actor_t::refetch() noexcept {
  while (!refetch_.empty()) {
    auto missed = std::move(refetch_.front());
    refetch_.pop_front();
    auto& file = missed.file;
    auto current = find_file(file->get_folder_info()->get_folder()->get_id(), peer_->get_sha256(), file->get_name());
    if (current != file || file->is_unreachable() || !locked_files_.count(file) ||
        model::compare(missed.version, file->get_version()) != model::version_relation_t::identical ||
        missed.block_index >= file->get_blocks_count())
      continue; // replaced or given up meanwhile
    auto block = file->get_block(missed.block_index);
    if (!block || file->is_locally_available(missed.block_index))
      continue;
    model::file_block_t target{block.get(), file.get(), missed.block_index, false};
    request<payload::block_request_t>(peer_addr_, file, target).send(request_timeout_);
    ++blocks_requested_;
    request_pool_ -= block->get_size();
    return true;
  }
  return false;
}

void controller_actor_t::on_block(message::block_response_t& message) noexcept {
  auto& asked = message.payload.request->payload.request_payload;
  auto& file = *asked.file;
  --blocks_requested_;
  request_pool_ += asked.block.block->get_size();
  if (auto& ee = message.payload.error) {
    auto& ec = ee->root()->ec;
    if (ec.category() == utils::request_error_code_category()) {
      if (!file.is_unreachable())
        mark_unreachable(file, ee->root()->message());
      return pull_signal();
    }
    log_->warn("{}, can't receive block : {}", identity, ee->message());
    return do_shutdown(ee);
  }
  if (!linked(hasher_proxy_) || !linked(fs_addr_)) {
    log_->debug("{}, dropping block {} of {}: it can be neither checked nor written now", identity,
                asked.block.block_index, file.get_full_name());
    return;
  }
  auto hash = std::string(asked.block.block->get_hash());
  request<hasher::payload::validation_request_ptr_t>(hasher_proxy_, std::string_view(message.payload.result.data),
                                                     std::move(hash), trellis::message_ptr_t(&message))
      .send(get_init_timeout());
  get_resources()->acquire(validation_unit);
  pull_signal();
}

void controller_actor_t::on_validation(hasher::message::validation_response_t& message) noexcept {
  // Released last: the release may finish a pending shutdown at once, and the block write this
  // handler starts must be counted before that.
  struct release_t {
    controller_actor_t* self;
    ~release_t() { self->release_unit(validation_unit); }
  } release{this};
  if (auto& ee = message.payload.error) {
    log_->warn("{}, on_validation failed : {}", identity, ee->message());
    return do_shutdown(ee);
  }
  auto& validation = *message.payload.request->payload.request_payload;
  // The answer holds model objects counted without atomics: it is let go here, on this
  // thread, whichever thread drops the validation request last.
  auto held = std::move(validation.custom);
  auto& answer = static_cast<message::block_response_t&>(*held);
  auto& request = answer.payload.request->payload.request_payload;
  auto& file = *request.file;
  auto index = request.block.block_index;
  if (!message.payload.result.valid) {
    if (!file.is_unreachable()) {
      auto ec = utils::make_error_code(utils::protocol_error_code_t::digest_mismatch);
      mark_unreachable(file, fmt::format("block {}: {}", index, ec.message()));
    }
    return pull_signal();
  }
  // A block of a version the peer has replaced meanwhile, or of a file given up, is not written:
  // it might not belong at that place of the file now being downloaded.
  auto current = find_file(file.get_folder_info()->get_folder()->get_id(), peer_->get_sha256(), file.get_name());
  if (current.get() != &file || file.is_unreachable()) {
    log_->debug("{}, dropping block {} of {}: the file changed or was given up", identity, index, file.get_full_name());
    return pull_signal();
  }
  log_->trace("{}, {}, got block {}, write requests left = {}", identity, file.get_name(), index,
              cluster_->get_write_requests());
  auto& data = answer.payload.result.data;
  push_block_write(new modify::append_block_t(file, index, std::move(data), make_callback()));
}

void controller_actor_t::push_block_write(block_write_ptr_t diff) noexcept {
  block_write_queue_.emplace_back(std::move(diff));
  process_block_write();
}

void controller_actor_t::process_block_write() noexcept {
  auto n = cluster_->get_write_requests();
  if (n <= 0 || !linked(fs_addr_))
    return;
  std::int32_t sent = 0;
  while (!block_write_queue_.empty() && n > 0) {
    model::diff::block_diff_ptr_t diff(block_write_queue_.front().get());
    block_write_queue_.pop_front();
    send<model::payload::block_update_t>(coordinator_, std::move(diff), token_);
    get_resources()->acquire(write_unit);
    ++writes_in_flight_;
    --n;
    ++sent;
  }
  if (sent) {
    log_->trace("{}, {} block writes sent, requests left = {}", identity, sent, n);
    cluster_->modify_write_requests(-sent);
  }
}

modify::dispose_callback_t controller_actor_t::make_callback() noexcept {
  // Runs on whichever thread drops the diff last: only counted handles and the token here.
  return [sup = trellis::supervisor_ptr_t(supervisor), coordinator = coordinator_,
          token = token_](modify::block_transaction_t& diff) {
    model::diff::block_diff_ptr_t outcome;
    if (diff.errors.load() != 0) {
      auto rej = new modify::block_rej_t(diff);
      rej->cloned = diff.cloned;
      outcome.reset(rej);
    } else
      outcome.reset(new modify::block_ack_t(diff));
    sup->enqueue(trellis::make_message<model::payload::block_update_t>(coordinator, std::move(outcome), token));
  };
}

void controller_actor_t::mark_unreachable(model::file_info_t& file, const std::string& why) noexcept {
  log_->warn("{}, can't receive block from file '{}': {}; marking unreachable", identity, file.get_full_name(), why);
  file.mark_unreachable(true);
  send_diff(new modify::mark_reachable_t(file, false));
}

void controller_actor_t::finalize(const model::file_info_ptr_t& file) noexcept {
  // Only a file this controller holds locked, and only once.
  if (!locked_files_.count(file) || file->is_unlocking())
    return;
  auto local = file->local_file();
  if (!local)
    return;
  log_->trace("{}, on_block_update, finalizing {}", identity, file->get_name());
  file->mark_unlocking(true);
  model::diff::aggregate_t::diffs_t diffs;
  diffs.emplace_back(new modify::lock_file_t(*file, false));
  diffs.emplace_back(new modify::finish_file_t(*local));
  send_diff(new model::diff::aggregate_t(std::move(diffs)));
}

void controller_actor_t::on_write_done() noexcept {
  bool counted = writes_in_flight_ > 0;
  if (counted) {
    --writes_in_flight_;
    cluster_->modify_write_requests(1);
  }
  process_block_write();
  pull_signal();
  if (counted) // last: it may finish a pending shutdown
    release_unit(write_unit);
}

// -- visitor operations of the pull loop ---------------------------------------

utils::outcome::result<void> controller_actor_t::operator()(const modify::clone_file_t& diff, void* custom) {
  if (diff.peer_id == peer_->get_sha256())
    touch(diff.folder_id, diff.file.name());
  if (custom != this)
    return utils::outcome::success();
  if (auto file = find_file(diff.folder_id, diff.peer_id, diff.file.name())) {
    file->unmark_synchronizing();
    synchronizing_files_.erase(file);
  }
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const modify::lock_file_t& diff, void* custom) {
  // The local file's unlock counts too: after a restart the scan holds a download that was
  // under way until it has checked the temporary, and a pass meanwhile left the file alone.
  if (!diff.locked && (diff.device_id == peer_->get_sha256() || diff.device_id == cluster_->get_device()->get_sha256()))
    touch(diff.folder_id, diff.file_name);
  if (custom != this)
    return utils::outcome::success();
  if (auto file = find_file(diff.folder_id, diff.device_id, diff.file_name)) {
    if (diff.locked) {
      locked_files_.insert(file);
    } else {
      file->mark_unlocking(false);
      locked_files_.erase(file);
    }
  }
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const modify::mark_reachable_t& diff, void* custom) {
  if (diff.device_id == peer_->get_sha256())
    touch(diff.folder_id, diff.file_name);
  if (custom == this)
    if (auto file = find_file(diff.folder_id, diff.device_id, diff.file_name)) {
      // Only a file this controller locked is unlocked: an unlock of another's lock would let
      // two controllers write into one temporary.
      if (locked_files_.count(file) && !file->is_unlocking()) {
        file->mark_unlocking(true);
        send_diff(new modify::lock_file_t(*file, false));
      }
    }
  push_index_updates();
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const modify::refuse_file_t& diff, void*) {
  // Whoever sent it: the fs side answers the diffs of every controller alike.
  if (diff.device_id != peer_->get_sha256())
    return utils::outcome::success();
  auto file = find_file(diff.folder_id, diff.device_id, diff.file_name);
  if (!file || model::compare(diff.version, file->get_version()) != model::version_relation_t::identical)
    return utils::outcome::success(); // a newer version is tried afresh
  if (synchronizing_files_.erase(file))
    file->unmark_synchronizing();
  if (!file->is_unreachable())
    mark_unreachable(*file, fmt::format("refused on this device: {}", diff.ec.message()));
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const model::diff::peer::update_folder_t& diff, void*) {
  if (diff.peer_id == peer_->get_sha256())
    for (auto& file : diff.files)
      touch(diff.folder_id, file.name());
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const modify::finish_file_t& diff, void*) {
  touch(diff.folder_id, diff.file_name);
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const modify::file_availability_t& diff, void*) {
  touch(diff.folder_id, diff.file_name);
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const model::diff::peer::cluster_remove_t&, void*) {
  touch_all();
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const model::diff::peer::peer_state_t&, void*) {
  touch_all();
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const modify::create_folder_t&, void*) {
  touch_all();
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const modify::update_peer_t&, void*) {
  touch_all();
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const modify::block_ack_t& diff, void*) {
  auto file = find_file(diff.folder_id, diff.device_id, diff.file_name);
  if (file && file->is_locally_complete())
    finalize(file);
  on_write_done();
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const modify::block_rej_t& diff, void*) {
  // The block is not on disk: the slot comes back, and the file is given up for this peer
  // rather than asked again and again for a write that keeps failing. A local copy that failed
  // (its source changed on disk, say) is fetched from the peer instead.
  auto file = find_file(diff.folder_id, diff.device_id, diff.file_name);
  if (diff.cloned && file && !file->is_unreachable() && locked_files_.count(file)) {
    log_->debug("{}, block {} of {} not copied locally, fetching it", identity, diff.block_index,
                file->get_full_name());
    refetch_.push_back({file, diff.block_index, diff.version});
  } else if (file && !file->is_unreachable())
    mark_unreachable(*file, fmt::format("writing block {} failed", diff.block_index));
  on_write_done();
  return utils::outcome::success();
}

} // namespace tallowmere::net
