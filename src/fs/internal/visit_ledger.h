#pragma once

// What the fs supervisor hands on to the file actors it spawns: the updates a file actor must
// act on that no file actor has seen yet.
//
// - Every block transaction the supervisor applies counts one error, which a file actor takes
//   back as it visits the transaction. One that no file actor visits (none running, or one
//   stopping while the update was on its way) keeps the error: it is never acknowledged as
//   written.
// - Every model update holding a clone-file or finish-file diff is kept until a file actor
//   visits it. The next file actor visits the ones it missed before anything else; a finish is
//   then skipped when the local file is no longer the one whose blocks were written.
//
// A file actor sees updates in the order the supervisor applied them: the supervisor's handlers
// at the coordinator's address come first, and every update reaches the fs thread through one
// queue, the supervisor's call just before the file actor's. So when a file actor visits an
// update, each update kept before it has passed that actor by.
//
// fs thread only.

#include "model/messages.h"

#include "trellis/message.h"

#include <deque>
#include <string>
#include <vector>

namespace tallowmere::model::diff::modify {
struct block_transaction_t;
struct finish_file_t;
} // namespace tallowmere::model::diff::modify

namespace tallowmere::fs::internal {

/// A kept model update, with the local file each finish-file diff in it named when applied.
struct kept_update_t {
  struct finish_t {
    const model::diff::modify::finish_file_t* diff;
    model::file_info_ptr_t local;
    std::string source_device;
    model::version_t source_version;
  };

  trellis::message_ptr_of_t<model::payload::model_update_t> message;
  std::vector<finish_t> finishes;

  /// Whether the local file `diff` names is no longer the one it named when applied.
  [[nodiscard]] bool changed(const model::diff::modify::finish_file_t& diff,
                             const model::file_info_ptr_t& local) const noexcept;
};

class visit_ledger_t {
public:
  using model_update_t = trellis::message_t<model::payload::model_update_t>;

  // -- the fs supervisor, applying updates to the replica ----------------
  /// Counts the error a visit takes back; any block diff that is not a transaction is left alone.
  void enter(const model::diff::block_diff_t& diff) noexcept;
  /// Keeps the update when it holds a clone-file or finish-file diff; `replica` has it applied.
  void enter(model_update_t& message, const model::cluster_t& replica);
  /// No file actor will run again: nothing is kept from now on.
  void close() noexcept;

  // -- a file actor ------------------------------------------------------
  void visited(const model::diff::modify::block_transaction_t& diff) noexcept;
  /// Before it visits `current` (null as it starts): the kept updates it has not seen, oldest
  /// first. The entry of `current` itself is let go.
  [[nodiscard]] std::deque<kept_update_t> missed(const trellis::message_base_t* current);

  [[nodiscard]] std::size_t kept() const noexcept { return entries_.size(); }

private:
  std::deque<kept_update_t> entries_;
  bool closed_ = false;
};

} // namespace tallowmere::fs::internal
