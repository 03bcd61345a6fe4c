#pragma once

/// One download as the model sees it: the peer's version cloned into a local file, the peer's
/// file locked while its blocks arrive, the file finished on disk and acknowledged, refused by
/// the fs side, or given up as unreachable. Every member is a copy: nothing refers to one
/// replica's entities.

#include "model/diff/base_diff.h"
#include "model/version.h"
#include "proto/bep.pb.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::model::diff::modify {

/// A file record as it stands, with its blocks by position: enough to make it again exactly, in
/// a cluster that may have dropped some of those blocks meanwhile.
struct file_record_t {
  /// Empty when a position of the file has no block.
  static file_record_t of(const file_info_t& file);
  explicit operator bool() const noexcept { return !meta.name().empty(); }
  /// The record as a file of `info` under `uuid` with `sequence`, every block present locally;
  /// blocks the cluster lacks are put into it.
  [[nodiscard]] outcome::result<file_info_ptr_t> make(cluster_t& cluster, folder_info_t& info, std::string_view uuid,
                                                      std::int64_t sequence) const;

  proto::FileInfo meta; ///< without blocks; no name: no record
  std::vector<proto::BlockInfo> blocks;
};

struct clone_file_t final : cluster_diff_t {
  /// From the peer's file.
  explicit clone_file_t(const file_info_t& peer_file);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string folder_id;
  std::string device_id; ///< the local device's digest
  std::string peer_id;
  proto::FileInfo file; ///< the peer's version without blocks
  /// Its block count: a file that shrank below its block size has one block of that size,
  /// which size and block size alone do not tell.
  std::size_t blocks_count;
  bool has_blocks;
  bool create_new_file;
  bool identical_data;
  /// The local file already has the peer's version and blocks: only the data's presence on
  /// disk was unknown (as after a restart), so it is not a local change to announce.
  bool same_version;
  /// A record without blocks replaces a complete local file of our own: that file as it was,
  /// put back if the fs side refuses the record.
  file_record_t replaced;
};

/// Names one file of one device.
struct file_flag_diff_t : cluster_diff_t {
  explicit file_flag_diff_t(const file_info_t& file);

  std::string folder_id;
  std::string device_id;
  std::string file_name;
};

struct lock_file_t final : file_flag_diff_t {
  lock_file_t(const file_info_t& file, bool locked);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  bool locked;
};

struct mark_reachable_t final : file_flag_diff_t {
  mark_reachable_t(const file_info_t& file, bool reachable);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  bool reachable;
};

struct finish_file_t final : cluster_diff_t {
  explicit finish_file_t(const file_info_t& file);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string folder_id;
  std::string file_name;
  /// The source whose blocks were all written when the finish was decided: a local file
  /// pointed at another version since is not finished for it.
  std::string source_device;
  version_t source_version;
};

struct finish_file_ack_t final : cluster_diff_t {
  /// From the local file whose download is on disk now: its source as it stands, the version
  /// whose blocks were written.
  explicit finish_file_ack_t(const file_info_t& file);

  /// Records exactly the finished version, also when the peer has replaced it or the local
  /// file was pointed at a newer one since (which stays its source, to be downloaded over it).
  /// A local record replaced since the finish (a local change, a deletion or another version
  /// put in place) is newer than that data and stays; so does one that had no source.
  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string folder_id;
  std::string file_name;
  /// The source the finished download was of: a newer version the local file was pointed at
  /// since then has blocks that were never written.
  std::string source_device;
  version_t source_version;
  /// The finished version (none when there was no source).
  file_record_t finished;
  /// The local record the finish was decided on.
  version_t basis_version;
  std::int64_t basis_sequence = 0;
};

/// The fs side would not put a peer's record on disk (a name it refuses, a link on the way, a
/// local entry of another kind): sent in place of the success of a clone or finish, so the
/// controller of that peer can give the file up. It names the version refused, and a newer one
/// is not given up for it. A refused clone without blocks takes back the local record it made,
/// which would otherwise claim what is not on disk: the local file it replaced comes back, or
/// the record goes; a record replaced since stays.
struct refuse_file_t final : cluster_diff_t {
  refuse_file_t(std::string folder_id, std::string device_id, std::string file_name, version_t version,
                boost::system::error_code ec);
  /// Of `clone`, whose record `made` is: it is taken back when applied.
  refuse_file_t(const clone_file_t& clone, const file_info_t& made, boost::system::error_code ec);

  outcome::result<void> apply_impl(cluster_t& cluster) const override;
  outcome::result<void> visit(visitor_t& visitor, void* custom) const override;

  std::string folder_id;
  std::string device_id; ///< the peer whose record was refused
  std::string file_name;
  version_t version;
  boost::system::error_code ec;
  /// The local record to take back (empty: none), and what it replaced.
  std::string made_key;
  file_record_t replaced;
};

} // namespace tallowmere::model::diff::modify
