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
#include "utils/outcome.h"
#include "db/structs.pb.h"
#include "proto/bep.pb.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::model {

class block_info_t : public boost::intrusive_ref_counter<block_info_t, boost::thread_unsafe_counter> {
public:
  /// From a stored record: the key must be 33 bytes beginning with the block prefix.
  [[nodiscard]] static utils::outcome::result<block_info_ptr_t> create(std::string_view key,
                                                                      const db::BlockInfo& record);
  /// From a BEP block: the hash must be exactly 32 bytes (a peer's shorter hash would otherwise
  /// alias the zero-padded key of another block).
  [[nodiscard]] static utils::outcome::result<block_info_ptr_t> create_from_proto(const proto::BlockInfo& block);

  block_info_t(const block_info_t&) = delete;
  block_info_t& operator=(const block_info_t&) = delete;
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
  ~block_info_t();

  [[nodiscard]] std::string serialize() const;
  [[nodiscard]] proto::BlockInfo as_bep(std::uint64_t offset) const;

  /// 0x17 followed by the hash.
  [[nodiscard]] std::string get_key() const;
  [[nodiscard]] std::string_view get_hash() const noexcept { return {hash_.data(), hash_.size()}; }
  [[nodiscard]] std::uint32_t get_weak_hash() const noexcept { return weak_hash_; }
  [[nodiscard]] std::int32_t get_size() const noexcept { return size_; }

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

  void lock() noexcept { ++locks_; }
  void unlock() noexcept { --locks_; }
  [[nodiscard]] bool is_locked() const noexcept { return locks_ != 0; }

  [[nodiscard]] static std::string_view get_hash_of(const block_info_t& block) noexcept { return block.get_hash(); }

private:
  friend class file_info_t;

  static constexpr std::uint32_t local_bit = std::uint32_t(1) << 31;

  // 12 bytes: a block shared by a million files holds a million of these.
#pragma pack(push, 4)
  struct entry_t {
    file_info_t* file; ///< null: removed
    std::uint32_t word; ///< the position, and local_bit when present locally there
    [[nodiscard]] std::uint32_t index() const noexcept { return word & ~local_bit; }
    [[nodiscard]] bool local() const noexcept { return word & local_bit; }
  };
#pragma pack(pop)
  // Most blocks have one user, kept inline; more users live in a vector with tombstones.
  struct many_t {
    std::vector<entry_t> items;
    std::uint32_t dead = 0;
    std::uint32_t first_local = 0; ///< no local entry stands before this slot
    std::uint32_t local_count = 0; ///< entries present locally
  };
  // The users: null (none), the one user's file, or a many_t pointer tagged in its low bit.
  static constexpr std::uintptr_t many_tag = 1;

  block_info_t(std::string_view hash, std::uint32_t weak_hash, std::int32_t size) noexcept;

  /// Appends (file, index); the entry is local when the data is local somewhere. Returns its slot.
  std::uint32_t link(file_info_t* file, std::uint32_t index);
  void unlink_slot(std::uint32_t slot) noexcept;
  /// Marks one slot local; false when it already was.
  bool mark_local_slot(std::uint32_t slot) noexcept;
  /// Drops the tombstones, telling each moved entry's file its new slot.
  void compact() noexcept;
  [[nodiscard]] file_block_t make_file_block(const entry_t& entry) const noexcept;
  // The users word is kept in two halves so that a block packs into 60 bytes.
  [[nodiscard]] std::uintptr_t users() const noexcept {
    std::uintptr_t value;
    std::memcpy(&value, users_, sizeof(value));
    return value;
  }
  void set_users(std::uintptr_t value) noexcept { std::memcpy(users_, &value, sizeof(value)); }
  [[nodiscard]] bool has_many() const noexcept { return users() & many_tag; }
  [[nodiscard]] many_t& many() const noexcept { return *reinterpret_cast<many_t*>(users() & ~many_tag); }
  [[nodiscard]] file_info_t* one_file() const noexcept { return reinterpret_cast<file_info_t*>(users()); }
  [[nodiscard]] entry_t one_entry() const noexcept { return {one_file(), one_}; }
  [[nodiscard]] std::uint32_t local_count() const noexcept {
    return has_many() ? many().local_count : (one_ & local_bit) ? 1 : 0;
  }

  std::uint32_t weak_hash_;
  std::int32_t size_;
  std::uint32_t locks_ = 0;
  std::array<char, digest_size> hash_;
  std::uint32_t users_[sizeof(std::uintptr_t) / sizeof(std::uint32_t)] = {};
  std::uint32_t one_ = 0; ///< the one user's position and local bit
};

/// The cluster's blocks, by hash.
class block_infos_map_t : public generic_map_t<block_info_t, &block_info_t::get_hash_of> {
public:
  [[nodiscard]] block_info_ptr_t by_hash(std::string_view hash) const noexcept { return get<0>(hash); }
};

} // namespace tallowmere::model
