/*
 * Sets up both sides that a scan compares: real files in a temporary directory and records of them
 * in a cluster model. Content goes through file_record, which cuts it with expected_blocks and
 * digests each block, and the record then enters the model as a diff through scan_model_t::apply,
 * for the local device or for the peer. The constructor's diffs have to come first, because the
 * lookups dereference the shared folder without a check. The last part lowers the running thread's
 * capabilities and collects fatal errors under a mutex.
 */
#include "fs/support/scan_model.h"

#include "model/diff/support/diff.h"

#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/update_folder.h"
#include "model/file_info.h"
#include "model/folder.h"
#include "model/folder_info.h"
#include "trellis/system_context.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace tallowmere::test::scan {

namespace {
constexpr std::uint32_t block = 128 << 10;

// Works from the top down, since a directory of mode 0 cannot be listed until its own mode is
// changed. symlink_status does not follow links, so a link to a directory is not entered and
// nothing outside the tree changes its mode.
void make_writable(const bfs::path& dir) {
  boost::system::error_code ec;
  bfs::permissions(dir, bfs::owner_all, ec);
  // The iterator's constructor overwrites the error of the call above, so only a failure to list
  // ends this level, and it does so quietly.
  for (bfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->symlink_status(ec).type() == bfs::directory_file)
      make_writable(it->path());
}
} // namespace

temp_dir_t::temp_dir_t() {
  path = bfs::temp_directory_path() / bfs::unique_path("tallowmere-scan-%%%%-%%%%-%%%%");
  bfs::create_directories(path);
}

// Modes are restored first, because remove_all cannot empty a directory it may not list or write.
// The error code keeps a failed removal from throwing out of a destructor.
temp_dir_t::~temp_dir_t() {
  boost::system::error_code ec;
  make_writable(path);
  bfs::remove_all(path, ec);
}

void write_file(const bfs::path& path, std::string_view bytes, std::optional<std::time_t> modified) {
  bfs::create_directories(path.parent_path());
  {
    // The inner scope closes the stream before the time is set; bytes flushed later would move the
    // modification time to the present.
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }
  // A failed assertion above returns from this function alone: the time stays unset and the caller
  // runs on.
  if (modified)
    set_modified(path, *modified);
}

void set_modified(const bfs::path& path, std::time_t modified) { bfs::last_write_time(path, modified); }

