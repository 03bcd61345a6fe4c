#pragma once

/// File infos: one file, directory or symbolic link as one device has it in one folder.
///
/// Peer data is hostile: a name that could escape the folder (empty, absolute, an empty, "." or
/// ".." component, a NUL byte) is refused when a file info is made, and a block count that the
/// size and block size imply is bounded before anything is allocated.

#include "block_info.h"
#include "fwd.h"
#include "keys.h"
#include "map.h"
#include "utils/outcome.h"
#include "stored_record.h"
#include "version.h"
#include "internal/pool.h"
#include "db/structs.pb.h"
#include "proto/bep.pb.h"

#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::model {

/// Whether a file name (BEP form, "/" separators) stays inside its folder when joined to it.
[[nodiscard]] bool is_safe_name(std::string_view name) noexcept;

class file_info_t final : public boost::intrusive_ref_counter<file_info_t, boost::thread_unsafe_counter> {
public:
  /// Maps and blocks hold files by pooled handle.
  using handle_pooled_tag = void;

  // Bits 0-2 are stored and sent; the others live in memory only.
  static constexpr std::uint32_t f_deleted = 1 << 0;
  static constexpr std::uint32_t f_invalid = 1 << 1;
  static constexpr std::uint32_t f_no_permissions = 1 << 2;
  static constexpr std::uint32_t f_locked = 1 << 3;
  static constexpr std::uint32_t f_synchronizing = 1 << 4;
  static constexpr std::uint32_t f_unreachable = 1 << 5;
  static constexpr std::uint32_t f_unlocking = 1 << 6;

  static constexpr std::int32_t min_block_size = 128 << 10;
  static constexpr std::int32_t max_block_size = 16 << 20;
  /// Positions a size may imply: 64 TiB in blocks of 16 MiB.
  static constexpr std::int64_t max_blocks = std::int64_t{1} << 22;
  static_assert(max_blocks < (std::int64_t{1} << 24), "missing positions are counted in 24 bits");

  file_info_t(const uuid_t& uuid, folder_info_t* folder_info) noexcept;
  file_info_t(std::string_view key, folder_info_t* folder_info) noexcept;
  file_info_t(const file_info_t&) = delete;
  file_info_t& operator=(const file_info_t&) = delete;
  ~file_info_t();
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
  static void* operator new(std::size_t size, internal::pool_batch_t<file_info_t>& memory);
  static void operator delete(void* p, internal::pool_batch_t<file_info_t>& memory) noexcept;

  [[nodiscard]] static std::string make_key(const uuid_t& uuid, const folder_info_t* folder_info);
  /// From a BEP file info; the blocks are assigned by the caller.
  [[nodiscard]] static utils::outcome::result<file_info_ptr_t> create(const uuid_t& uuid, const proto::FileInfo& info,
                                                                     folder_info_t* folder_info);
  /// The same for a record without its blocks, of a file whose block count is known (a copy of
  /// another file): the count is not derived from size and block size.
  [[nodiscard]] static utils::outcome::result<file_info_ptr_t>
  create(const uuid_t& uuid, const proto::FileInfo& info, folder_info_t* folder_info, std::size_t blocks);
  [[nodiscard]] static utils::outcome::result<file_info_ptr_t>
  create_from_db(std::string_view key, const db::FileInfo& record, folder_info_t* folder_info);
  /// The same from a record read in place; the outcome is that of its parsed form.
  /// Its memory from `memory` when given (a thread making many).
  [[nodiscard]] static utils::outcome::result<file_info_ptr_t>
  create_from_stored(std::string_view key, const stored_file_t& record, folder_info_t* folder_info,
                     internal::pool_batch_t<file_info_t>* memory = nullptr);
  [[nodiscard]] utils::outcome::result<void> fields_update(const db::FileInfo& record);

  [[nodiscard]] proto::FileInfo as_proto(bool with_blocks = true) const;
  [[nodiscard]] db::FileInfo as_db(bool with_blocks = true) const;
  [[nodiscard]] std::string serialize(bool with_blocks = true) const;

