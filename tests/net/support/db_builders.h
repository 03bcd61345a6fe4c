#pragma once

// Real diffs for the db actor's tests, judged against the cluster they will be applied to.
// Header only: the programs that use it also link the diff tests' builders.

#include "db/support/store.h"
#include "model/diff/support/diff.h"
#include "net/support/db_coordinator.h"

#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/cluster_update.h"
#include "model/diff/peer/update_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::test::db {

namespace mdiff = model::diff;
using diff_ptr_t = mdiff::cluster_diff_ptr_t;

inline diff_ptr_t add_peer(char id, std::string_view name = "peer") {
  return new mdiff::modify::update_peer_t(device_record(name, {"tcp://127.0.0.1:22000"}), digest(id));
}
inline diff_ptr_t add_folder(std::string_view id) { return new mdiff::modify::create_folder_t(folder_record(id, id)); }
inline diff_ptr_t share(char peer, std::string_view folder) {
  return new mdiff::modify::share_folder_t(digest(peer), folder);
}
inline diff_ptr_t scan(const model::cluster_t& cluster, proto::FileInfo file, std::string folder = "f") {
  return new mdiff::modify::local_update_t(cluster, std::move(folder), std::move(file));
}

inline model::folder_info_ptr_t info_of(const model::cluster_t& cluster, char device, std::string_view folder = "f") {
  auto f = cluster.get_folders().by_id(folder);
  return f ? f->get_folder_infos().by_device_id(digest(device)) : model::folder_info_ptr_t{};
}
inline model::file_info_ptr_t file_of(const model::cluster_t& cluster, char device, std::string_view name,
                                      std::string_view folder = "f") {
  auto info = info_of(cluster, device, folder);
  return info ? info->get_file_infos().by_name(name) : model::file_info_ptr_t{};
}

/// The peer's Index of the folder.
inline diff_ptr_t index(const model::cluster_t& cluster, char peer, std::vector<proto::FileInfo> files,
                        std::string_view folder = "f") {
  proto::Index message;
  message.set_folder(std::string(folder));
  for (auto& f : files)
    *message.add_files() = std::move(f);
  auto device = cluster.get_devices().by_sha256(digest(peer));
  auto made = mdiff::peer::update_folder_t::create(cluster, *device, std::move(message));
  EXPECT_TRUE(made) << made.error().message();
  return made ? made.value() : diff_ptr_t{};
}

/// The peer's entry of a folder in its cluster config.
inline proto::Folder offer(std::string_view id, char peer, std::uint64_t index_id, std::int64_t max_sequence) {
  proto::Folder f;
  f.set_id(std::string(id));
  f.set_label("label-" + std::string(id));
  auto* d = f.add_devices();
  d->set_id(digest(peer));
  d->set_index_id(index_id);
  d->set_max_sequence(max_sequence);
  return f;
}

inline diff_ptr_t cluster_config(const model::cluster_t& cluster, char peer, std::vector<proto::Folder> folders) {
  proto::ClusterConfig message;
  for (auto& f : folders)
    *message.add_folders() = std::move(f);
  auto device = cluster.get_devices().by_sha256(digest(peer));
  return mdiff::peer::cluster_update_t::create(cluster, *device, message).value();
}

/// The peer starts its index of the folder anew (a new index id).
inline diff_ptr_t reset(const model::cluster_t& cluster, char peer, std::string_view folder = "f") {
  auto info = info_of(cluster, peer, folder);
  return cluster_config(cluster, peer, {offer(folder, peer, info->get_index() + 1, 0)});
}

inline diff_ptr_t clone(const model::cluster_t& cluster, char peer, std::string_view name) {
  return new mdiff::modify::clone_file_t(*file_of(cluster, peer, name));
}

inline diff_ptr_t finish_ack(const model::cluster_t& cluster, std::string_view name) {
  return new mdiff::modify::finish_file_ack_t(*file_of(cluster, 'L', name));
}

/// The 33-byte key of a block.
inline std::string block_key(int n) { return static_cast<char>(0x17) + hash_of(n); }

inline bool holds(const records_t& records, std::string_view key) {
  for (auto& r : records)
    if (r.first == key)
      return true;
  return false;
}

/// A store directory and the coordinator with its db actor over it, started anew as the daemon
/// starts: with a fresh cluster and a new seed each time (the coordinator draws one, so uuids
/// do not repeat across runs).
struct db_fixture_t : ::testing::Test {
  void start(std::uint32_t threshold, const std::filesystem::path& in) {
    h.reset();
    cluster = make_cluster(++seed, true);
    h = std::make_unique<harness_t>(in, cluster, threshold);
  }
  void start(std::uint32_t threshold = 150) { start(threshold, dir.path()); }
  void stop() { h.reset(); }
  void apply(diff_ptr_t diff) { h->update(std::move(diff)); }

  temp_dir_t dir;
  std::uint32_t seed = 0;
  model::cluster_ptr_t cluster;
  std::unique_ptr<harness_t> h;
};

/// The records besides the version record and the anchors.
inline records_t without_schema(const records_t& all) {
  records_t out;
  for (auto& r : all)
    if (r.first.size() > 1 && r.first.front() != '\x01')
      out.push_back(r);
  return out;
}

} // namespace tallowmere::test::db
