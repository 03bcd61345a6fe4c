/*
 * Keeps track of which file positions use a block, which of them have the data locally, and how
 * many locks it has. A single user is packed into users_ and one_; a second user, or a lock count
 * too large for its bits, moves everything into a many_t. Removing the last entry goes back to the
 * packed form if the lock count fits. Files remember the slots that link() returns, and compact()
 * tells them of changes, so a slot number must not be kept across unlink_slot().
 */
#include "block_info.h"

#include "error.h"
#include "file_info.h"
#include "internal/pool.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace tallowmere::model {


static_assert(file_info_t::max_blocks <= (std::int64_t{1} << 22), "a position fits below the lock count");

namespace {
// Below this many tombstones a block does not bother to compact.
constexpr std::uint32_t min_compaction = 16;
} // namespace

block_info_t::block_info_t(std::string_view hash, std::uint32_t weak_hash, std::int32_t size) noexcept
    : weak_hash_{weak_hash}, size_{size} {
  // A short hash would be padded with zero bytes and a long one cut; both create functions check
  // the length before they get here.
  hash_.fill(0);
  std::memcpy(hash_.data(), hash.data(), std::min(hash.size(), digest_size));
}

block_info_t::~block_info_t() {
  // Only a many_t is owned; a single user's handle refers to a file that the block does not keep
  // alive.
  if (has_many())
    delete &many();
}

void* block_info_t::operator new(std::size_t size) { return internal::pool_of<block_info_t>().allocate(size); }

void block_info_t::operator delete(void* p, std::size_t size) noexcept {
  internal::pool_of<block_info_t>().deallocate(p, size);
}

// A block built in batch memory is still freed by the ordinary operator delete, which returns it
// to the pool.
void* block_info_t::operator new(std::size_t, internal::pool_batch_t<block_info_t>& memory) { return memory.take(); }

void block_info_t::operator delete(void* p, internal::pool_batch_t<block_info_t>&) noexcept {
  internal::pool_of<block_info_t>().deallocate(p, sizeof(block_info_t));
}

std::string block_info_t::get_key() const {
  std::string key;
  key.reserve(block_key_size);
  key += prefix_char(key_prefix_t::block_info);
  key += get_hash();
  return key;
}

std::size_t block_info_t::usages() const noexcept {
  if (has_many())
    return many().items.size() - many().dead;
  return users_ ? 1 : 0;
}

utils::outcome::result<block_info_ptr_t> block_info_t::create(std::string_view key, const db::BlockInfo& record,
                                                              internal::pool_batch_t<block_info_t>* memory) {
  if (key.size() != block_key_size)
    return error_code_t::invalid_block_key_length;
  if (!has_prefix(key, key_prefix_t::block_info))
    return error_code_t::invalid_block_key_prefix;
  if (memory)
    return block_info_ptr_t(new (*memory) block_info_t(key.substr(1), record.weak_hash(), record.size()));
  return block_info_ptr_t(new block_info_t(key.substr(1), record.weak_hash(), record.size()));
}

utils::outcome::result<block_info_ptr_t> block_info_t::create_from_proto(const proto::BlockInfo& block) {
  if (block.hash().size() != digest_size)
    return error_code_t::invalid_block_key_length;
  return block_info_ptr_t(new block_info_t(block.hash(), block.weak_hash(), block.size()));
}

// The hash is left out because it is the record's key, from which create() takes it back.
std::string block_info_t::serialize() const {
  db::BlockInfo record;
  record.set_weak_hash(weak_hash_);
  record.set_size(size_);
  return record.SerializeAsString();
}

// The offset comes from the caller, as one block can lie at different places in many files.
proto::BlockInfo block_info_t::as_bep(std::uint64_t offset) const {
  proto::BlockInfo block;
  block.set_hash(std::string(get_hash()));
  block.set_weak_hash(weak_hash_);
  block.set_size(size_);
  block.set_offset(static_cast<std::int64_t>(offset));
  return block;
}

// The block's own words change only after the allocations, so an exception leaves it as it was.
void block_info_t::make_many() {
  auto many = std::make_unique<many_t>();
  if (users_) {
    many->items.reserve(2);
    many->items.push_back(one_entry());
    many->local_count = (one_ & local_bit) ? 1 : 0;
  }
  many->locks = (one_ & lock_mask) >> lock_shift;
  one_ = 0;
  set_many(many.release());
}

// The packed count has nine bits, 22 to 30, and so reaches 511. The 512th lock moves it into a
// many_t first, since adding one more unit would carry into the local bit.
void block_info_t::lock() {
  if (!has_many() && (one_ & lock_mask) == lock_mask)
    make_many();
  if (has_many())
    ++many().locks;
  else
    one_ += lock_unit;
}

// Must pair with an earlier lock(): the count is not checked for zero, and a packed one would
// borrow from the local bit.
void block_info_t::unlock() noexcept {
  if (has_many())
    --many().locks;
  else
    one_ -= lock_unit;
}