  // -- identity and metadata --
  /// 0x13, the folder info's uuid, the file's own uuid.
  [[nodiscard]] std::string get_key() const;
  [[nodiscard]] std::string_view get_uuid() const noexcept { return {uuid_.data(), uuid_.size()}; }
  [[nodiscard]] std::string_view get_name() const noexcept { return body_.name(); }
  /// "{folder label}/{name}", for log lines.
  [[nodiscard]] std::string get_full_name() const;
  [[nodiscard]] folder_info_t* get_folder_info() const noexcept { return folder_info_; }
  [[nodiscard]] proto::FileInfoType get_type() const noexcept { return type_; }
  [[nodiscard]] bool is_file() const noexcept { return type_ == proto::FILE; }
  [[nodiscard]] bool is_dir() const noexcept { return type_ == proto::DIRECTORY; }
  [[nodiscard]] bool is_link() const noexcept { return type_ == proto::SYMLINK; }
  /// 0 for anything but a live regular file.
  [[nodiscard]] std::int64_t get_size() const noexcept;
  [[nodiscard]] std::int64_t get_raw_size() const noexcept { return size_; }
  [[nodiscard]] std::uint32_t get_permissions() const noexcept { return permissions_; }
  [[nodiscard]] std::int64_t get_modified_s() const noexcept { return modified_s_; }
  [[nodiscard]] std::int32_t get_modified_ns() const noexcept { return modified_ns_; }
  [[nodiscard]] std::uint64_t get_modified_by() const noexcept { return modified_by_; }
  [[nodiscard]] std::int64_t get_sequence() const noexcept { return sequence_; }
  void set_sequence(std::int64_t value) noexcept { sequence_ = value; }
  [[nodiscard]] std::int32_t get_block_size() const noexcept { return block_size_; }
  [[nodiscard]] const std::string& get_link_target() const noexcept;
  [[nodiscard]] const version_t& get_version() const noexcept { return version_; }
  [[nodiscard]] std::uint32_t get_flags() const noexcept { return flags_; }
  [[nodiscard]] std::uint64_t get_block_offset(std::size_t index) const noexcept {
    return static_cast<std::uint64_t>(index) * static_cast<std::uint64_t>(block_size_);
  }
  /// Estimated size of the encoded BEP file info; index messages are cut by it.
  [[nodiscard]] std::size_t expected_meta_size() const noexcept;
  /// The folder's path joined with the name; computed once.
  [[nodiscard]] const boost::filesystem::path& get_path() const;

  // -- flags --
  [[nodiscard]] bool is_deleted() const noexcept { return flags_ & f_deleted; }
  [[nodiscard]] bool is_invalid() const noexcept { return flags_ & f_invalid; }
  [[nodiscard]] bool has_no_permissions() const noexcept { return flags_ & f_no_permissions; }
  void lock() noexcept { flags_ |= f_locked; }
  void unlock() noexcept { flags_ &= ~f_locked; }
  [[nodiscard]] bool is_locked() const noexcept { return flags_ & f_locked; }
  void mark_synchronizing() noexcept { flags_ |= f_synchronizing; }
  void unmark_synchronizing() noexcept { flags_ &= ~f_synchronizing; }
  [[nodiscard]] bool is_synchronizing() const noexcept { return flags_ & f_synchronizing; }
  void mark_unreachable(bool value) noexcept { set_flag(f_unreachable, value); }
  [[nodiscard]] bool is_unreachable() const noexcept { return flags_ & f_unreachable; }
  void mark_unlocking(bool value) noexcept { set_flag(f_unlocking, value); }
  [[nodiscard]] bool is_unlocking() const noexcept { return flags_ & f_unlocking; }

  // -- blocks --
  [[nodiscard]] std::size_t get_blocks_count() const noexcept { return body_.size(); }
  /// The block at a position; null when none is assigned.
  [[nodiscard]] const block_info_ptr_t get_block(std::size_t index) const noexcept {
    return block_info_ptr_t(body_.block(index).get());
  }
  /// Stores the block at the position (releasing what was there) and links it back.
  void assign_block(const block_info_ptr_t& block, std::size_t index);
  /// Unlinks the file from the block and empties every position that held it.
  void remove_block(const block_info_ptr_t& block);
  /// Empties every position; none is present, all are missing.
  void remove_blocks();
  /// Makes n positions; n == 0 derives the count from size and block size.
  [[nodiscard]] utils::outcome::result<void> reserve_blocks(std::size_t n);
  /// Marks a position present locally; a position already marked is left as it is.
  void mark_local_available(std::size_t index) noexcept;
  [[nodiscard]] bool is_locally_available(std::size_t index) const noexcept { return body_.local(index); }
  [[nodiscard]] bool is_locally_complete() const noexcept { return missing_ == 0; }
  [[nodiscard]] bool is_partly_available() const noexcept { return missing_ < body_.size(); }
  [[nodiscard]] std::uint32_t get_missing() const noexcept { return missing_; }

