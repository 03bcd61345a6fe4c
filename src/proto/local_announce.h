#pragma once

/// Local discovery packet: one UDP datagram of the magic 2E A7 D9 0B followed by an Announce
/// (no length field; the announce ends with the datagram). Free functions without state.

#include "proto/bep.pb.h"
#include "utils/outcome.h"
#include "utils/uri.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tallowmere::proto {

/// Writes the packet for `announce` from the first byte of `out`, growing `out` when it is
/// shorter than the packet (it is never shrunk); returns the packet length. Never fails.
std::size_t write_local_announce(fmt::memory_buffer& out, const Announce& announce);

/// Writes the packet announcing `digest` (the 32 raw bytes of the device id) at the full text
/// of each URI, in order; returns the packet length. Never fails.
std::size_t write_local_announce(fmt::memory_buffer& out, std::string_view digest, std::span<const utils::URI> uris,
                                 std::int64_t instance_id);

/// Reads one received datagram. Errors: `utils::error_code_t::wrong_magic` when it is shorter
/// than 5 bytes or lacks the magic, BEP error 1 when the announce does not parse. Neither the
/// id's length nor the addresses' form are checked here.
[[nodiscard]] utils::outcome::result<std::unique_ptr<Announce>> read_local_announce(std::string_view datagram) noexcept;

} // namespace tallowmere::proto
