#pragma once

/// Several cluster diffs applied and visited as one, in vector order.

#include "base_diff.h"

#include <vector>

namespace tallowmere::model::diff {

struct aggregate_t : cluster_diff_t {
  using diffs_t = std::vector<cluster_diff_ptr_t>;

  explicit aggregate_t(diffs_t diffs) noexcept;

  /// Stops at the first failing child; the children before it keep their changes.
  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  diffs_t diffs;
};

} // namespace tallowmere::model::diff
