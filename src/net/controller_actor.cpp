/*
 * Runs the synchronisation with one connected peer: judges its messages, serves its block requests
 * and reports local changes to it. Forwarded messages pass through on_forward and admit to an
 * on_message overload. Cluster configs and indexes become diffs that go to the coordinator one at
 * a time; when such a diff returns to on_model_update, the next held message is taken. Outgoing
 * frames raise tx_size_, on_transfer_pop lowers it, and this count limits the index updates. Units
 * for the session, hash checks and block writes hold the shutdown back until their answers have
 * come.
 */
#include "net/controller_actor.h"

#include "model/diff/aggregate.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/cluster_update.h"
#include "model/diff/peer/update_folder.h"
#include "model/folder.h"
#include "model/folder_info.h"
#include "proto/bep_support.h"
#include "utils/error_code.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tallowmere::net {

namespace {
constexpr const char* coordinator_name = "net::coordinator";
constexpr const char* fs_actor_name = "fs::actor";
constexpr const char* hasher_proxy_name = "net::hasher_proxy";

// Never 0 and never an object's address (the first page is never mapped), never used twice.
void* make_token() noexcept {
  static std::atomic<std::uintptr_t> next{1};
  return reinterpret_cast<void*>(next.fetch_add(1));
}
} // namespace

controller_actor_t::controller_actor_t(config_t& config)
    : trellis::actor_base_t(config), cluster_{config.cluster}, peer_{config.peer}, peer_addr_{config.peer_addr},
      request_timeout_{config.request_timeout}, outgoing_buffer_max_{config.outgoing_buffer_max},
      request_pool_{config.request_pool}, blocks_max_requested_{config.blocks_max_requested},
      log_{utils::get_logger("net.controller_actor")}, token_{make_token()} {}

controller_actor_t::~controller_actor_t() = default;

void controller_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  auto& id = plugin.identity();
  if (id == trellis::plugin::address_maker_plugin_t::class_identity()) {
    auto name = fmt::format("controller/{}", peer_->device_id().get_short());
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity(name, false);
  } else if (id == trellis::plugin::link_client_plugin_t::class_identity()) {
    // The session does not finish its shutdown before this controller lets go of it.
    link_ = &static_cast<trellis::plugin::link_client_plugin_t&>(plugin);
    link_->link(peer_addr_, false);
    // Decides whether the file actor may go at once. Returning false leaves the request to the
    // plugin's normal handling: it came from another server, one is already held, or no hash check
    // or block write is out. Otherwise the request is kept, this controller starts its own
    // shutdown, and release_unit answers when the last of that work is back.
    link_->unlink_reaction = [this](trellis::request_message_t<trellis::payload::unlink_request_t>& request) {
      auto* r = get_resources();
      if (request.payload.request_payload.server_address != fs_addr_ || fs_unlink_ ||
          r->get(validation_unit) + r->get(write_unit) == 0)
        return false;
      // A block write the file actor does not see would never be acknowledged.
      log_->debug("{}, the file actor is going: held until {} hash checks and {} block writes are back", identity,
                  r->get(validation_unit), r->get(write_unit));
      fs_unlink_.reset(&request);
      do_shutdown(make_error(trellis::make_error_code(trellis::shutdown_code_t::unlink_request)));
      return true;
    };
  } else if (id == trellis::plugin::registry_plugin_t::class_identity()) {
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.discover_name(fs_actor_name, fs_addr_, false).link(true);
    registry.discover_name(hasher_proxy_name, hasher_proxy_, false).link(true);
    registry.discover_name(coordinator_name, coordinator_, false).link(false);
  } else if (id == trellis::plugin::starter_plugin_t::class_identity()) {
    // The registry plugin has found and linked the coordinator by now.
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&controller_actor_t::on_forward);
    starter.subscribe_actor(&controller_actor_t::on_pull_ready);
    starter.subscribe_actor(&controller_actor_t::on_termination);
    starter.subscribe_actor(&controller_actor_t::on_block);
    starter.subscribe_actor(&controller_actor_t::on_transfer_pop);
    starter.subscribe_actor(&controller_actor_t::on_transfer_push);
    starter.subscribe_actor(&controller_actor_t::on_validation);
    starter.subscribe_actor(&controller_actor_t::on_block_response);
    // Updates are published at the coordinator's address, so these two subscriptions need it; the
    // ones above listen on the controller's own address.
    starter.subscribe_actor(&controller_actor_t::on_model_update, coordinator_);
    starter.subscribe_actor(&controller_actor_t::on_block_update, coordinator_);
  }
}

