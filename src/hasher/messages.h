#pragma once

/// Hashing requests and their answers. Requesters send them to the hasher proxy, which forwards
/// each, in the same form, to one hasher on a hashing thread.

#include "hasher/digest.h"
#include "hasher/read_source.h"

#include "trellis/message.h"
#include "trellis/request.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere::hasher::payload {

struct digest_response_t {
  digest_response_t() = default;
  digest_response_t(std::string digest_, std::uint32_t weak_, boost::system::error_code read_error_ = {},
                    std::vector<block_digest_t> run_ = {})
      : digest{std::move(digest_)}, weak{weak_}, read_error{read_error_}, run{std::move(run_)} {}
  std::string digest; ///< raw SHA-256 of the block, 32 bytes
  std::uint32_t weak = 0;
  /// Set when the hasher could not read the block the request names (then no digest): the
  /// file changed or went away since it was measured. Not an error of the request itself.
  /// In a run: the block after the last one in `run`; reading stopped there.
  boost::system::error_code read_error;
  /// A run's digests (`count` above 1), block by block from the first, as far as they were
  /// read; `digest` and `weak` are then unused.
  std::vector<block_digest_t> run;
};

/// Carries its own copy of the block, or, with `source` set, names where the block lies: then
/// the hasher reads `size` bytes at `offset` into `data` (its memory reused) on its own thread,
/// so that reading is spread over the hashing threads like the hashing itself.
/// With `count` above 1 it names a run of blocks in a row, from `offset` on, each `size` bytes
/// but the last (`last_size`, when not 0): the hasher reads and digests them one after the
/// other into the one `data` and answers once with every digest. A long file so crosses the
/// threads once per run instead of once per block, and a run still holds one block in memory.
/// While the request is in flight the proxy lends `data` to a hasher; every answer of the proxy
/// hands it back in the request. An error answer made by the requester's own time-out can come
/// while it is lent: then leave `data` alone.
struct digest_request_t {
  using response_t = digest_response_t;
  digest_request_t() = default;
  digest_request_t(std::string data_, std::uint32_t block_index_, trellis::message_ptr_t custom_,
                   read_source_ptr_t source_ = {}, std::uint64_t offset_ = 0, std::uint32_t size_ = 0,
                   std::uint32_t count_ = 1, std::uint32_t last_size_ = 0)
      : data{std::move(data_)}, block_index{block_index_}, custom{std::move(custom_)}, source{std::move(source_)},
        offset{offset_}, size{size_}, count{count_}, last_size{last_size_} {}
  /// Where the run's block `i` (from 0) lies and its size.
  [[nodiscard]] std::uint64_t offset_of(std::uint32_t i) const noexcept {
    return offset + std::uint64_t{i} * size;
  }
  [[nodiscard]] std::uint32_t size_of(std::uint32_t i) const noexcept {
    return i + 1 == count && last_size != 0 ? last_size : size;
  }
  std::string data;
  std::uint32_t block_index = 0;  ///< returned untouched
  trellis::message_ptr_t custom;  ///< returned untouched
  read_source_ptr_t source;       ///< the file to read the block from; null: `data` is the block
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t count = 1; ///< blocks from `block_index` on; above 1 only with `source`
  std::uint32_t last_size = 0;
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
