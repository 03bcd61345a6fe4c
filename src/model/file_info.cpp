/*
 * Builds the record of one file from a peer message or a stored record, links it to its blocks and
 * writes it back in either form. The factories check the name, copy the fields and then reserve
 * positions, because the block count is judged by size, block size and flags. Blocks are attached
 * afterwards; a filled position holds a reference and the slot of its entry in the block, and both
 * are released together. Name, positions and rare fields share one allocation, so a new layout
 * invalidates earlier views of the name.
 */
#include "file_info.h"

#include "cluster.h"
#include "error.h"
#include "folder.h"
#include "folder_info.h"
#include "version.h"
#include "internal/pool.h"
#include "utils/log.h"
#include "utils/tls.h"

#include <fmt/format.h>

#include <cassert>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tallowmere::model {

namespace {

// Ids are printed in hex and values in decimal: the counters (255, 3) and (16, 1) give "ff:3,
// 10:1".
std::string format_version(const version_t& version) {
  std::string text;
  for (auto counter : version) {
    if (!text.empty())
      text += ", ";
    text += fmt::format("{:x}:{}", counter.id, counter.value);
  }
  return text;
}

// The digest of zero bytes, computed on first use and then shared; as_proto announces it for files
// without data.
const std::string& empty_data_hash() {
  static const std::string hash = [] {
    std::string out(digest_size, '\0');
    utils::digest(nullptr, 0, reinterpret_cast<unsigned char*>(out.data()));
    return out;
  }();
  return hash;
}

} // namespace

bool is_safe_name(std::string_view name) noexcept {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (true) {
    auto end = name.find('/', start);
    // A trailing slash is refused as well: for "a/" the second round starts at the end of the
    // string and yields an empty part. Only whole components count, so "a..b" passes.
    auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..")
      return false;
    if (end == std::string_view::npos)
      return true;
    start = end + 1;
  }
}

std::uint64_t file_block_t::get_offset() const noexcept { return file ? file->get_block_offset(block_index) : 0; }

file_info_t::file_info_t(const uuid_t& uuid, folder_info_t* folder_info) noexcept : folder_info_{folder_info} {
  std::memcpy(uuid_.data(), uuid.data, uuid_size);
}

// Bytes 1-16 of a stored key name the folder info; the file keeps its own uuid only.
file_info_t::file_info_t(std::string_view key, folder_info_t* folder_info) noexcept : folder_info_{folder_info} {
  // The file's own uuid is the last 16 of the key's 33 bytes. A key of another length leaves the
  // field zeroed instead of uninitialised; make_from_db refuses such keys before it constructs
  // anything.
  uuid_.fill(0);
  if (key.size() == file_info_key_size)
    std::memcpy(uuid_.data(), key.data() + 1 + uuid_size, uuid_size);
}

std::string file_info_t::get_key() const { return make_key(make_uuid(get_uuid()), folder_info_); }

// Creates the rare fields on first use, even for a const file, since body_ is mutable. That lays
// the body out anew, so a name view or position reference taken before the call must not be used
// after it.
file_info_t::extra_t& file_info_t::extra() const {
  if (!body_.extra())
    body_.set_extra(std::make_unique<extra_t>());
  return *body_.extra();
}

// Gives the extra part back once all four of its fields are unset; a cached path alone keeps it. A
// reference obtained from extra() may dangle after this call.
void file_info_t::drop_empty_extra() {
  auto* more = body_.extra();
  if (more && more->symlink_target.empty() && more->source_device.empty() && more->source_version.empty() &&
      !more->path)
    body_.set_extra(nullptr);
}

const std::string& file_info_t::get_link_target() const noexcept {
  static const std::string none;
  return body_.extra() ? body_.extra()->symlink_target : none;
}

file_info_t::~file_info_t() {
  // The blocks keep entries that point to this file, so each position is unlinked while the file
  // still exists. The body's own destructor would only drop the references and leave those entries
  // behind.
  for (std::size_t i = 0; i < body_.size(); ++i)
    release_position(i);
}

void* file_info_t::operator new(std::size_t size) { return internal::pool_of<file_info_t>().allocate(size); }

void file_info_t::operator delete(void* p, std::size_t size) noexcept {
  internal::pool_of<file_info_t>().deallocate(p, size);
}

