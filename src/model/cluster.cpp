/*
 * Draws the random keys of one model replica, builds the cluster config sent to a peer and turns a
 * peer's messages into diffs. The process overloads are const and only hand the message to a diff
 * factory, so the cluster stays as it was until the returned diff is applied. Both key methods
 * advance the same engine, so one extra, missing or reordered draw changes the keys that follow.
 */
#include "cluster.h"

#include "model/diff/peer/cluster_update.h"
#include "model/diff/peer/update_folder.h"

#include <utility>

namespace tallowmere::model {

cluster_t::cluster_t(device_ptr_t device, std::uint32_t seed, std::int32_t write_requests)
    : device_{std::move(device)}, rng_{seed}, write_requests_{write_requests} {}

cluster_t::~cluster_t() {
  // Reverse order of declaration, as the members would go; spelled out because the
  // folders own files that still hold blocks.
  unknown_folders_.clear();
  ignored_folders_.clear();
  ignored_devices_.clear();
  devices_.clear();
  blocks_.clear();
  folders_.clear();
}

uuid_t cluster_t::next_uuid() noexcept {
  uuid_t uuid{};
  // Shifts fix the byte order whatever the host's endianness: 0x11223344 is stored as 44 33 22 11.
  for (std::size_t word = 0; word < 4; ++word) {
    auto x = static_cast<std::uint32_t>(rng_());
    for (std::size_t byte = 0; byte < 4; ++byte)
      uuid.data[word * 4 + byte] = static_cast<std::uint8_t>(x >> (8 * byte));
  }
  // Must follow the loop, which writes all 16 bytes; 0xFF becomes 0xBF here and 0x4F in byte 6.
  uuid.data[8] = static_cast<std::uint8_t>((uuid.data[8] & 0x3F) | 0x80);
  uuid.data[6] = static_cast<std::uint8_t>((uuid.data[6] & 0x0F) | 0x40);
  return uuid;
}

std::uint64_t cluster_t::next_uint64() noexcept {
  // Two statements fix which draw is the high half; within one expression the order of the calls
  // would be unspecified.
  std::uint64_t high = static_cast<std::uint32_t>(rng_());
  std::uint64_t low = static_cast<std::uint32_t>(rng_());
  return (high << 32) | low;
}

proto::ClusterConfig cluster_t::generate(const device_t& peer) const {
  proto::ClusterConfig config;
  for (auto& folder : folders_)
    if (auto entry = folder->generate(peer))
      *config.add_folders() = std::move(*entry);
  return config;
}

cluster_t::diff_result_t cluster_t::process(proto::ClusterConfig&& message, const device_t& peer) const {
  return diff::peer::cluster_update_t::create(*this, peer, std::move(message));
}

cluster_t::diff_result_t cluster_t::process(proto::Index&& message, const device_t& peer) const {
  return diff::peer::update_folder_t::create(*this, peer, std::move(message));
}

cluster_t::diff_result_t cluster_t::process(proto::IndexUpdate&& message, const device_t& peer) const {
  return diff::peer::update_folder_t::create(*this, peer, std::move(message));
}

} // namespace tallowmere::model