std::uint32_t block_info_t::link(file_info_t* file, std::uint32_t index) {
  if (!users_) {
    users_ = internal::handle_of(file);
    one_ = (one_ & lock_mask) | index; // with no users the data is nowhere local
    return 0;
  }
  bool local = local_count() != 0;
  if (!has_many())
    make_many();
  auto& many = this->many();
  // first_local stays right without an update: if the new entry is local, another local entry
  // already stands before it.
  many.items.push_back(entry_t{internal::handle_of(file), index | (local ? local_bit : 0)});
  if (local)
    ++many.local_count;
  return static_cast<std::uint32_t>(many.items.size() - 1);
}

void block_info_t::unlink_slot(std::uint32_t slot) noexcept {
  if (!has_many()) {
    users_ = 0;
    one_ &= lock_mask;
    return;
  }
  auto& many = this->many();
  auto& entry = many.items[slot];
  if (!entry.file)
    return;
  if (entry.local())
    --many.local_count;
  entry = entry_t{0, 0};
  ++many.dead;
  // Popping dead entries off the tail moves no live one. With a live slot 0 and a dead slot 1,
  // removing slot 2 drops both 2 and 1 and leaves dead at 0.
  while (!many.items.empty() && !many.items.back().file) {
    many.items.pop_back();
    --many.dead;
  }
  if (many.items.empty()) {
    // the lock count goes back into the user word when it fits there
    if (many.locks > (lock_mask >> lock_shift))
      return;
    one_ = many.locks << lock_shift;
    delete &many;
    users_ = 0;
    return;
  }
  // With 16 dead entries, 31 slots are compacted (32 > 31) but 32 are not.
  if (many.dead >= min_compaction && many.dead * 2 > many.items.size())
    compact();
}

void block_info_t::compact() noexcept {
  auto& items = many().items;
  std::uint32_t out = 0;
  for (std::uint32_t in = 0; in < items.size(); ++in) {
    auto& entry = items[in];
    if (!entry.file)
      continue;
    // Entries before the first tombstone keep their slots, so their files need no call. Moving
    // down in order keeps the link order.
    if (out != in) {
      items[out] = entry;
      internal::object_of<file_info_t>(entry.file)->relink_slot(items[out].index(), out);
    }
    ++out;
  }
  items.resize(out);
  many().dead = 0;
  // Zero is a valid lower bound for any layout; local_file() moves it up again.
  many().first_local = 0;
}

// In the packed form the slot is ignored, as the one user can only be in slot 0.
bool block_info_t::mark_local_slot(std::uint32_t slot) noexcept {
  if (!has_many()) {
    if (!users_ || (one_ & local_bit))
      return false;
    one_ |= local_bit;
    return true;
  }
  auto& many = this->many();
  auto& entry = many.items[slot];
  if (!entry.file || entry.local())
    return false;
  entry.word |= local_bit;
  ++many.local_count;
  many.first_local = std::min(many.first_local, slot);
  return true;
}

std::vector<std::uint32_t> block_info_t::unlink(file_info_t* file) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found; // (slot, index)
  // Slots are collected before any is removed, since removal changes them. Pairs (5, 0) and (2, 7)
  // sort to return positions 7, 0, while slot 5 is unlinked first.
  file->for_each_slot_of(this, [&](std::uint32_t index, std::uint32_t slot) { found.emplace_back(slot, index); });
  std::sort(found.begin(), found.end());
  std::vector<std::uint32_t> indices;
  indices.reserve(found.size());
  for (auto& entry : found)
    indices.push_back(entry.second);
  // Latest slot first, so the tail pops off; the slot is read afresh, as a compaction moves them.
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    unlink_slot(file->take_slot(it->second));
  return indices;
}

void block_info_t::mark_local_available(file_info_t* file) noexcept {
  // The largest value stands for no slot found; it remains when the file does not use this block,
  // and nothing is marked.
  auto first = std::uint32_t(-1);
  file->for_each_slot_of(this, [&](std::uint32_t, std::uint32_t slot) { first = std::min(first, slot); });
  if (first != std::uint32_t(-1))
    mark_local_slot(first);
}

file_block_t block_info_t::local_file() const noexcept {
  if (!is_local_somewhere())
    return {};
  if (!has_many())
    return make_file_block(one_entry());
  auto& many = this->many();
  for (auto slot = many.first_local; slot < many.items.size(); ++slot) {
    auto& entry = many.items[slot];
    if (entry.file && entry.local()) {
      // Stores the find so that the next search starts here: if slot 6 is the first local one,
      // slots 0 to 5 are not scanned again. This writes to shared state although the method is
      // const, so concurrent calls on one block need outside synchronisation.
      many.first_local = slot;
      return make_file_block(entry);
    }
  }
  return {};
}

std::vector<file_block_t> block_info_t::get_file_blocks() const {
  std::vector<file_block_t> result;
  result.reserve(usages());
  if (!has_many()) {
    if (users_)
      result.push_back(make_file_block(one_entry()));
    return result;
  }
  for (auto& entry : many().items)
    if (entry.file)
      result.push_back(make_file_block(entry));
  return result;
}

file_block_t block_info_t::make_file_block(const entry_t& entry) const noexcept {
  // The result holds a non-const block pointer, so const is cast away here. The entry must be
  // live, as its handle is resolved to a file.
  return {const_cast<block_info_t*>(this), internal::object_of<file_info_t>(entry.file), entry.index(), entry.local()};
}

} // namespace tallowmere::model