// Takes the memory from a batch. Such a file is still deleted through the ordinary operator
// delete, so it returns to the same pool as the others.
void* file_info_t::operator new(std::size_t, internal::pool_batch_t<file_info_t>& memory) { return memory.take(); }

void file_info_t::operator delete(void* p, internal::pool_batch_t<file_info_t>&) noexcept {
  internal::pool_of<file_info_t>().deallocate(p, sizeof(file_info_t));
}

void file_info_t::body_t::reset() noexcept {
  if (!data_)
    return;
  for (std::size_t i = 0; i < count_; ++i)
    blocks()[i].~block_ref_t();
  // The address of the extra fields and the name's length are both read from the allocation, so it
  // is given back last, and the counters that determine its size are cleared only afterwards.
  delete extra();
  internal::deallocate_bytes(data_, bytes_for(has_extra_, count_, name_length()));
  data_ = nullptr;
  count_ = 0;
  has_extra_ = 0;
}

// Builds the new allocation completely before the former one is released, because the name is
// often a view into the former one. For two positions, a name of 5 bytes and no extra fields it
// takes 4 + 2 * (handle size + 4) + 5 bytes. The extra fields themselves are neither copied nor
// deleted; only their address is written.
void file_info_t::body_t::relayout(std::size_t n, bool keep, std::string_view name, extra_t* extra) {
  std::byte* data = nullptr;
  if (n != 0 || !name.empty() || extra) {
    // The length is stored in 32 bits. Throwing here, like a failed allocation below, leaves the
    // former layout as it was.
    if (name.size() > UINT32_MAX)
      throw std::length_error("file name too long");
    data = static_cast<std::byte*>(internal::allocate_bytes(bytes_for(extra, n, name.size())));
    auto* at = data;
    if (extra) {
      std::memcpy(at, &extra, sizeof(extra));
      at += sizeof(extra);
    }
    auto length = static_cast<std::uint32_t>(name.size());
    std::memcpy(at, &length, sizeof(length));
    at += sizeof(length);
    // Keeping requires n to equal the present count, as both copies read n entries from the former
    // layout. Slots and local flags move along inside the words.
    if (keep) {
      // handles move over as bytes: the references go with them (none before the first layout)
      if (n != 0) {
        std::memcpy(at, blocks(), n * sizeof(block_ref_t));
        std::memcpy(at + n * sizeof(block_ref_t), words(), n * sizeof(std::uint32_t));
      }
    } else {
      for (std::size_t i = 0; i < n; ++i)
        new (at + i * sizeof(block_ref_t)) block_ref_t();
      for (std::size_t i = 0; i < n; ++i)
        new (at + n * sizeof(block_ref_t) + i * sizeof(std::uint32_t)) std::uint32_t(no_slot);
    }
    at += n * position_bytes;
    if (!name.empty()) // a name not laid out yet has no bytes at all
      std::memcpy(at, name.data(), name.size()); // may read the former data: released below
  }
  if (data_) {
    // Moved handles must not be destroyed here, or their references would be dropped twice;
    // without keep they were not copied and have to be released.
    if (!keep)
      for (std::size_t i = 0; i < count_; ++i)
        blocks()[i].~block_ref_t();
    // The size comes from the former count, extra flag and name length, so this has to run before
    // the members below are overwritten.
    internal::deallocate_bytes(data_, bytes_for(has_extra_, count_, name_length()));
  }
  data_ = data;
  count_ = static_cast<std::uint32_t>(n) & (~0u >> 1);
  has_extra_ = extra ? 1 : 0;
}

void file_info_t::body_t::assign(std::size_t n) { assign(n, name()); }

void file_info_t::body_t::assign(std::size_t n, std::string_view name) {
  // With the same count and name the allocation is reused and its positions emptied in place.
  // Either way the references are dropped without unlinking the blocks' entries, so the caller
  // releases the positions first, as reserve_blocks does.
  if (n == size() && name == this->name()) {
    for (std::size_t i = 0; i < n; ++i) {
      blocks()[i].reset();
      words()[i] = no_slot;
    }
    return;
  }
  relayout(n, false, name, extra());
}

void file_info_t::body_t::set_name(std::string_view name) {
  if (name != this->name())
    relayout(count_, true, name, extra());
}

