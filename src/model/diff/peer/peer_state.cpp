/*
 * Carries out two diffs about a peer. Applying a state change finds the device again by its digest
 * in the cluster given and updates only its state. Applying a removal changes nothing in the
 * cluster. Both hand themselves to a visitor, which can read the address, names and key sets that
 * apply leaves unused.
 */
#include "peer_state.h"
#include "cluster_remove.h"

#include "model/cluster.h"
#include "model/diff/cluster_visitor.h"

#include <utility>

namespace tallowmere::model::diff::peer {

peer_state_t::peer_state_t(const cluster_t& cluster, std::string_view peer_id_,
                           const trellis::address_ptr_t& peer_addr_, device_state_t state_, std::string cert_name_,
                           endpoint_t endpoint_, std::string client_name_)
    : peer_id{peer_id_}, peer_addr{peer_addr_}, cert_name{std::move(cert_name_)}, endpoint{std::move(endpoint_)},
      client_name{std::move(client_name_)}, state{state_},
      known{static_cast<bool>(cluster.get_devices().by_sha256(peer_id_))} {}

outcome::result<void> peer_state_t::apply_impl(cluster_t& cluster) const {
  // The answer from construction stands: a device added to the cluster between making and applying
  // the diff keeps its state.
  if (!known)
    return outcome::success();
  // The device list does not shrink, but a device gone by now is left alone all the same.
  if (auto device = cluster.get_devices().by_sha256(peer_id))
    device->update_state(state);
  return outcome::success();
}

outcome::result<void> peer_state_t::visit(visitor_t& visitor, void* custom) const { return visitor(*this, custom); }

cluster_remove_t::cluster_remove_t(std::string peer_id_, keys_t removed_folder_infos_, keys_t removed_files_,
                                   keys_t removed_blocks_, keys_t removed_unknown_folders_) noexcept
    : peer_id{std::move(peer_id_)}, removed_folder_infos{std::move(removed_folder_infos_)},
      removed_files{std::move(removed_files_)}, removed_blocks{std::move(removed_blocks_)},
      removed_unknown_folders{std::move(removed_unknown_folders_)} {}

// The key sets take effect only through visitors, so success here says nothing about whether any
// record was removed.
outcome::result<void> cluster_remove_t::apply_impl(cluster_t&) const { return outcome::success(); }

outcome::result<void> cluster_remove_t::visit(visitor_t& visitor, void* custom) const {
  return visitor(*this, custom);
}

} // namespace tallowmere::model::diff::peer