  // -- sources and decisions --
  /// Records the peer file this local file is copied from, or clears it (null).
  void set_source(const file_info_t* peer_file);
  [[nodiscard]] std::string_view get_source_device() const noexcept;
  [[nodiscard]] const version_t& get_source_version() const noexcept;
  /// For a local file: the peer file it is copied from while that still has the recorded version.
  [[nodiscard]] file_info_ptr_t get_source() const noexcept;
  /// For a peer file: the local file whose source it is.
  [[nodiscard]] file_info_ptr_t local_file() const noexcept;
  /// Called on the local file: whether the peer's version must be downloaded.
  [[nodiscard]] bool need_download(const file_info_t& peer_file) const;

  [[nodiscard]] static std::string_view get_name_of(const file_info_t& file) noexcept { return file.get_name(); }
  [[nodiscard]] static std::string_view get_uuid_of(const file_info_t& file) noexcept { return file.get_uuid(); }

private:
  friend class block_info_t;
  // A slot fits 31 bits: a block's user entries would take 32 GiB before running out.
  static constexpr std::uint32_t local_bit = std::uint32_t(1) << 31;
  static constexpr std::uint32_t no_slot = local_bit - 1;

  using block_ref_t = internal::handle_ptr_t<block_info_t>;
  // Fields most files never use, kept apart to keep the common file small.
  struct extra_t {
    std::string symlink_target;
    std::string source_device;
    version_t source_version;
    std::unique_ptr<boost::filesystem::path> path;
  };
  // The file's variable part in one pooled allocation of exactly its size: the address of the
  // extra fields when there are any, the name's length, each position's block, each position's
  // slot in its block with the local flag in the top bit, then the name's bytes. Packed to 4
  // bytes so that the count shares a word of the file with nothing wasted.
#pragma pack(push, 4)
  class body_t {
  public:
    body_t() noexcept = default;
    body_t(const body_t&) = delete;
    body_t& operator=(const body_t&) = delete;
    ~body_t() { reset(); }

    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    [[nodiscard]] block_ref_t& block(std::size_t i) const noexcept { return blocks()[i]; }
    [[nodiscard]] std::uint32_t slot(std::size_t i) const noexcept { return words()[i] & no_slot; }
    void set_slot(std::size_t i, std::uint32_t slot) noexcept { words()[i] = (words()[i] & local_bit) | slot; }
    [[nodiscard]] bool local(std::size_t i) const noexcept { return words()[i] & local_bit; }
    void set_local(std::size_t i, bool value) noexcept {
      words()[i] = value ? (words()[i] | local_bit) : (words()[i] & ~local_bit);
    }
    [[nodiscard]] std::string_view name() const noexcept {
      if (!data_)
        return {};
      return {reinterpret_cast<const char*>(data_) + name_offset(), name_length()};
    }
    [[nodiscard]] extra_t* extra() const noexcept {
      if (!has_extra_)
        return nullptr;
      extra_t* extra;
      std::memcpy(&extra, data_, sizeof(extra));
      return extra;
    }
    /// Makes n empty positions (no block, no slot, not local) in place of the former ones.
    void assign(std::size_t n);
    /// The same, with the name laid out in the same step.
    void assign(std::size_t n, std::string_view name);
    void set_name(std::string_view name);
    /// Takes the extra fields (null: none) and deletes the former ones.
    void set_extra(std::unique_ptr<extra_t> extra);
    void reset() noexcept;