void file_info_t::body_t::set_extra(std::unique_ptr<extra_t> extra) {
  auto* former = this->extra();
  relayout(count_, true, name(), extra.get());
  // Ownership passes only after relayout has succeeded; if it throws, the unique_ptr still deletes
  // the new fields and the former ones stay in use.
  extra.release();
  delete former;
}

// One prefix byte and two uuids of 16 bytes make the 33 bytes that make_from_db expects. The
// folder info must not be null.
std::string file_info_t::make_key(const uuid_t& uuid, const folder_info_t* folder_info) {
  std::string key;
  key.reserve(file_info_key_size);
  key += prefix_char(key_prefix_t::file_info);
  key += folder_info->get_uuid();
  key += as_view(uuid);
  return key;
}

utils::outcome::result<file_info_ptr_t> file_info_t::create(const uuid_t& uuid, const proto::FileInfo& info,
                                                            folder_info_t* folder_info) {
  // A message without blocks passes 0 here, which makes reserve_blocks derive the count for a live
  // file that has a size.
  return create(uuid, info, folder_info, static_cast<std::size_t>(info.blocks_size()));
}

utils::outcome::result<file_info_ptr_t> file_info_t::create(const uuid_t& uuid, const proto::FileInfo& info,
                                                            folder_info_t* folder_info, std::size_t blocks) {
  // A peer's name must never lead outside the folder.
  if (!is_safe_name(info.name()))
    return error_code_t::file_info_deserialization_failure;
  file_info_ptr_t file(new file_info_t(uuid, folder_info));
  file->body_.set_name(info.name());
  file->sequence_ = info.sequence();
  file->type_ = info.type();
  file->size_ = info.size();
  file->permissions_ = info.permissions();
  file->modified_s_ = info.modified_s();
  file->modified_ns_ = info.modified_ns();
  file->modified_by_ = info.modified_by();
  file->flags_ = stored_flags(info);
  if (!info.symlink_target().empty())
    file->extra().symlink_target = info.symlink_target();
  file->version_ = version_t(info.version());
  // A file of size 0 gets neither a block size nor positions, whatever the message says. Size,
  // block size and flags must be set before the next call, which reads them; if it fails, the
  // handle deletes the unfinished file.
  file->block_size_ = file->size_ ? info.block_size() : 0;
  BOOST_OUTCOME_TRY(file->reserve_blocks(file->size_ ? blocks : 0));
  return file;
}

template <typename Record>
utils::outcome::result<file_info_ptr_t> file_info_t::make_from_db(std::string_view key, const Record& record,
                                                                  folder_info_t* folder_info,
                                                                  internal::pool_batch_t<file_info_t>* memory) {
  if (key.size() != file_info_key_size)
    return error_code_t::invalid_file_info_key_length;
  if (!has_prefix(key, key_prefix_t::file_info))
    return error_code_t::invalid_file_info_prefix;
  file_info_ptr_t file(memory ? new (*memory) file_info_t(key, folder_info) : new file_info_t(key, folder_info));
  // A new file's parts are laid out once: its name with its positions.
  if (!is_safe_name(record.name()))
    return error_code_t::file_info_deserialization_failure;
  // The name is left out here and passed to reserve_blocks below, so that name and positions need
  // one layout instead of two.
  file->take_fields(record, false);
  BOOST_OUTCOME_TRY(file->reserve_blocks(file->size_ ? static_cast<std::size_t>(record.blocks_size()) : 0, record.name()));
  return file;
}

utils::outcome::result<file_info_ptr_t> file_info_t::create_from_db(std::string_view key, const db::FileInfo& record,
                                                                    folder_info_t* folder_info) {
  return make_from_db(key, record, folder_info);
}

utils::outcome::result<file_info_ptr_t> file_info_t::create_from_stored(std::string_view key,
                                                                        const stored_file_t& record,
                                                                        folder_info_t* folder_info,
                                                                        internal::pool_batch_t<file_info_t>* memory) {
  return make_from_db(key, record, folder_info, memory);
}

utils::outcome::result<void> file_info_t::fields_update(const db::FileInfo& record) { return update_from(record); }