void controller_actor_t::on_start() noexcept {
  trellis::actor_base_t::on_start();
  log_->trace("{}, on_start", identity);
  // The session is told where to forward its messages, and our cluster config follows at once,
  // ahead of index data.
  send<payload::start_reading_t>(peer_addr_, address, true, true);
  send_cluster_config();
  touch_all();
  // Held until on_termination reports the session's end, so the shutdown cannot finish while the
  // session still knows this address.
  get_resources()->acquire(session_unit);
  log_->info("{} is online", identity);
}

void controller_actor_t::shutdown_start() noexcept {
  log_->trace("{}, shutdown_start", identity);
  // on_termination clears the address when the session ended first; then there is nobody left to
  // tell.
  if (peer_addr_)
    send<payload::termination_t>(peer_addr_, get_shutdown_reason());
  log_pending("shutdown_start");
  trellis::actor_base_t::shutdown_start();
}

bool controller_actor_t::linked(const trellis::address_ptr_t& server) const noexcept {
  // False for a null address and before the link plugin has been configured, so it can be asked at
  // any stage.
  return server && link_ && link_->servers.count(server.get());
}

// Gives back one unit and, if it is the last hash check or block write, answers the held unlink
// request of the file actor.
void controller_actor_t::release_unit(std::uint32_t unit) noexcept {
  auto* r = get_resources();
  // The count still includes the unit being released, so 1 means that nothing else is out: with
  // one check and one write pending the sum is 2, and the request waits for the second call.
  if (fs_unlink_ && r->get(validation_unit) + r->get(write_unit) == 1) {
    auto request = std::move(fs_unlink_);
    // Answered before the release below, because giving up the last unit can let the shutdown go
    // on to its end, where fs_unlink_ is dropped.
    link_->process_unlink_request(*request);
  }
  r->release(unit);
}

void controller_actor_t::log_pending(const char* when) noexcept {
  if (!log_->should_log(spdlog::level::debug))
    return;
  auto* r = get_resources();
  log_->debug("{}, {}: waiting for session {}, hash checks {}, block writes {} ({} queued), block requests {}",
              identity, when, r->get(session_unit), r->get(validation_unit), r->get(write_unit),
              block_write_queue_.size(), blocks_requested_);
}

void controller_actor_t::shutdown_finish() noexcept {
  log_->trace("{}, shutdown_finish, blocks_requested = {}", identity, blocks_requested_);
  model::diff::aggregate_t::diffs_t unlocks;
  for (auto& file : locked_files_) {
    // A file already marked as unlocking gets no second unlock diff; its mark is cleared below all
    // the same.
    if (!file->is_unlocking()) {
      log_->trace("{}, going to unlock {} ({}); is_unlocking {}", identity, file->get_full_name(),
                  fmt::ptr(file.get()), file->is_unlocking());
      unlocks.emplace_back(new model::diff::modify::lock_file_t(*file, false));
    }
    file->mark_unlocking(false);
  }
  // Also when nothing is locked: a file left marked would never be pulled again.
  for (auto& file : synchronizing_files_)
    file->unmark_synchronizing();
  log_->debug("{} unlocking {} model files and {} local files", identity, unlocks.size(),
              synchronizing_files_.size());
  // The coordinator may not have been found if the start failed early. The unlocks go out as one
  // aggregate, so the model gets them in a single message.
  if (!unlocks.empty() && coordinator_)
    send_diff(new model::diff::aggregate_t(std::move(unlocks)));
  locked_files_.clear();
  synchronizing_files_.clear();
  // Never sent: dropped without a report, so the model never takes them for written blocks.
  for (auto& diff : block_write_queue_) {
    diff->errors.fetch_add(1);
    diff->callback = {};
  }
  block_write_queue_.clear();
  fs_unlink_.reset();
  held_.clear();
  block_iterator_.reset();
  file_iterator_.reset();
  touched_.clear();
  waiting_.clear();
  waiting_set_.clear();
  revisit_.clear();
  file_.reset();
  // Comes last, since the diff above is still sent in this actor's name and the references to
  // files and folders should be gone before the actor is finished.
  trellis::actor_base_t::shutdown_finish();
}

