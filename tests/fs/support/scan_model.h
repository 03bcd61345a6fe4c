#pragma once
// Folders on disk and the model that describes them, for the scan tests: a temporary directory,
// a cluster whose local device shares one folder rooted there with a peer, files written with
// chosen times, digests computed apart from the hasher, and a guard that makes root subject to
// file permissions on the calling thread.

#include "model/cluster.h"
#include "model/diff/base_diff.h"
#include "proto/bep.pb.h"

#include <boost/filesystem/path.hpp>

#include "trellis/thread/system_context_thread.h"

#include <linux/capability.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::test::scan {

namespace bfs = boost::filesystem;

/// A fresh directory, removed with everything in it at the end (permissions restored first).
struct temp_dir_t {
  temp_dir_t();
  ~temp_dir_t();
  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;
  bfs::path path;
};

/// Writes the bytes, creating directories; gives the file the modification time when set.
void write_file(const bfs::path& path, std::string_view bytes, std::optional<std::time_t> modified = {});
void set_modified(const bfs::path& path, std::time_t modified);
/// Reproducible bytes, none of them zero.
std::string pattern(std::size_t size, std::uint32_t seed);

/// SHA-256 and Adler-32 computed with OpenSSL and zlib directly, not through our hasher.
std::string sha256(std::string_view bytes);
std::uint32_t adler32(std::string_view bytes);
/// The block list the scanner must commit for `content` cut into blocks of `block_size`.
std::vector<proto::BlockInfo> expected_blocks(std::string_view content, std::uint32_t block_size);

inline constexpr const char* folder_id = "f1";
/// Digests of the local device and of the peer.
std::string local_id();
std::string peer_id();

/// The local device and a peer share the folder `folder_id` rooted at `root`; every change is a
/// diff applied here, as the coordinator would.
struct scan_model_t {
  explicit scan_model_t(const bfs::path& root, std::uint32_t seed = 5);

  void apply(const model::diff::cluster_diff_t& diff);
  /// A local file as an earlier scan recorded it.
  model::file_info_ptr_t add_local(const proto::FileInfo& file);
  /// A regular local file of these bytes, size and time (blocks of 128 KiB).
  model::file_info_ptr_t add_local(std::string_view name, std::string_view content, std::time_t modified);
  /// A download from the peer: the peer announces `content` (blocks of 128 KiB), and the local
  /// file is cloned from it, all its blocks still missing. Nothing is written to disk.
  model::file_info_ptr_t add_download(std::string_view name, std::string_view content);
  /// The peer announces a new version of the file (nothing is cloned).
  model::file_info_ptr_t update_peer(std::string_view name, std::string_view content);
  model::file_info_ptr_t local_file(std::string_view name) const;
  model::file_info_ptr_t peer_file(std::string_view name) const;

  bfs::path root;
  model::cluster_ptr_t cluster;
};

/// A regular file's BEP record with the blocks of `content` (128 KiB blocks).
proto::FileInfo file_record(std::string_view name, std::string_view content, std::time_t modified);

/// While alive, the calling thread (only) loses the capabilities that let root ignore file
/// permissions, so a directory of mode 0 cannot be listed. Nothing happens for other users.
class no_dac_override_t {
public:
  no_dac_override_t();
  ~no_dac_override_t();
  no_dac_override_t(const no_dac_override_t&) = delete;
  no_dac_override_t& operator=(const no_dac_override_t&) = delete;

private:
  bool active_ = false;
  __user_cap_data_struct saved_[2]{};
};

/// A thread context whose loop runs without those capabilities, and that records fatal errors.
class plain_permissions_context_t : public trellis::thread::system_context_thread_t {
public:
  void run() noexcept override;
  void on_error(trellis::actor_base_t* actor, const trellis::extended_error_ptr_t& error) noexcept override;
  std::vector<std::string> errors() const;

private:
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
};

} // namespace tallowmere::test::scan