template <typename Record> utils::outcome::result<void> file_info_t::update_from(const Record& record) {
  // Checked before any field is taken, so a refused name leaves the file unchanged.
  if (!is_safe_name(record.name()))
    return error_code_t::file_info_deserialization_failure;
  take_fields(record);
  auto n = size_ ? static_cast<std::size_t>(record.blocks_size()) : 0;
  // Empties the positions even when their number stays the same; the caller has to assign the
  // blocks again.
  return reserve_blocks(n);
}

namespace {
// One overload for each record form that take_fields accepts: the parsed message and the record
// read in place.
bool no_counters(const proto::Vector& version) noexcept { return version.counters_size() == 0; }
bool no_counters(std::span<const counter_t> version) noexcept { return version.empty(); }
} // namespace

template <typename Record> void file_info_t::take_fields(const Record& record, bool name) {
  if (name)
    body_.set_name(record.name());
  sequence_ = record.sequence();
  type_ = record.type();
  size_ = record.size();
  permissions_ = record.permissions();
  modified_s_ = record.modified_s();
  modified_ns_ = record.modified_ns();
  modified_by_ = record.modified_by();
  // Replaces the three stored bits and keeps those that live in memory only. A deleted and locked
  // file (9) updated from a record that is merely invalid (2) ends as invalid and locked (10).
  flags_ = (flags_ & ~(f_deleted | f_invalid | f_no_permissions)) | stored_flags(record);
  version_ = version_t(record.version());
  // Most files have none of the rare fields: no extra part is made and dropped for them.
  if (body_.extra() || !record.symlink_target().empty() || !record.source_device().empty() ||
      !no_counters(record.source_version())) {
    // An existing extra part is overwritten even with empty values, so that a former link target
    // or source does not survive the update. The drop comes last because it may free what the
    // reference points to.
    auto& more = extra();
    more.symlink_target = record.symlink_target();
    more.source_device = record.source_device();
    more.source_version = version_t(record.source_version());
    drop_empty_extra();
  }
  block_size_ = size_ ? record.block_size() : 0;
}

// The name passed on is a view into the body that is about to be replaced; this works because
// relayout copies it before releasing the former data.
utils::outcome::result<void> file_info_t::reserve_blocks(std::size_t n) { return reserve_blocks(n, get_name()); }

utils::outcome::result<void> file_info_t::reserve_blocks(std::size_t n, std::string_view name) {
  // Deleted and invalid files skip the size checks and the derived count; they get exactly the n
  // positions given.
  bool live = !is_deleted() && !is_invalid();
  if (live && size_ != 0) {
    // Also keeps a block size of zero or less away from the division below.
    if (size_ < 0 || block_size_ <= 0 || block_size_ > max_block_size)
      return error_code_t::invalid_block_size;
    if (n == 0) {
      // A derived count needs blocks no larger than the file. A given count is taken as it
      // stands: a file that shrank below its block size keeps that block size in one block.
      if (size_ >= min_block_size && size_ < block_size_)
        return error_code_t::invalid_block_size;
      // Rounds up without adding to the size first, which could overflow near the 64-bit limit.
      // 307200 bytes in blocks of 131072 give 2 + 1 = 3 positions.
      auto blocks = size_ / block_size_ + (size_ % block_size_ ? 1 : 0);
      // Tested before anything is allocated: 8 MiB in blocks of one byte would imply 8388608
      // positions, above the limit of 4194304.
      if (blocks > max_blocks)
        return error_code_t::invalid_block_size;
      n = static_cast<std::size_t>(blocks);
    }
  }
  if (n > static_cast<std::size_t>(max_blocks))
    return error_code_t::invalid_block_size;
  // Must come before assign, which drops references but does not remove this file's entries from
  // the blocks.
  remove_blocks();
  body_.assign(n, name);
  // Overrides the count left by remove_blocks: a deleted or invalid file misses nothing and so
  // counts as locally complete, even when it has positions.
  missing_ = live ? static_cast<std::uint32_t>(n) : 0;
  return utils::outcome::success();
}

// Undoes one link from both sides; an empty position is left alone. The reference goes last, since
// it may be the one that keeps the block alive during unlink_slot. The local flag and the missing
// count stay as they are.
void file_info_t::release_position(std::size_t index) noexcept {
  auto& block = body_.block(index);
  if (!block)
    return;
  auto slot = take_slot(static_cast<std::uint32_t>(index));
  if (slot != no_slot)
    block->unlink_slot(slot);
  block.reset();
}