// -- handlers ----------------------------------------------------------------

void controller_actor_t::on_termination(message::termination_t& message) noexcept {
  auto& reason = message.payload.ee;
  // The unit is there only after on_start, and a second termination message must not release it
  // twice.
  if (get_resources()->get(session_unit) > 0) {
    peer_addr_.reset();
    get_resources()->release(session_unit);
  }
  log_->trace("{}, on_termination reason: {}", identity, reason ? reason->message() : std::string("(none)"));
  do_shutdown(reason);
}

void controller_actor_t::on_forward(message::forwarded_message_t& message) noexcept {
  // Messages that arrive during the shutdown are dropped, as no answer could be completed.
  if (get_state() != trellis::state_t::operational)
    return;
  std::visit(
      [this](auto& held) {
        if (held)
          admit(held);
      },
      message.payload);
}

template <typename Message> void controller_actor_t::admit(std::unique_ptr<Message>& message) noexcept {
  // These three kinds change the model and depend on what came before them, so they are taken
  // strictly in turn. Requests, responses and progress messages skip the queue.
  constexpr bool judged = std::is_same_v<Message, proto::ClusterConfig> || std::is_same_v<Message, proto::Index> ||
                          std::is_same_v<Message, proto::IndexUpdate>;
  if constexpr (judged) {
    if (failed_)
      return;
    // A non-empty queue also holds the message back, even with no diff out, or it would overtake
    // older ones.
    if (peer_diff_in_flight_ || !held_.empty()) {
      // The queue is bounded: a peer that sends on while held_max messages wait loses the
      // connection instead of filling the memory.
      if (held_.size() >= held_max) {
        log_->error("{}, {} messages of {} wait for the model, refusing more", identity, held_.size(),
                    peer_->device_id().get_short());
        return fail(utils::make_error_code(utils::error_code_t::too_many_in_flight));
      }
      held_.emplace_back(std::move(message));
      return;
    }
  }
  on_message(*message);
}

// Takes held messages until one of them sends a diff of its own, which sets peer_diff_in_flight_
// again and ends the loop. With nothing left to judge, it asks the session to go on reading.
void controller_actor_t::on_peer_diff_back() noexcept {
  peer_diff_in_flight_ = nullptr;
  // Checked again before every message, because handling one may fail and start the shutdown.
  auto ready = [this] { return !failed_ && get_state() == trellis::state_t::operational; };
  while (!peer_diff_in_flight_ && !held_.empty() && ready()) {
    // Moved out and popped before it is handled: fail() clears held_, which would otherwise
    // destroy the message in use.
    auto next = std::move(held_.front());
    held_.pop_front();
    std::visit(
        [this](auto& held) {
          if (held)
            on_message(*held);
        },
        next);
  }
  // The session stopped after the message whose diff this was.
  if (!peer_diff_in_flight_ && held_.empty() && peer_addr_ && ready())
    send<payload::start_reading_t>(peer_addr_, address, true, true);
}

void controller_actor_t::on_transfer_push(message::transfer_push_t& message) noexcept {
  auto size = message.payload.size;
  // Counts frames this controller did not send itself; its own are added where they are sent.
  tx_size_ += size;
  log_->trace("{}, on_transfer_push, sz = {} (+{})", identity, tx_size_, size);
}

void controller_actor_t::on_transfer_pop(message::transfer_pop_t& message) noexcept {
  auto size = message.payload.size;
  // A frame the session queued before it knew this controller (its Hello) is counted by nobody:
  // its write must not wrap the count around and stop every further index update.
  tx_size_ = size < tx_size_ ? tx_size_ - size : 0;
  // Grows with each reported write and is never lowered; push_index_updates compares it with
  // index_update_written_at_.
  written_ += size;
  log_->trace("{}, on_transfer_pop, sz = {} (-{})", identity, tx_size_, size);
  // Bytes written make room in the buffer, so waiting updates may go now.
  push_index_updates();
}

