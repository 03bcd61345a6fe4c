#pragma once

/// The stored cluster, rebuilt from the records of one read transaction.
///
/// The records are views into the transaction's pages: the transaction stays open (held by
/// the last child) until the diff is destroyed, on whichever thread drops it last. Both
/// replicas apply the same diff without changing it.

#include "chunks.h"
#include "model/diff/aggregate.h"
#include "db/transaction.h"
#include "db/utils.h"

#include <array>
#include <iterator>

namespace tallowmere::model::diff::load {

/// One stored family of records, in key order. The long families (blocks, files) are decoded
/// on `spread.workers` threads besides the applying one; the model is changed on that one only.
struct records_diff_t : cluster_diff_t {
  explicit records_diff_t(db::records_t records, spread_t spread = {}) noexcept;
  db::records_t records;
  spread_t spread;
};

#define TALLOWMERE_RECORDS_DIFF(NAME)                                                                           \
  struct NAME final : records_diff_t {                                                                           \
    using records_diff_t::records_diff_t;                                                                        \
    outcome::result<void> apply_impl(cluster_t& cluster) const override;                                        \
  }

TALLOWMERE_RECORDS_DIFF(devices_t);
TALLOWMERE_RECORDS_DIFF(blocks_t);
TALLOWMERE_RECORDS_DIFF(ignored_devices_t);
TALLOWMERE_RECORDS_DIFF(ignored_folders_t);
TALLOWMERE_RECORDS_DIFF(folders_t);
TALLOWMERE_RECORDS_DIFF(folder_infos_t);
TALLOWMERE_RECORDS_DIFF(file_infos_t);
TALLOWMERE_RECORDS_DIFF(unknown_folders_t);

#undef TALLOWMERE_RECORDS_DIFF

/// Holds the read transaction; ends it when destroyed.
struct close_transaction_t final : cluster_diff_t {
  explicit close_transaction_t(db::transaction_t txn) noexcept;
  ~close_transaction_t() override;
  outcome::result<void> apply_impl(cluster_t& cluster) const override;

  db::transaction_t txn;
};

struct load_cluster_t final : aggregate_t {
  using aggregate_t::aggregate_t;
  /// The visitor's operation for the loaded cluster, once; the children are not visited.
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;
};

/// The stored families in their loading order, each one prefix scan.
inline constexpr db::key_prefix_t load_order[] = {
    db::key_prefix_t::device,      db::key_prefix_t::block_info,     db::key_prefix_t::ignored_device,
    db::key_prefix_t::ignored_folder, db::key_prefix_t::folder,      db::key_prefix_t::folder_info,
    db::key_prefix_t::file_info,   db::key_prefix_t::unknown_folder,
};

/// The records of each family of `load_order`, at the same index.
using families_t = std::array<db::records_t, std::size(load_order)>;

/// Reads every family in `txn` and builds the load diff, moving the transaction into it.
outcome::result<cluster_diff_ptr_t> make_load_cluster(db::transaction_t txn, spread_t spread = {});

/// The load diff of families already read; it holds `txn` (which may hold none) while the
/// records' bytes are in use.
cluster_diff_ptr_t make_load_cluster(families_t families, db::transaction_t txn = {}, spread_t spread = {});

} // namespace tallowmere::model::diff::load