void file_info_t::assign_block(const block_info_ptr_t& block, std::size_t index) {
  auto keep = block; // the position may hold the last other reference
  release_position(index);
  body_.block(index) = keep;
  // The slot returned by link is what release_position later hands back to the block. The index
  // must be below the reserved count; the position's local flag is preserved.
  body_.set_slot(index, keep->link(this, static_cast<std::uint32_t>(index)));
}

void file_info_t::remove_block(const block_info_ptr_t& block) {
  auto keep = block;
  // The loop runs to the end because a file with repeated content holds the same block at several
  // positions. The copy above keeps the block alive even if the argument refers to one of the
  // handles being released.
  for (std::size_t i = 0; i < body_.size(); ++i)
    if (body_.block(i).get() == keep.get())
      release_position(i);
}

void file_info_t::remove_blocks() {
  for (std::size_t i = 0; i < body_.size(); ++i) {
    release_position(i);
    body_.set_local(i, false);
  }
  missing_ = static_cast<std::uint32_t>(body_.size());
}

void file_info_t::mark_local_available(std::size_t index) noexcept {
  // Without this return a repeated call would lower the missing count twice for one position.
  if (body_.local(index))
    return;
  body_.set_local(index, true);
  // This very position's entry: another position of the same block may not be written yet.
  auto& block = body_.block(index);
  if (block && body_.slot(index) != no_slot)
    block->mark_local_slot(body_.slot(index));
  // The count is already 0 for a deleted or invalid file with positions; decrementing it would
  // wrap the 24-bit field to 16777215.
  if (missing_)
    --missing_;
}

std::int64_t file_info_t::get_size() const noexcept {
  return (is_file() && !is_deleted() && !is_invalid()) ? size_ : 0;
}

std::size_t file_info_t::expected_meta_size() const noexcept {
  // With 10 blocks, a name of 20 bytes, no link target and 2 version counters this gives 480 + 20
  // + 0 + 32 + 48 = 580.
  return 48 * body_.size() + get_name().size() + get_link_target().size() +
         16 * version_.size() + 48;
}

std::string file_info_t::get_full_name() const {
  if (!folder_info_ || !folder_info_->get_folder())
    return std::string(get_name());
  return fmt::format("{}/{}", folder_info_->get_folder()->get_label(), get_name());
}

const boost::filesystem::path& file_info_t::get_path() const {
  // Refused where the name entered the model; never join a hostile one.
  assert(is_safe_name(get_name()));
  // Called before the name is read, as creating the extra part moves the name's bytes. The cached
  // path then keeps that part from being dropped.
  auto& more = extra();
  if (!more.path)
    more.path = std::make_unique<boost::filesystem::path>(folder_info_->get_folder()->get_path() /
                                                          boost::filesystem::path(get_name().begin(), get_name().end()));
  return *more.path;
}

// Writes the raw size, not get_size(), so a deleted or invalid file keeps its recorded size. Of
// the flags, only the three stored ones are written.
template <typename Record> void file_info_t::fill_meta(Record& record) const {
  // the BEP and the stored form share these fields and their names
  record.set_name(std::string(get_name()));
  record.set_sequence(sequence_);
  record.set_type(type_);
  record.set_size(size_);
  record.set_permissions(permissions_);
  record.set_modified_s(modified_s_);
  record.set_modified_ns(modified_ns_);
  record.set_modified_by(modified_by_);
  record.set_deleted(is_deleted());
  record.set_invalid(is_invalid());
  record.set_no_permissions(has_no_permissions());
  version_.fill(*record.mutable_version());
  record.set_block_size(block_size_);
  record.set_symlink_target(get_link_target());
}

