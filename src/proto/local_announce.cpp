/*
 * Writes and reads the local discovery datagram. The overload taking a digest and URIs fills an
 * Announce and passes it to the other one, which does the encoding; the reader checks the magic
 * before it parses.
 */
#include "local_announce.h"

#include "proto/bep_support.h"
#include "proto/internal/byte_order.h"
#include "utils/error_code.h"

#include <new>

namespace tallowmere::proto {

std::size_t write_local_announce(fmt::memory_buffer& out, const Announce& announce) {
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so it must
  // run first and the message must not change in between.
  auto const length = 4 + announce.ByteSizeLong();
  // A longer buffer keeps its size, so the packet ends at the returned length and not at
  // `out.size()`.
  if (out.size() < length) {
    out.resize(length);
  }
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  internal::store_be32(p, bep_magic);
  announce.SerializeWithCachedSizesToArray(p + 4);
  return length;
}

std::size_t write_local_announce(fmt::memory_buffer& out, std::string_view digest, std::span<const utils::URI> uris,
                                 std::int64_t instance_id) {
  Announce announce;
  announce.set_id(std::string(digest));
  for (auto const& uri : uris) {
    announce.add_addresses(uri.full);
  }
  announce.set_instance_id(instance_id);
  return write_local_announce(out, announce);
}

utils::outcome::result<std::unique_ptr<Announce>> read_local_announce(std::string_view datagram) noexcept {
  // The magic and at least one byte of announce: an empty announce is no announcement.
  if (datagram.size() < 5 || internal::load_be32(datagram.data()) != bep_magic) {
    return utils::error_code_t::wrong_magic;
  }
  // Allocation failure is turned into an error here, because an exception leaving a noexcept
  // function would end the program.
  try {
    auto announce = std::make_unique<Announce>();
    if (!announce->ParseFromArray(datagram.data() + 4, static_cast<int>(datagram.size() - 4))) {
      return utils::bep_error_code_t::protobuf_err;
    }
    return announce;
  } catch (const std::bad_alloc&) {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
}

} // namespace tallowmere::proto
