#include "block_info.h"

#include "error.h"
#include "file_info.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tallowmere::model {

namespace {
// Below this many tombstones a block does not bother to compact.
constexpr std::uint32_t min_compaction = 16;
} // namespace

block_info_t::block_info_t(std::string_view hash, std::uint32_t weak_hash, std::int32_t size) noexcept
    : weak_hash_{weak_hash}, size_{size} {
  key_.fill(0);
  key_[0] = prefix_char(key_prefix_t::block_info);
  std::memcpy(key_.data() + 1, hash.data(), std::min(hash.size(), digest_size));
}

block_info_t::~block_info_t() = default;

utils::outcome::result<block_info_ptr_t> block_info_t::create(std::string_view key, const db::BlockInfo& record) {
  if (key.size() != block_key_size)
    return error_code_t::invalid_block_key_length;
  if (!has_prefix(key, key_prefix_t::block_info))
    return error_code_t::invalid_block_key_prefix;
  return block_info_ptr_t(new block_info_t(key.substr(1), record.weak_hash(), record.size()));
}

utils::outcome::result<block_info_ptr_t> block_info_t::create_from_proto(const proto::BlockInfo& block) {
  if (block.hash().size() != digest_size)
    return error_code_t::invalid_block_key_length;
  return block_info_ptr_t(new block_info_t(block.hash(), block.weak_hash(), block.size()));
}

std::string block_info_t::serialize() const {
  db::BlockInfo record;
  record.set_weak_hash(weak_hash_);
  record.set_size(size_);
  return record.SerializeAsString();
}

proto::BlockInfo block_info_t::as_bep(std::uint64_t offset) const {
  proto::BlockInfo block;
  block.set_hash(std::string(get_hash()));
  block.set_weak_hash(weak_hash_);
  block.set_size(size_);
  block.set_offset(static_cast<std::int64_t>(offset));
  return block;
}

std::uint32_t block_info_t::link(file_info_t* file, std::uint32_t index) {
  bool local = local_count_ != 0;
  entries_.push_back(entry_t{file, index, local});
  if (local)
    ++local_count_;
  return static_cast<std::uint32_t>(entries_.size() - 1);
}

void block_info_t::unlink_slot(std::uint32_t slot) noexcept {
  auto& entry = entries_[slot];
  if (!entry.file)
    return;
  if (entry.local)
    --local_count_;
  entry = entry_t{nullptr, 0, false};
  ++dead_;
  while (!entries_.empty() && !entries_.back().file) {
    entries_.pop_back();
    --dead_;
  }
  if (dead_ >= min_compaction && dead_ * 2 > entries_.size())
    compact();
}

void block_info_t::compact() noexcept {
  std::uint32_t out = 0;
  for (std::uint32_t in = 0; in < entries_.size(); ++in) {
    auto& entry = entries_[in];
    if (!entry.file)
      continue;
    if (out != in) {
      entries_[out] = entry;
      entry.file->relink_slot(entries_[out].index, out);
    }
    ++out;
  }
  entries_.resize(out);
  dead_ = 0;
  first_local_ = 0;
}

bool block_info_t::mark_local_slot(std::uint32_t slot) noexcept {
  auto& entry = entries_[slot];
  if (!entry.file || entry.local)
    return false;
  entry.local = true;
  ++local_count_;
  first_local_ = std::min(first_local_, slot);
  return true;
}

std::vector<std::uint32_t> block_info_t::unlink(file_info_t* file) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found; // (slot, index)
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
  auto first = std::uint32_t(-1);
  file->for_each_slot_of(this, [&](std::uint32_t, std::uint32_t slot) { first = std::min(first, slot); });
  if (first != std::uint32_t(-1))
    mark_local_slot(first);
}

file_block_t block_info_t::local_file() const noexcept {
  if (local_count_ == 0)
    return {};
  for (auto slot = first_local_; slot < entries_.size(); ++slot) {
    auto& entry = entries_[slot];
    if (entry.file && entry.local) {
      first_local_ = slot;
      return make_file_block(entry);
    }
  }
  return {};
}

std::vector<file_block_t> block_info_t::get_file_blocks() const {
  std::vector<file_block_t> result;
  result.reserve(usages());
  for (auto& entry : entries_)
    if (entry.file)
      result.push_back(make_file_block(entry));
  return result;
}

file_block_t block_info_t::make_file_block(const entry_t& entry) const noexcept {
  return {const_cast<block_info_t*>(this), entry.file, entry.index, entry.local};
}

} // namespace tallowmere::model