  private:
    static constexpr std::size_t position_bytes = sizeof(block_ref_t) + sizeof(std::uint32_t);
    static constexpr std::size_t bytes_for(bool extra, std::size_t n, std::size_t name) noexcept {
      return (extra ? sizeof(extra_t*) : 0) + sizeof(std::uint32_t) + n * position_bytes + name;
    }
    [[nodiscard]] std::size_t header() const noexcept { return has_extra_ ? sizeof(extra_t*) : 0; }
    [[nodiscard]] std::uint32_t name_length() const noexcept {
      std::uint32_t length;
      std::memcpy(&length, data_ + header(), sizeof(length));
      return length;
    }
    [[nodiscard]] std::size_t name_offset() const noexcept {
      return header() + sizeof(std::uint32_t) + count_ * position_bytes;
    }
    [[nodiscard]] block_ref_t* blocks() const noexcept {
      return reinterpret_cast<block_ref_t*>(data_ + header() + sizeof(std::uint32_t));
    }
    [[nodiscard]] std::uint32_t* words() const noexcept {
      return reinterpret_cast<std::uint32_t*>(data_ + header() + sizeof(std::uint32_t) + count_ * sizeof(block_ref_t));
    }
    /// Lays the parts out anew: n positions (the former ones moved over when `keep`, else empty
    /// ones in place of the released former ones), the name and the extra fields' address.
    void relayout(std::size_t n, bool keep, std::string_view name, extra_t* extra);

    std::uint32_t count_ : 31 = 0;
    std::uint32_t has_extra_ : 1 = 0;
    std::byte* data_ = nullptr;
  };
#pragma pack(pop)

  void set_flag(std::uint32_t flag, bool value) noexcept { flags_ = value ? (flags_ | flag) : (flags_ & ~flag); }
  template <typename Record>
  [[nodiscard]] static utils::outcome::result<file_info_ptr_t>
  make_from_db(std::string_view key, const Record& record, folder_info_t* folder_info,
               internal::pool_batch_t<file_info_t>* memory = nullptr);
  template <typename Record> [[nodiscard]] utils::outcome::result<void> update_from(const Record& record);
  /// Every stored field; the name too unless `name` is false (it is then laid out with the
  /// positions).
  template <typename Record> void take_fields(const Record& record, bool name = true);
  [[nodiscard]] utils::outcome::result<void> reserve_blocks(std::size_t n, std::string_view name);
  extra_t& extra() const;
  void drop_empty_extra();
  template <typename Record> void fill_meta(Record& record) const;
  template <typename Record> static std::uint32_t stored_flags(const Record& record) noexcept {
    return (record.deleted() ? f_deleted : 0u) | (record.invalid() ? f_invalid : 0u) |
           (record.no_permissions() ? f_no_permissions : 0u);
  }
  void release_position(std::size_t index) noexcept;

  // for the blocks: their entries of this file
  template <typename F> void for_each_slot_of(const block_info_t* block, F&& fn) const {
    auto handle = internal::handle_of(block);
    for (std::size_t i = 0, n = body_.size(); i < n; ++i)
      if (body_.block(i).handle() == handle && body_.slot(i) != no_slot)
        fn(static_cast<std::uint32_t>(i), body_.slot(i));
  }
  void relink_slot(std::uint32_t index, std::uint32_t slot) noexcept { body_.set_slot(index, slot); }
  std::uint32_t take_slot(std::uint32_t index) noexcept {
    auto slot = body_.slot(index);
    body_.set_slot(index, no_slot);
    return slot;
  }

  // Ordered to leave no padding: a folder holds up to millions of these.
  std::array<char, uuid_size> uuid_;
  proto::FileInfoType type_ = proto::FILE;
  std::uint32_t permissions_ = 0;
  std::int32_t modified_ns_ = 0;
  std::int32_t block_size_ = 0;
  std::uint32_t missing_ : 24 = 0; ///< positions are at most max_blocks
  std::uint32_t flags_ : 8 = 0;
  version_t version_;
  mutable body_t body_;
  folder_info_t* folder_info_;
  std::int64_t size_ = 0;
  std::int64_t modified_s_ = 0;
  std::uint64_t modified_by_ = 0;
  std::int64_t sequence_ = 0;
};

/// The files of one folder info, by name and by own uuid.
class file_infos_map_t : public generic_map_t<file_info_t, &file_info_t::get_uuid_of, &file_info_t::get_name_of> {
public:
  [[nodiscard]] file_info_ptr_t by_name(std::string_view name) const noexcept { return get<1>(name); }
  /// The current entry with the same own uuid as the given file (possibly a newer object).
  [[nodiscard]] file_info_ptr_t by_uuid(const file_info_t& file) const noexcept { return get<0>(file.get_uuid()); }
  [[nodiscard]] file_info_ptr_t by_uuid(std::string_view uuid) const noexcept { return get<0>(uuid); }
};

} // namespace tallowmere::model
