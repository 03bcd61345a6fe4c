/*
 * Tracks which applied updates still await a file actor. A block transaction carries its own
 * count, raised on entry and lowered on visit, so it needs no entry here. A cluster update is run
 * through a visitor that decides whether to queue it and records the local file behind each finish
 * diff. The queue stays in order of entry, which is what lets a later call split it at the update
 * being visited.
 */
#include "fs/internal/visit_ledger.h"

#include "model/cluster.h"
#include "model/device.h"
#include "model/diff/block_diff.h"
#include "model/diff/cluster_visitor.h"
#include "model/diff/modify/block_diffs.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/file_info.h"
#include "model/folder.h"
#include "model/folder_info.h"

#include <algorithm>

namespace tallowmere::fs::internal {

namespace modify = model::diff::modify;

namespace {

// Finds what a file actor acts on in one update, aggregates included.
struct inspector_t final : model::diff::cluster_visitor_t {
  explicit inspector_t(const model::cluster_t& replica_) : replica{replica_} {}

  utils::outcome::result<void> operator()(const modify::clone_file_t&, void*) override {
    wanted = true;
    return utils::outcome::success();
  }
  utils::outcome::result<void> operator()(const modify::finish_file_t& diff, void*) override {
    wanted = true;
    kept_update_t::finish_t finish{&diff, {}, {}, {}};
    auto folder = replica.get_folders().by_id(diff.folder_id);
    auto info = folder ? folder->get_folder_infos().by_device_id(replica.get_device()->get_sha256())
                       : model::folder_info_ptr_t{};
    // Stays null when the folder, this device's folder info or the file is absent.
    finish.local = info ? info->get_file_infos().by_name(diff.file_name) : model::file_info_ptr_t{};
    if (finish.local) {
      // Copied by value, so a source altered later on the same file object still shows up in the
      // comparison.
      finish.source_device = finish.local->get_source_device();
      finish.source_version = finish.local->get_source_version();
    }
    finishes.push_back(std::move(finish));
    return utils::outcome::success();
  }

  const model::cluster_t& replica;
  bool wanted = false;
  std::vector<kept_update_t::finish_t> finishes;
};

} // namespace

bool kept_update_t::changed(const modify::finish_file_t& diff,
                                      const model::file_info_ptr_t& local) const noexcept {
  // Matched by the diff's address, so only the very object recorded on entry is found; an unknown
  // diff counts as unchanged.
  auto it = std::find_if(finishes.begin(), finishes.end(), [&](const finish_t& f) { return f.diff == &diff; });
  if (it == finishes.end())
    return false;
  if (it->local != local)
    return true;
  return local && (local->get_source_device() != it->source_device || !(local->get_source_version() == it->source_version));
}

void visit_ledger_t::enter(const model::diff::block_diff_t& diff) noexcept {
  if (auto* transaction = dynamic_cast<const modify::block_transaction_t*>(&diff))
    transaction->errors.fetch_add(1);
}

void visit_ledger_t::enter(model_update_t& message, const model::cluster_t& replica) {
  if (closed_)
    return;
  inspector_t inspector{replica};
  if (!message.payload.diff->visit(inspector, nullptr) || !inspector.wanted)
    return;
  // The message is kept, not the diff: the message's count is the atomic one.
  entries_.push_back(kept_update_t{trellis::message_ptr_of_t<model::payload::model_update_t>(&message), std::move(inspector.finishes)});
}

// Block transactions are still counted after this, so their errors then stay.
void visit_ledger_t::close() noexcept {
  closed_ = true;
  entries_.clear();
}

void visit_ledger_t::visited(const modify::block_transaction_t& diff) noexcept { diff.errors.fetch_sub(1); }

// With A, B, C kept and B current, A is returned and C stays. When current is null or was not
// kept, the search reaches the end and everything is returned.
std::deque<kept_update_t> visit_ledger_t::missed(const trellis::message_base_t* current) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const kept_update_t& e) { return e.message.get() == current; });
  std::deque<kept_update_t> out(std::make_move_iterator(entries_.begin()), std::make_move_iterator(it));
  if (it != entries_.end())
    ++it; // the one being visited now
  entries_.erase(entries_.begin(), it);
  return out;
}

} // namespace tallowmere::fs::internal
