/*
 * Implements the shared behaviour of diffs: applying with failure tracking, grouping, and default
 * visiting. apply runs a diff's own apply_impl and taints the cluster on an error, while visit is
 * a separate pass that applies nothing itself. An aggregate forwards both to its children in order
 * and stops at the first error. The base visits and the default visitor operations return success,
 * so a diff or visitor overrides only what concerns it.
 */
#include "aggregate.h"
#include "block_diff.h"
#include "block_visitor.h"
#include "cluster_visitor.h"
#include "contact_visitor.h"

#include "model/cluster.h"

#include <utility>

namespace tallowmere::model::diff {

utils::logger_t get_model_logger() { return utils::get_logger("model"); }

base_diff_t::base_diff_t() : log{get_model_logger()} {}

base_diff_t::~base_diff_t() = default;

outcome::result<void> base_diff_t::apply(cluster_t& cluster) const {
  // Callers go through apply, not apply_impl; calling the latter directly would return the error
  // but leave the cluster unmarked.
  auto r = apply_impl(cluster);
  if (!r)
    cluster.mark_tainted();
  return r;
}

// A cluster diff that does not override this stays unseen by visitors, yet counts as visited
// successfully.
outcome::result<void> cluster_diff_t::visit(visitor_t&, void*) const { return outcome::success(); }

block_diff_t::block_diff_t(std::string file_name_, std::string folder_id_, std::string device_id_,
                           std::uint32_t block_index_)
    : file_name{std::move(file_name_)}, folder_id{std::move(folder_id_)}, device_id{std::move(device_id_)},
      block_index{block_index_} {}

// The file must already belong to a folder info with a folder and a device, since the chain is
// followed without null checks. The diff keeps names and a digest instead of pointers into the
// file's replica.
block_diff_t::block_diff_t(const file_info_t& file, std::uint32_t block_index_)
    : file_name{file.get_name()}, folder_id{file.get_folder_info()->get_folder()->get_id()},
      device_id{file.get_folder_info()->get_device()->get_sha256()}, block_index{block_index_},
      version{file.get_version()} {}

// The base is constructed anew, so the copy starts with its own reference count of zero and
// fetches the logger itself. The fields are listed by hand: a new one must be added here too, or
// copies will hold its default.
block_diff_t::block_diff_t(const block_diff_t& other)
    : generic_diff_t<tag::block>(), file_name{other.file_name}, folder_id{other.folder_id}, device_id{other.device_id},
      block_index{other.block_index}, version{other.version} {}

outcome::result<void> block_diff_t::visit(visitor_t&, void*) const { return outcome::success(); }

aggregate_t::aggregate_t(diffs_t diffs_) noexcept : diffs{std::move(diffs_)} {}

outcome::result<void> aggregate_t::apply_impl(cluster_t& cluster) const {
  for (auto& diff : diffs) {
    // Calls apply, so a failing child taints the cluster itself; the aggregate's own apply then
    // sets the same flag again, which changes nothing. With children A, B and C where B fails, A
    // stays applied and C is not run.
    BOOST_OUTCOME_TRY(diff->apply(cluster));
  }
  return outcome::success();
}

outcome::result<void> aggregate_t::visit(visitor_t& visitor, void* custom) const {
  for (auto& diff : diffs) {
    // An error from the visitor also ends the walk, so later children are not shown to it. The
    // custom pointer is passed to each visited child unchanged.
    BOOST_OUTCOME_TRY(diff->visit(visitor, custom));
  }
  return outcome::success();
}

// Default visitor operations: nothing to do, success.
#define TALLOWMERE_DEFAULT_VISIT(TAG, CLASS)                                                                     \
  outcome::result<void> generic_visitor_t<tag::TAG>::operator()(const CLASS&, void*) { return outcome::success(); }

generic_visitor_t<tag::cluster>::~generic_visitor_t() = default;
// Each line defines one overload, chosen by the diff's type. The visitor class must already
// declare that overload, or the definition does not compile.
TALLOWMERE_DEFAULT_VISIT(cluster, load::load_cluster_t)
TALLOWMERE_DEFAULT_VISIT(cluster, peer::cluster_remove_t)
TALLOWMERE_DEFAULT_VISIT(cluster, peer::cluster_update_t)
TALLOWMERE_DEFAULT_VISIT(cluster, peer::peer_state_t)
TALLOWMERE_DEFAULT_VISIT(cluster, peer::update_folder_t)
TALLOWMERE_DEFAULT_VISIT(cluster, modify::clone_file_t)
TALLOWMERE_DEFAULT_VISIT(cluster, modify::create_folder_t)
TALLOWMERE_DEFAULT_VISIT(cluster, modify::file_availability_t)
TALLOWMERE_DEFAULT_VISIT(cluster, modify::finish_file_t)
TALLOWMERE_DEFAULT_VISIT(cluster, modify::finish_file_ack_t)
TALLOWMERE_DEFAULT_VISIT(cluster, modify::lock_file_t)
TALLOWMERE_DEFAULT_VISIT(cluster, modify::mark_reachable_t)
TALLOWMERE_DEFAULT_VISIT(cluster, modify::local_update_t)
TALLOWMERE_DEFAULT_VISIT(cluster, modify::refuse_file_t)
TALLOWMERE_DEFAULT_VISIT(cluster, modify::share_folder_t)
TALLOWMERE_DEFAULT_VISIT(cluster, modify::update_peer_t)

generic_visitor_t<tag::block>::~generic_visitor_t() = default;
TALLOWMERE_DEFAULT_VISIT(block, modify::append_block_t)
TALLOWMERE_DEFAULT_VISIT(block, modify::block_ack_t)
TALLOWMERE_DEFAULT_VISIT(block, modify::block_rej_t)
TALLOWMERE_DEFAULT_VISIT(block, modify::blocks_availability_t)
TALLOWMERE_DEFAULT_VISIT(block, modify::clone_block_t)

generic_visitor_t<tag::contact>::~generic_visitor_t() = default;
TALLOWMERE_DEFAULT_VISIT(contact, modify::update_contact_t)
TALLOWMERE_DEFAULT_VISIT(contact, modify::connect_request_t)
TALLOWMERE_DEFAULT_VISIT(contact, modify::relay_connect_request_t)

#undef TALLOWMERE_DEFAULT_VISIT

} // namespace tallowmere::model::diff