std::string pattern(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  // The remainder is 0 to 254, so the bytes are 1 to 255, one draw each. With the same seed, a
  // shorter pattern is therefore a prefix of a longer one.
  for (auto& c : out)
    c = static_cast<char>(gen() % 255 + 1);
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
  // The 32 raw bytes, not hex. The length is passed because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::uint32_t adler32(std::string_view bytes) {
  // With a null buffer zlib returns the checksum's starting value, 1, which is also the result for
  // empty input.
  auto value = ::adler32(0, nullptr, 0);
  value = ::adler32_z(value, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  return static_cast<std::uint32_t>(value);
}

std::vector<proto::BlockInfo> expected_blocks(std::string_view content, std::uint32_t block_size) {
  std::vector<proto::BlockInfo> blocks;
  // 300000 bytes in blocks of 131072 give offsets 0, 131072 and 262144, the last block holding
  // 37856 bytes. Empty content gives no blocks. `block_size` must not be 0, or the offset would
  // never advance.
  for (std::size_t offset = 0; offset < content.size(); offset += block_size) {
    auto part = content.substr(offset, block_size);
    auto& b = blocks.emplace_back();
    b.set_offset(static_cast<std::int64_t>(offset));
    b.set_size(static_cast<std::int32_t>(part.size()));
    b.set_hash(sha256(part));
    b.set_weak_hash(adler32(part));
  }
  return blocks;
}

std::string local_id() { return digest('L'); }
std::string peer_id() { return digest('P'); }

proto::FileInfo file_record(std::string_view name, std::string_view content, std::time_t modified) {
  proto::FileInfo file;
  file.set_name(std::string(name));
  file.set_size(static_cast<std::int64_t>(content.size()));
  file.set_modified_s(modified);
  file.set_permissions(0644);
  // 1000 bytes record a block size of 1000, 300000 bytes record 131072, and an empty file leaves
  // the field unset.
  if (!content.empty())
    file.set_block_size(static_cast<std::int32_t>(std::min<std::size_t>(block, content.size())));
  for (auto& b : expected_blocks(content, block))
    *file.add_blocks() = b;
  return file;
}

// The share diff names both the peer and the folder, so it comes after the two that introduce
// them.
scan_model_t::scan_model_t(const bfs::path& root_, std::uint32_t seed) : root{root_}, cluster{make_cluster(seed)} {
  auto folder = folder_record(folder_id);
  folder.set_path(root.string());
  apply(model::diff::modify::update_peer_t(device_record("peer"), peer_id()));
  apply(model::diff::modify::create_folder_t(folder));
  apply(model::diff::modify::share_folder_t(peer_id(), folder_id));
}

// A refused diff fails the test but only returns from here, so callers go on with the model as it
// is.
void scan_model_t::apply(const model::diff::cluster_diff_t& diff) {
  auto r = diff.apply(*cluster);
  ASSERT_TRUE(r) << r.error().message();
}

model::file_info_ptr_t scan_model_t::add_local(const proto::FileInfo& file) {
  apply(model::diff::modify::local_update_t(*cluster, folder_id, file));
  return local_file(file.name());
}

model::file_info_ptr_t scan_model_t::add_local(std::string_view name, std::string_view content,
                                               std::time_t modified) {
  return add_local(file_record(name, content, modified));
}

model::file_info_ptr_t scan_model_t::add_download(std::string_view name, std::string_view content) {
  auto peer = update_peer(name, content);
  if (!peer)
    return {};
  apply(model::diff::modify::clone_file_t(*peer));
  return local_file(name);
}

model::file_info_ptr_t scan_model_t::update_peer(std::string_view name, std::string_view content) {
  auto record = file_record(name, content, 1'600'000'000);
  auto previous = peer_file(name);
  // The first announcement of a name gets sequence 1, the next one 2. The version counter takes
  // the same value, so each announcement carries a higher version than the one before.
  record.set_sequence(previous ? previous->get_sequence() + 1 : 1);
  auto* counter = record.mutable_version()->add_counters();
  counter->set_id(0x5050);
  counter->set_value(static_cast<std::uint64_t>(record.sequence()));
  auto peer = cluster->get_devices().by_sha256(peer_id());
  auto diff = model::diff::peer::update_folder_t::create(*cluster, *peer, folder_id,
                                                         model::diff::peer::update_folder_t::files_t{record});
  // The function returns a value, which rules out a fatal assertion; hence the explicit empty
  // return.
  EXPECT_TRUE(diff) << diff.error().message();
  if (!diff)
    return {};
  apply(*diff.value());
  return peer_file(name);
}

// Null when the device has no file of that name; update_peer relies on this from peer_file to
// recognise a first announcement.
model::file_info_ptr_t scan_model_t::local_file(std::string_view name) const {
  auto info = cluster->get_folders().by_id(folder_id)->get_folder_infos().by_device_id(local_id());
  return info->get_file_infos().by_name(name);
}

model::file_info_ptr_t scan_model_t::peer_file(std::string_view name) const {
  auto info = cluster->get_folders().by_id(folder_id)->get_folder_infos().by_device_id(peer_id());
  return info->get_file_infos().by_name(name);
}

no_dac_override_t::no_dac_override_t() {
  if (::geteuid() != 0)
    return;
  // Version 3 of the interface fills two data elements, 32 capabilities in each, which is why
  // `saved_` is an array of two. Pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  if (::syscall(SYS_capget, &header, saved_) != 0)
    return;
  __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
  // Only the effective set is reduced. The permitted set keeps both capabilities, and that lets
  // the destructor raise them again.
  reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  active_ = ::syscall(SYS_capset, &header, reduced) == 0;
}

// Must run on the thread that constructed the guard, as capabilities belong to a thread. It does
// nothing unless the reduction succeeded.
no_dac_override_t::~no_dac_override_t() {
  if (!active_)
    return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  ::syscall(SYS_capset, &header, saved_);
}

// The guard is created here and not in a constructor, so that it acts on the thread that runs the
// loop, and for as long as the loop runs.
void plain_permissions_context_t::run() noexcept {
  no_dac_override_t plain;
  trellis::thread::system_context_thread_t::run();
}

void plain_permissions_context_t::on_error(trellis::actor_base_t* actor,
                                           const trellis::extended_error_ptr_t& error) noexcept {
  std::lock_guard lock(mutex_);
  errors_.push_back(trellis::fatal_error_text(actor, error));
}

// Returns a copy made under the lock, so another thread can look while the loop is still adding
// errors.
std::vector<std::string> plain_permissions_context_t::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

} // namespace tallowmere::test::scan
