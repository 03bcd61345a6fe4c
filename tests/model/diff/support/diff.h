#pragma once

// Builders and probes shared by the diff tests.

#include "model/cluster.h"
#include "model/diff/base_diff.h"
#include "db/structs.pb.h"
#include "proto/bep.pb.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::test {

/// 32 equal bytes.
std::string digest(char fill);
/// A cluster whose local device has the digest of 'L' bytes; the devices map holds it unless
/// `bare` (as right after loading an empty store).
model::cluster_ptr_t make_cluster(std::uint32_t seed = 7, bool bare = false);
db::Folder folder_record(std::string_view id, std::string_view label = "docs");
db::Device device_record(std::string_view name, std::vector<std::string> addresses = {});

/// Applies and checks success.
void apply_ok(const model::diff::cluster_diff_t& diff, model::cluster_t& cluster);

/// Every entity of the cluster as "key -> stored bytes" lines, sorted, plus the local device's
/// object identity and the unknown-folder order: two replicas compare equal by this.
std::vector<std::string> snapshot(const model::cluster_t& cluster);

} // namespace tallowmere::test

namespace tallowmere::test {

/// A regular file of the peer with blocks of the given hash numbers, 128 KiB each (the last one
/// `tail` bytes when not 0).
proto::FileInfo peer_file(std::string_view name, std::int64_t sequence, std::vector<int> hashes, std::int32_t tail = 0);
/// The 32-byte hash of a number.
std::string hash_of(int n);

} // namespace tallowmere::test

namespace tallowmere::test {

/// Every block any file of the cluster points at is the cluster's block of that hash: nothing
/// stored could name a block that is not stored.
bool blocks_are_sound(const model::cluster_t& cluster);

} // namespace tallowmere::test
