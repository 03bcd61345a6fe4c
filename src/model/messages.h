#pragma once

/// Messages that carry diffs to the network coordinator's address, the request for a replica
/// of the cluster, and file errors found by a scan.
///
/// One message may be held by handlers of two threads at once; its own count is atomic, the
/// diff's is not, so handlers never copy the diff pointer out of the message.

#include "model/cluster.h"
#include "model/diff/block_diff.h"
#include "model/diff/contact_diff.h"
#include "model/diff/base_diff.h"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <vector>

namespace tallowmere::model::payload {

struct model_update_t {
  diff::cluster_diff_ptr_t diff;
  void* custom = nullptr; ///< the sender's; opaque to the runtime and the diff
};

struct block_update_t {
  diff::block_diff_ptr_t diff;
  void* custom = nullptr;
};

struct contact_update_t {
  diff::contact_diff_ptr_t diff;
  void* custom = nullptr;
};

struct model_response_t {
  cluster_ptr_t cluster;
};

struct model_request_t {
  using response_t = model_response_t;
};

struct io_error_t {
  struct item_t {
    boost::filesystem::path path;
    boost::system::error_code ec;
  };
  std::vector<item_t> errors;
};

} // namespace tallowmere::model::payload