void controller_actor_t::on_model_update(model_update_t& message) noexcept {
  log_->trace("{}, on_model_update", identity);
  auto& diff = message.payload.diff;
  if (!diff)
    return;
  // The diff has been through the coordinator by now, so the visit sees its outcome, including for
  // diffs of other senders.
  if (auto r = diff->visit(*this, message.payload.custom); !r)
    return fail(r.error());
  // Applied or refused by the coordinator, it is back either way: a refusal does not hold up
  // the peer's next message.
  if (message.payload.custom == this && diff.get() == peer_diff_in_flight_)
    on_peer_diff_back();
  // Any change of the model may offer something new to pull or to report, so both are tried after
  // each update.
  pull_signal();
  push_index_updates();
}

void controller_actor_t::on_block_update(block_update_t& message) noexcept {
  // The token belongs to this one controller. Its address could be reused by a later controller,
  // which would then take over answers meant for this one.
  if (message.payload.custom != token_)
    return;
  log_->trace("{}, on_block_update", identity);
  auto& diff = message.payload.diff;
  if (!diff)
    return;
  if (auto r = diff->visit(*this, message.payload.custom); !r)
    fail(r.error());
}

// -- the peer's messages -----------------------------------------------------

void controller_actor_t::on_message(proto::ClusterConfig& message) noexcept {
  log_->debug("{}, on_message (ClusterConfig)", identity);
  auto diff = cluster_->process(std::move(message), *peer_);
  if (!diff) {
    log_->error("{}, error processing message from {} : {}", identity, peer_->device_id().get_short(),
                diff.error().message());
    return fail(diff.error());
  }
  send_peer_diff(std::move(diff.value()));
}

void controller_actor_t::on_message(proto::Index& message) noexcept {
  log_->debug("{}, on_message (Index)", identity);
  process_index(message, "Index");
}

void controller_actor_t::on_message(proto::IndexUpdate& message) noexcept {
  log_->trace("{}, on_message (IndexUpdate)", identity);
  process_index(message, "IndexUpdate");
}

template <typename Message> void controller_actor_t::process_index(Message& message, const char* kind) noexcept {
  auto files = message.files_size();
  // Copied, as is the file count, because the message is moved away before the log line needs
  // them.
  auto folder_id = message.folder();
  // The records move into the diff: a large index is not copied.
  auto diff = cluster_->process(std::move(message), *peer_);
  if (!diff) {
    log_->error("{}, error processing message from {} : {}", identity, peer_->device_id().get_short(),
                diff.error().message());
    return fail(diff.error());
  }
  // May be null, in which case the log shows the folder's id instead of its label.
  auto folder = cluster_->get_folders().by_id(folder_id);
  log_->debug("{}, on_message ({}), folder = {}, files = {}", identity, kind,
              folder ? folder->get_label() : folder_id, files);
  send_peer_diff(std::move(diff.value()));
}

void controller_actor_t::on_message(proto::Request& message) noexcept {
  // Limits how many blocks are read for the peer at once. With blocks_max_requested_ at 16 the
  // bound is 48: a request is refused once 49 are being served.
  if (served_requests_ > 3 * blocks_max_requested_) {
    log_->warn("{}, peer requesting too many blocks ({}), rejecting current request", identity, served_requests_);
    return reply(message, proto::GENERIC);
  }
  auto folder = cluster_->get_folders().by_id(message.folder());
  // A folder not shared with this peer gets the same answer as a missing one.
  if (!folder || !folder->is_shared_with(*peer_))
    return reply(message, proto::NO_SUCH_FILE);
  auto file = local_file(message.folder(), message.name());
  if (!file)
    return reply(message, proto::NO_SUCH_FILE);
  if (!file->is_file()) {
    log_->warn("{}, attempt to request non-regular file: {}", identity, file->get_name());
    return reply(message, proto::GENERIC);
  }
  // The peer's offset and size say how much is read and allocated: only within the file and
  // one block of it.
  auto offset = message.offset();
  auto size = message.size();
  // The size is subtracted from the file's length rather than added to the offset, which might
  // overflow. For a file of 300 bytes and a request of 100, the highest offset is 200. The size is
  // checked first, so the subtraction works on a small, non-negative number.
  if (offset < 0 || size < 0 || size > file->get_block_size() || offset > file->get_size() - size) {
    log_->warn("{}, refusing request of {} bytes at {} of {} ({} bytes)", identity, size, offset,
               file->get_full_name(), file->get_size());
    return reply(message, proto::GENERIC);
  }
  // Counted until on_block_response, which takes one off for successes and failures alike.
  ++served_requests_;
  send<fs::payload::block_request_t>(fs_addr_, std::make_unique<proto::Request>(std::move(message)), address);
}

