#pragma once

/// Blocks: file content identified by its SHA-256 hash, one per distinct hash in a cluster,
/// shared by every file (local or a peer's) that has that content somewhere.
///
/// A block knows its users, (file, position) entries in link order, each flagged when the data
/// is present locally there. Blocks of sparse or duplicated files have many users, so linking,
/// unlinking one position and the local-availability test take constant (amortised) time: the
/// file remembers the slot of each of its positions here, removed entries are tombstones until
/// they outnumber the live ones, and the number of local entries is counted.

#include "file_block.h"
#include "fwd.h"
#include "keys.h"
#include "map.h"
#include "internal/pool.h"
#include "utils/outcome.h"
#include "db/structs.pb.h"
#include "proto/bep.pb.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::model {

class block_info_t final : public boost::intrusive_ref_counter<block_info_t, boost::thread_unsafe_counter> {
public:
  /// Maps and files hold blocks by pooled handle.
  using handle_pooled_tag = void;

  /// From a stored record: the key must be 33 bytes beginning with the block prefix.
  /// Its memory from `memory` when given (a thread making many).
  [[nodiscard]] static utils::outcome::result<block_info_ptr_t>
  create(std::string_view key, const db::BlockInfo& record, internal::pool_batch_t<block_info_t>* memory = nullptr);
  /// From a BEP block: the hash must be exactly 32 bytes (a peer's shorter hash would otherwise
  /// alias the zero-padded key of another block).
  [[nodiscard]] static utils::outcome::result<block_info_ptr_t> create_from_proto(const proto::BlockInfo& block);

  block_info_t(const block_info_t&) = delete;
  block_info_t& operator=(const block_info_t&) = delete;
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
  static void* operator new(std::size_t size, internal::pool_batch_t<block_info_t>& memory);
  static void operator delete(void* p, internal::pool_batch_t<block_info_t>& memory) noexcept;
  ~block_info_t();

  [[nodiscard]] std::string serialize() const;
  [[nodiscard]] proto::BlockInfo as_bep(std::uint64_t offset) const;

  /// 0x17 followed by the hash.
  [[nodiscard]] std::string get_key() const;
  [[nodiscard]] std::string_view get_hash() const noexcept { return {hash_.data(), hash_.size()}; }
  [[nodiscard]] std::uint32_t get_weak_hash() const noexcept { return weak_hash_; }
  [[nodiscard]] std::int32_t get_size() const noexcept { return size_; }
  /// A local scan's size of the data, which wins over what a peer said of the hash.
  void set_size(std::int32_t size) noexcept { size_ = size; }

  /// Removes every entry of the file (the others keep their order); returns the removed
  /// entries' positions in their former order. The file's positions still hold the block.
  std::vector<std::uint32_t> unlink(file_info_t* file);
  /// Marks the first entry that links this block to the file as present locally.
  void mark_local_available(file_info_t* file) noexcept;
  /// The first entry present locally, or an empty entry when the block is nowhere local.
  [[nodiscard]] file_block_t local_file() const noexcept;
  [[nodiscard]] bool is_local_somewhere() const noexcept { return local_count() != 0; }

  /// The live entries in link order.
  [[nodiscard]] std::vector<file_block_t> get_file_blocks() const;
  /// Number of (file, position) users.
  [[nodiscard]] std::size_t usages() const noexcept;

  void lock();
  void unlock() noexcept;
  [[nodiscard]] bool is_locked() const noexcept {
    return has_many() ? many().locks != 0 : (one_ & lock_mask) != 0;
  }

  [[nodiscard]] static std::string_view get_hash_of(const block_info_t& block) noexcept { return block.get_hash(); }

private:
  friend class file_info_t;

  static constexpr std::uint32_t local_bit = std::uint32_t(1) << 31;
  // Without a many_t, the one user's word keeps the lock count between its position (positions
  // are below 2^22) and its local bit; a count that outgrows the room moves into a many_t.
  static constexpr unsigned lock_shift = 22;
  static constexpr std::uint32_t lock_unit = std::uint32_t(1) << lock_shift;
  static constexpr std::uint32_t lock_mask = local_bit - lock_unit;

  // 8 bytes: a block shared by a million files holds a million of these.
  struct entry_t {
    std::uint32_t file; ///< the file's handle; 0: removed
    std::uint32_t word; ///< the position, and local_bit when present locally there
    [[nodiscard]] std::uint32_t index() const noexcept { return word & ~local_bit; }
    [[nodiscard]] bool local() const noexcept { return word & local_bit; }
  };
  // Most blocks have one user, kept inline; more users live in a vector with tombstones.
  struct many_t {
    std::vector<entry_t> items;
    std::uint32_t dead = 0;
    std::uint32_t first_local = 0; ///< no local entry stands before this slot
    std::uint32_t local_count = 0; ///< entries present locally
    std::uint32_t locks = 0;
    static void* operator new(std::size_t size) { return internal::pool_of<many_t>().allocate(size); }
    static void operator delete(void* p, std::size_t size) noexcept { internal::pool_of<many_t>().deallocate(p, size); }
  };
  // The users: 0 (none), the one user's file handle, or the handle of a many_t tagged in the top bit.
  static constexpr std::uint32_t many_tag = std::uint32_t(1) << 31;

  block_info_t(std::string_view hash, std::uint32_t weak_hash, std::int32_t size) noexcept;

  /// Appends (file, index); the entry is local when the data is local somewhere. Returns its slot.
  std::uint32_t link(file_info_t* file, std::uint32_t index);
  void unlink_slot(std::uint32_t slot) noexcept;
  /// Marks one slot local; false when it already was.
  bool mark_local_slot(std::uint32_t slot) noexcept;
  /// Drops the tombstones, telling each moved entry's file its new slot.
  void compact() noexcept;
  [[nodiscard]] file_block_t make_file_block(const entry_t& entry) const noexcept;
  [[nodiscard]] bool has_many() const noexcept { return users_ & many_tag; }
  [[nodiscard]] many_t& many() const noexcept { return *internal::object_of<many_t>(users_ & ~many_tag); }
  void set_many(many_t* many) noexcept { users_ = internal::handle_of(many) | many_tag; }
  [[nodiscard]] entry_t one_entry() const noexcept { return {users_, one_ & ~lock_mask}; }
  /// Moves the one user (if any) and the lock count into a many_t.
  void make_many();
  [[nodiscard]] std::uint32_t local_count() const noexcept {
    return has_many() ? many().local_count : (one_ & local_bit) ? 1 : 0;
  }

  std::uint32_t weak_hash_;
  std::int32_t size_;
  std::array<char, digest_size> hash_;
  std::uint32_t users_ = 0;
  std::uint32_t one_ = 0; ///< the one user's position, the lock count and the local bit
};

/// The cluster's blocks, by hash.
class block_infos_map_t : public generic_map_t<block_info_t, &block_info_t::get_hash_of> {
public:
  [[nodiscard]] block_info_ptr_t by_hash(std::string_view hash) const noexcept { return get<0>(hash); }
  [[nodiscard]] block_info_ptr_t by_hash(const detail::hashed_key_t& hash) const noexcept { return get<0>(hash); }
};

} // namespace tallowmere::model
