// The cluster's entry points for a peer's messages live with the diffs they make: the model
// library stays free of the diff library.

#include "model/cluster.h"
#include "model/diff/peer/cluster_update.h"
#include "model/diff/peer/update_folder.h"

namespace tallowmere::model {

cluster_t::diff_result_t cluster_t::process(const proto::ClusterConfig& message, const device_t& peer) const {
  return diff::peer::cluster_update_t::create(*this, peer, message);
}

cluster_t::diff_result_t cluster_t::process(const proto::Index& message, const device_t& peer) const {
  return diff::peer::update_folder_t::create(*this, peer, message);
}

cluster_t::diff_result_t cluster_t::process(const proto::IndexUpdate& message, const device_t& peer) const {
  return diff::peer::update_folder_t::create(*this, peer, message);
}

} // namespace tallowmere::model