void controller_actor_t::on_block_response(fs::message::block_response_t& message) noexcept {
  auto& p = message.payload;
  // Lowered before the early returns below, or failed reads would use up the peer's allowance for
  // good.
  if (served_requests_ > 0)
    --served_requests_;
  if (!p.remote_request)
    return;
  auto id = p.remote_request->id();
  if (p.ec) {
    log_->debug("{}, cannot serve '{}': {}", identity, p.remote_request->name(), p.ec.message());
    return reply(*p.remote_request, proto::GENERIC);
  }
  if (p.data.empty()) {
    proto::Response response;
    response.set_id(id);
    return send_frame(response);
  }
  // The session can end while the file actor reads; the block is then dropped.
  if (!peer_addr_)
    return;
  // The block follows its frame's head as it is: never copied into the frame.
  payload::frame_data_t head;
  proto::write_response_head(head, id, p.data.size());
  // Head and block are counted together, since the session gets them as one transfer.
  tx_size_ += static_cast<std::uint32_t>(head.size() + p.data.size());
  send<payload::transfer_data_t>(peer_addr_, std::move(head), true, std::move(p.data));
}

void controller_actor_t::reply(const proto::Request& request, proto::ErrorCode code) noexcept {
  proto::Response response;
  response.set_id(request.id());
  response.set_code(code);
  send_frame(response);
}

void controller_actor_t::on_message(proto::DownloadProgress&) noexcept {
  // Nothing here uses the peer's temporary files.
  log_->trace("{}, on_message (DownloadProgress)", identity);
}

// -- cluster visitor ---------------------------------------------------------

utils::outcome::result<void> controller_actor_t::operator()(const model::diff::peer::cluster_update_t&,
                                                            void* custom) {
  // Done for diffs from other senders as well, as their new files may matter here; the indexes
  // below follow only this peer's own cluster config.
  touch_all();
  if (custom != this)
    return utils::outcome::success();
  // Its files are pulled once the rest of its index has come.
  for (auto& folder : cluster_->get_folders())
    if (auto info = folder->get_folder_infos().by_device(*peer_); info && !info->is_actual())
      log_->debug("{}, index of {} from the peer incomplete: up to {} held, up to {} announced", identity,
                  folder->get_label(), info->get_max_sequence(), info->get_expected_sequence());
  send_new_indices();
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const model::diff::modify::share_folder_t& diff, void*) {
  touch_all();
  // Sharing with another device changes nothing in what this peer has to be told, so the new
  // config goes out only if the ids match.
  if (diff.peer_id.size() == model::digest_size && diff.peer_id == peer_->get_sha256())
    send_cluster_config();
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const model::diff::modify::local_update_t& diff, void*) {
  touch(diff.folder_id, diff.file.name());
  // The file is looked up in the model after the change; it may be absent there, and then there is
  // nothing to stream.
  if (auto file = local_file(diff.folder_id, diff.file.name()))
    updates_streamer_.on_update(file);
  push_index_updates();
  return utils::outcome::success();
}

utils::outcome::result<void> controller_actor_t::operator()(const model::diff::modify::finish_file_ack_t& diff,
                                                            void*) {
  touch(diff.folder_id, diff.file_name);
  // A finished download is now a local file, which the peer should hear of. The push is left to
  // on_model_update, which does it after the visit.
  if (auto file = local_file(diff.folder_id, diff.file_name))
    updates_streamer_.on_update(file);
  return utils::outcome::success();
}

// -- sending -----------------------------------------------------------------

template <typename Message> void controller_actor_t::send_frame(const Message& message) noexcept {
  if (!peer_addr_)
    return;
  payload::frame_data_t frame;
  proto::write_frame(frame, message);
  // Counted when handed over, not when written, so that a burst of frames is seen at once by the
  // limit in push_index_updates.
  tx_size_ += static_cast<std::uint32_t>(frame.size());
  send<payload::transfer_data_t>(peer_addr_, std::move(frame), std::is_same_v<Message, proto::Response>);
}