proto::FileInfo file_info_t::as_proto(bool with_blocks) const {
  proto::FileInfo info;
  fill_meta(info);
  if (!with_blocks)
    return info;
  // Offsets are running sums of the block sizes: blocks of 131072, 131072 and 45056 bytes start at
  // 0, 131072 and 262144.
  std::uint64_t offset = 0;
  for (std::size_t i = 0, n = body_.size(); i < n; ++i) {
    auto* block = body_.block(i).get();
    // A position without block (not assigned yet) has nothing to announce.
    if (!block)
      continue;
    *info.add_blocks() = block->as_bep(offset);
    offset += static_cast<std::uint64_t>(block->get_size());
  }
  // A file without positions that is not deleted is announced with a single block of length zero.
  if (type_ == proto::FILE && !is_deleted() && body_.empty()) {
    auto* block = info.add_blocks();
    block->set_hash(empty_data_hash());
    block->set_weak_hash(1); // Adler-32 of no data
    block->set_size(0);
    block->set_offset(0);
  }
  return info;
}

db::FileInfo file_info_t::as_db(bool with_blocks) const {
  db::FileInfo record;
  fill_meta(record);
  if (body_.extra()) {
    record.set_source_device(body_.extra()->source_device);
    body_.extra()->source_version.fill(*record.mutable_source_version());
  }
  // Only the hashes are stored, in position order; positions without a block are skipped.
  if (with_blocks)
    for (std::size_t i = 0, n = body_.size(); i < n; ++i)
      if (auto* block = body_.block(i).get())
        record.add_blocks(std::string(block->get_hash()));
  return record;
}

std::string file_info_t::serialize(bool with_blocks) const { return as_db(with_blocks).SerializeAsString(); }

// Stores the peer's device id and version rather than a pointer, so the peer file may be replaced
// or vanish later; get_source looks it up again. A file passed here needs a folder info with a
// device.
void file_info_t::set_source(const file_info_t* peer_file) {
  if (!peer_file) {
    if (body_.extra()) {
      body_.extra()->source_device.clear();
      body_.extra()->source_version = {};
      drop_empty_extra();
    }
    return;
  }
  auto& more = extra();
  more.source_device = peer_file->folder_info_->get_device()->get_sha256();
  more.source_version = peer_file->version_;
}

std::string_view file_info_t::get_source_device() const noexcept {
  return body_.extra() ? std::string_view(body_.extra()->source_device) : std::string_view{};
}

const version_t& file_info_t::get_source_version() const noexcept {
  static const version_t none;
  return body_.extra() ? body_.extra()->source_version : none;
}

file_info_ptr_t file_info_t::get_source() const noexcept {
  if (!body_.extra() || body_.extra()->source_device.empty())
    return {};
  auto* folder = folder_info_->get_folder();
  auto peer_info = folder->get_folder_infos().by_device_id(body_.extra()->source_device);
  if (!peer_info)
    return {};
  auto peer_file = peer_info->get_file_infos().by_name(get_name());
  // A source counts only while its version is the recorded one: if 5:2 was recorded and the peer
  // has moved on to 5:3, there is no source any more.
  if (!peer_file || compare(peer_file->version_, body_.extra()->source_version) != version_relation_t::identical)
    return {};
  return peer_file;
}

file_info_ptr_t file_info_t::local_file() const noexcept {
  auto* folder = folder_info_->get_folder();
  auto* cluster = folder->get_cluster();
  if (!cluster)
    return {};
  auto local_info = folder->get_folder_infos().by_device(*cluster->get_device());
  if (!local_info)
    return {};
  auto local = local_info->get_file_infos().by_name(get_name());
  // Sharing the name is not enough: the local file's recorded source must resolve to this very
  // object, not just to an equal one.
  if (!local || local->get_source().get() != this)
    return {};
  return local;
}

bool file_info_t::need_download(const file_info_t& peer_file) const {
  if (is_locked())
    return false;
  // The comparison is seen from the local file, so "older" means that the peer is ahead. With
  // identical versions a download is needed only while positions are missing, for example one of
  // three.
  switch (compare(version_, peer_file.version_)) {
  case version_relation_t::identical:
    return missing_ != 0;
  case version_relation_t::older:
    return true;
  case version_relation_t::newer:
    return false;
  case version_relation_t::conflict:
    break;
  }
  // Neither version includes the other, so the local file is kept; both are logged as lists of
  // counters.
  utils::get_logger("model")->critical("conflict handling is not available for = {}, '{}' vs '{}'", get_full_name(),
                                       format_version(version_), format_version(peer_file.version_));
  return false;
}

} // namespace tallowmere::model
