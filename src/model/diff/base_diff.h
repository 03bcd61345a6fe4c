#pragma once

/// Diffs: the only way a cluster changes. A diff applies itself to a cluster (tainting it when
/// that fails) and shows itself to a visitor of its kind.
///
/// Counts are plain integers: a diff reaches two threads only inside one message, whose own
/// count is atomic. Handlers use a received diff while they run and keep no pointer to it.

#include "model/fwd.h"
#include "utils/log.h"
#include "utils/outcome.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

namespace tallowmere::model::diff {

namespace outcome = utils::outcome;

namespace tag {
struct cluster {};
struct block {};
struct contact {};
} // namespace tag

template <typename Tag> struct generic_visitor_t;

/// The "model" logger, through which the diffs and their factories log.
utils::logger_t get_model_logger();

struct base_diff_t : boost::intrusive_ref_counter<base_diff_t, boost::thread_unsafe_counter> {
  base_diff_t();
  virtual ~base_diff_t();

  /// The change itself; partial work is not undone on failure.
  virtual outcome::result<void> apply_impl(cluster_t& cluster) const = 0;

  /// Applies; a failure marks the cluster tainted and is returned unchanged.
  outcome::result<void> apply(cluster_t& cluster) const;

  utils::logger_t log;
};

template <typename Tag> struct generic_diff_t : base_diff_t {
  using visitor_t = generic_visitor_t<Tag>;
  virtual outcome::result<void> visit(visitor_t& visitor, void* custom) const = 0;
};

/// Folders, files, devices, peers, the loaded cluster.
struct cluster_diff_t : generic_diff_t<tag::cluster> {
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;
};

using cluster_diff_ptr_t = boost::intrusive_ptr<cluster_diff_t>;

} // namespace tallowmere::model::diff
