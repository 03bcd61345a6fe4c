/*
 * Specialises the visitor template for cluster diffs, so code can act on a diff by its concrete
 * class. A diff's `visit` passes `*this`, as `load_cluster_t::visit` does; that static type
 * selects the overload, and the virtual call then reaches the derived visitor. `custom` goes along
 * for the visitor's own use, and the result returns to whoever called `visit`.
 */
#pragma once

/// The cluster visitor: one operation per cluster diff class; each default does nothing.

#include "base_diff.h"

namespace tallowmere::model::diff {

namespace load {
// Names alone are enough here: the operations take references, so only a visitor that reads a
// diff's members needs its definition.
struct load_cluster_t;
}
namespace peer {
struct cluster_remove_t;
struct cluster_update_t;
struct peer_state_t;
struct update_folder_t;
} // namespace peer
namespace modify {
struct clone_file_t;
struct create_folder_t;
struct file_availability_t;
struct finish_file_t;
struct finish_file_ack_t;
struct lock_file_t;
struct mark_reachable_t;
struct local_update_t;
struct refuse_file_t;
struct share_folder_t;
struct update_peer_t;
} // namespace modify

// A derived class that declares one `operator()` hides the others from calls made on its own type;
// calls through `cluster_visitor_t&` still find each overload.
template <> struct generic_visitor_t<tag::cluster> {
  virtual ~generic_visitor_t();

  virtual outcome::result<void> operator()(const load::load_cluster_t&, void* custom);
  virtual outcome::result<void> operator()(const peer::cluster_remove_t&, void* custom);
  virtual outcome::result<void> operator()(const peer::cluster_update_t&, void* custom);
  virtual outcome::result<void> operator()(const peer::peer_state_t&, void* custom);
  virtual outcome::result<void> operator()(const peer::update_folder_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::clone_file_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::create_folder_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::file_availability_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::finish_file_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::finish_file_ack_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::lock_file_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::mark_reachable_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::local_update_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::refuse_file_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::share_folder_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::update_peer_t&, void* custom);
};

using cluster_visitor_t = generic_visitor_t<tag::cluster>;

} // namespace tallowmere::model::diff