void controller_actor_t::send_diff(model::diff::cluster_diff_ptr_t diff) noexcept {
  send<model::payload::model_update_t>(coordinator_, std::move(diff), this);
}

void controller_actor_t::send_peer_diff(model::diff::cluster_diff_ptr_t diff) noexcept {
  // Read before the pointer is moved into the message. It serves only for comparing addresses in
  // on_model_update and is not dereferenced.
  peer_diff_in_flight_ = diff.get();
  send_diff(std::move(diff));
}

void controller_actor_t::send_cluster_config() noexcept {
  log_->trace("{}, sending cluster config", identity);
  send_frame(cluster_->generate(*peer_));
}

void controller_actor_t::send_new_indices() noexcept {
  for (auto& folder : cluster_->get_folders()) {
    auto info = folder->is_shared_with(*peer_);
    if (!info)
      continue;
    if (auto index = info->make_initial_index()) {
      log_->debug("{}, sending new index", identity);
      send_frame(*index);
    }
  }
  // Made anew after the initial indexes are out, so that streaming starts from the state in which
  // the shares now are.
  updates_streamer_ = model::updates_streamer_t(*cluster_, peer_);
}

// Sends waiting local changes, as far as the outgoing buffer has room, in one IndexUpdate per
// folder.
void controller_actor_t::push_index_updates() noexcept {
  if (!peer_addr_)
    return;
  // Our previous IndexUpdate is still queued in the session: what changes meanwhile goes out
  // with the next one, so a stream of finished files costs the peer few messages (and commits),
  // not one each.
  if (written_ < index_update_written_at_)
    return;
  struct entry_t {
    model::folder_info_t* info;
    proto::IndexUpdate update;
  };
  std::vector<entry_t> batch;
  std::size_t estimate = 0;
  // Written so that a count above the limit gives 0 instead of wrapping around.
  auto room = [this]() -> std::size_t { return tx_size_ < outgoing_buffer_max_ ? outgoing_buffer_max_ - tx_size_ : 0; };
  // The sizes are estimates and are tested before a file is added, so the last one may go over.
  // With 600 bytes of room and files of 250, the sums 0, 250 and 500 let three files in, and 750
  // stops the loop.
  while (updates_streamer_ && room() > estimate) {
    auto file = updates_streamer_.next();
    estimate += file->expected_meta_size();
    auto* info = file->get_folder_info();
    // A linear search is enough, as the batch has one entry per folder with changes.
    auto it = std::find_if(batch.begin(), batch.end(), [info](const entry_t& e) { return e.info == info; });
    if (it == batch.end()) {
      it = batch.insert(batch.end(), entry_t{info, {}});
      it->update.set_folder(info->get_folder()->get_id());
    }
    *it->update.add_files() = file->as_proto(true);
    log_->trace("{}, pushing index update for: {}, seq = {}", identity, file->get_full_name(), file->get_sequence());
  }
  for (auto& entry : batch)
    if (entry.update.files_size() > 0)
      send_frame(entry.update);
  // The session writes in order: the last of these is out once everything queued now is.
  if (!batch.empty())
    index_update_written_at_ = written_ + tx_size_;
}

// -- helpers -----------------------------------------------------------------

model::file_info_ptr_t controller_actor_t::local_file(std::string_view folder_id, std::string_view name) const noexcept {
  auto folder = cluster_->get_folders().by_id(folder_id);
  if (!folder)
    return {};
  auto info = folder->get_folder_infos().by_device(*cluster_->get_device());
  return info ? info->get_file_infos().by_name(name) : model::file_info_ptr_t{};
}

// The same lookup for a given device; null likewise covers a missing folder, device or file.
model::file_info_ptr_t controller_actor_t::find_file(std::string_view folder_id, std::string_view device_id,
                                                     std::string_view name) const noexcept {
  auto folder = cluster_->get_folders().by_id(folder_id);
  auto info = folder ? folder->get_folder_infos().by_device_id(device_id) : model::folder_info_ptr_t{};
  return info ? info->get_file_infos().by_name(name) : model::file_info_ptr_t{};
}

void controller_actor_t::fail(const std::error_code& ec) noexcept {
  // The shutdown comes later: nothing more of the peer is judged meanwhile.
  failed_ = true;
  held_.clear();
  do_shutdown(make_error(ec));
}

} // namespace tallowmere::net
