/*
 * Shared helpers for tests that apply diffs to a cluster. Some build the input: a cluster with a
 * fixed local device, database records and file records as a peer would send them. apply_ok runs a
 * diff, and snapshot turns the cluster into text lines, so that two states can be compared with a
 * plain vector comparison. blocks_are_sound checks that files and the cluster share the same block
 * objects.
 */
#include "diff.h"

#include "model/device_id.h"
#include "model/folder.h"
#include "model/folder_info.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tallowmere::test {

std::string digest(char fill) { return std::string(32, fill); }

model::cluster_ptr_t make_cluster(std::uint32_t seed, bool bare) {
  // The local id is the same in every cluster, so a peer made from digest('L') would collide with
  // it.
  auto id = *model::device_id_t::from_sha256(digest('L'));
  model::device_ptr_t local(new model::local_device_t(id, "local", "local-cert"));
  model::cluster_ptr_t cluster(new model::cluster_t(local, seed, 8));
  // A bare cluster still knows its local device from the constructor, but its device map stays
  // empty.
  if (!bare)
    cluster->get_devices().put(local);
  return cluster;
}

db::Folder folder_record(std::string_view id, std::string_view label) {
  db::Folder record;
  record.set_id(std::string(id));
  record.set_label(std::string(label));
  record.set_path("/srv/" + std::string(label));
  record.set_rescan_interval(3600);
  return record;
}

db::Device device_record(std::string_view name, std::vector<std::string> addresses) {
  db::Device record;
  record.set_name(std::string(name));
  record.set_cert_name("cert-" + std::string(name));
  for (auto& a : addresses)
    record.add_addresses(a);
  return record;
}

// The assertion leaves only this helper. The calling test goes on after a failure unless it checks
// for one itself.
void apply_ok(const model::diff::cluster_diff_t& diff, model::cluster_t& cluster) {
  auto r = diff.apply(cluster);
  ASSERT_TRUE(r) << r.error().message();
}

namespace {
// Makes binary keys and records printable: 'L' is 0x4c and gives "4c". The loop variable is
// unsigned, since a negative char would index outside the digits.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
} // namespace

std::vector<std::string> snapshot(const model::cluster_t& cluster) {
  std::vector<std::string> lines;
  auto add = [&](std::string_view kind, std::string_view key, std::string_view value) {
    lines.push_back(std::string(kind) + " " + hex(key) + " -> " + hex(value));
  };
  for (auto& device : cluster.get_devices()) {
    std::string uris;
    for (auto& uri : device->get_uris())
      uris += uri.full + " ";
    // URIs and state are added beside the serialized record, so a change in either shows up in the
    // line.
    add("device", device->get_key(), device->serialize() + uris +
                                         std::to_string(static_cast<int>(device->get_state())));
  }
  for (auto& block : cluster.get_blocks())
    add("block", block->get_key(), block->serialize());
  for (auto& device : cluster.get_ignored_devices())
    add("ignored-device", device->get_key(), device->serialize());
  for (auto& folder : cluster.get_ignored_folders())
    add("ignored-folder", folder->get_key(), folder->serialize());
  for (auto& folder : cluster.get_folders()) {
    add("folder", folder->get_key(), folder->serialize());
    for (auto& info : folder->get_folder_infos()) {
      add("folder-info", info->get_key(), info->serialize() + (info->is_actual() ? "A" : "-"));
      for (auto& file : info->get_file_infos())
        add("file", file->get_key(),
            file->serialize() + std::to_string(file->get_flags()) + "/" + std::to_string(file->get_missing()));
    }
  }
  // Sorting makes the result independent of the maps' iteration order. Unknown folders are added
  // afterwards and keep theirs, so for them the order counts in a comparison.
  std::sort(lines.begin(), lines.end());
  for (auto& folder : cluster.get_unknown_folders())
    add("unknown-folder", folder->get_key(), folder->serialize());
  lines.push_back(cluster.is_tainted() ? "tainted" : "clean");
  return lines;
}

} // namespace tallowmere::test

namespace tallowmere::test {

// 28 fixed bytes and the 4 bytes of n make a 32-byte hash, a different one for each n.
std::string hash_of(int n) { return std::string(28, '\x77') + std::string(reinterpret_cast<const char*>(&n), 4); }

// The tail is the size of the last block, with 0 for a full one. Three hashes and a tail of 1000
// give offsets 0, 131072 and 262144 and a file size of 263144. Without hashes the size is 0.
proto::FileInfo peer_file(std::string_view name, std::int64_t sequence, std::vector<int> hashes, std::int32_t tail) {
  constexpr std::int32_t block = 128 << 10;
  proto::FileInfo f;
  f.set_name(std::string(name));
  f.set_sequence(sequence);
  f.set_block_size(block);
  f.mutable_version()->add_counters()->set_id(1);
  // The single counter follows the sequence, so a record with a higher sequence also has the
  // higher version.
  f.mutable_version()->mutable_counters(0)->set_value(static_cast<std::uint64_t>(sequence));
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    auto* b = f.add_blocks();
    b->set_hash(hash_of(hashes[i]));
    b->set_offset(offset);
    auto size = (i + 1 == hashes.size() && tail) ? tail : block;
    b->set_size(size);
    offset += size;
  }
  f.set_size(offset);
  return f;
}

} // namespace tallowmere::test

namespace tallowmere::test {

// Looks up each block of each file by its hash and expects the very same object, not just an equal
// one. Empty block slots are accepted, and the first mismatch ends the search.
bool blocks_are_sound(const model::cluster_t& cluster) {
  for (auto& folder : cluster.get_folders())
    for (auto& info : folder->get_folder_infos())
      for (auto& file : info->get_file_infos())
        for (std::size_t i = 0; i < file->get_blocks_count(); ++i) {
          auto& block = file->get_block(i);
          if (block && cluster.get_blocks().by_hash(block->get_hash()) != block) {
            ADD_FAILURE() << file->get_name() << " block " << i << " is not in the cluster";
            return false;
          }
        }
  return true;
}

} // namespace tallowmere::test
