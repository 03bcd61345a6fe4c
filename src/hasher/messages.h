#pragma once

/// Hashing requests and their answers. Requesters send them to the hasher proxy, which forwards
/// each, in the same form, to one hasher on a hashing thread.

#include "trellis/message.h"
#include "trellis/request.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tallowmere::hasher::payload {

struct digest_response_t {
  std::string digest; ///< raw SHA-256 of the block, 32 bytes
  std::uint32_t weak = 0;
};

/// Carries its own copy of the block. While the request is in flight the proxy lends the bytes
/// to a hasher; every answer of the proxy hands them back in the request. An error answer made by
/// the requester's own time-out can come while they are lent: then leave `data` alone.
struct digest_request_t {
  using response_t = digest_response_t;
  std::string data;
  std::uint32_t block_index = 0;  ///< returned untouched
  trellis::message_ptr_t custom;  ///< returned untouched
};

struct validation_response_t {
  bool valid = false;
};

/// Shares the received block's bytes instead of copying them: `custom` holds the message that
/// owns them, and the requester leaves them alone until the answer has been handled. Its count
/// is atomic because the request lives on two threads.
struct validation_request_t : boost::intrusive_ref_counter<validation_request_t, boost::thread_safe_counter> {
  using response_t = validation_response_t;
  validation_request_t(std::string_view data_, std::string hash_, trellis::message_ptr_t custom_)
      : data{data_}, hash{std::move(hash_)}, custom{std::move(custom_)} {}
  std::string_view data;
  std::string hash;              ///< the expected SHA-256
  trellis::message_ptr_t custom; ///< returned untouched
};

using validation_request_ptr_t = boost::intrusive_ptr<validation_request_t>;

} // namespace tallowmere::hasher::payload

namespace tallowmere::hasher::message {

using digest_request_t = trellis::request_message_t<payload::digest_request_t>;
using digest_response_t = trellis::response_message_t<payload::digest_request_t>;
using validation_request_t = trellis::request_message_t<payload::validation_request_ptr_t>;
using validation_response_t = trellis::response_message_t<payload::validation_request_ptr_t>;

} // namespace tallowmere::hasher::message
