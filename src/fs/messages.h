#pragma once

/// Messages of the fs thread: scan requests and their completion, and block reads served for
/// the controllers of the network thread.

#include "proto/bep.pb.h"

#include "trellis/address.h"
#include "trellis/message.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

namespace tallowmere::fs {
class scan_task_t;
using scan_task_ptr_t = boost::intrusive_ptr<scan_task_t>;
} // namespace tallowmere::fs

namespace tallowmere::fs::payload {

struct scan_folder_t {
  std::string folder_id;
};

struct scan_completed_t {
  std::string folder_id;
};

/// One step of a running scan, sent by the scan actor to itself (the task is in fs/scan_task.h).
struct scan_progress_t {
  scan_task_ptr_t task;
};

/// A peer's block request handed to the file actor. The request object passes to the response,
/// so exactly one of the two messages owns it at any time.
struct block_request_t {
  std::unique_ptr<proto::Request> remote_request;
  trellis::address_ptr_t reply_to;
};

struct block_response_t {
  std::unique_ptr<proto::Request> remote_request; ///< handed back unchanged
  boost::system::error_code ec;
  std::string data; ///< empty when ec is set
};

} // namespace tallowmere::fs::payload

namespace tallowmere::fs::message {

using scan_folder_t = trellis::message_t<payload::scan_folder_t>;
using scan_completed_t = trellis::message_t<payload::scan_completed_t>;
using scan_progress_t = trellis::message_t<payload::scan_progress_t>;
using block_request_t = trellis::message_t<payload::block_request_t>;
using block_response_t = trellis::message_t<payload::block_response_t>;

} // namespace tallowmere::fs::message
