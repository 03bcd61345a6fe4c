#pragma once

// Small builders of model entities for the model tests.

#include "model/cluster.h"
#include "model/device_id.h"
#include "model/file_info.h"
#include "model/folder.h"
#include "model/folder_info.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <string_view>

namespace tallowmere::test {

/// The id of a digest of 32 equal bytes.
model::device_id_t make_device_id(char fill);
/// 32 bytes of a hash made from a number.
std::string make_hash(std::uint64_t n);
model::device_ptr_t make_device(char fill, std::string_view name = "peer");
model::cluster_ptr_t make_cluster(std::uint32_t seed = 1);
/// A folder in the cluster, shared with the local device only.
model::folder_ptr_t add_folder(model::cluster_t& cluster, std::string_view id, std::string_view label = "docs");
/// Shares the folder with the device (adding it to the cluster) and returns its folder info.
model::folder_info_ptr_t share(model::cluster_t& cluster, model::folder_t& folder, const model::device_ptr_t& device);
/// A regular file of the given size and block size with `blocks` BEP blocks of fresh hashes.
proto::FileInfo make_proto_file(std::string_view name, std::int64_t size, std::int32_t block_size, int blocks,
                                std::uint64_t first_hash = 1);


/// A version vector of (id, value) counters.
proto::Vector make_vector(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> counters);

} // namespace tallowmere::test
