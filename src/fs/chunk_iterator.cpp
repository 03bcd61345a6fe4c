/*
 * Turns a file into numbered blocks for hashing and books each digest reply against its block's
 * index. The re-check counts a block as queued only once it is read, and expects `ack_hashing` and
 * then `ack_block` for each reply. The new-file reader does all its accounting in `next_block`,
 * whether the bytes are read here or elsewhere; `ack` or `fail` then takes the block out of
 * flight. In both, an invalid state is final and ends reading.
 */
#include "fs/chunk_iterator.h"

#include "fs/utils.h"
#include "model/file_info.h"

#include <algorithm>
#include <cerrno>

namespace tallowmere::fs {

namespace {
// True for an empty view as well, so a block of length 0 ends a re-check like a block of zeros.
bool all_zero(std::string_view bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// A buffer handed back at the block size is neither cleared nor allocated again: only growing
// it fills the new part.
utils::outcome::result<void> read_into(file_t& file, std::uint64_t offset, std::size_t length, std::string& buffer) {
  buffer.resize(length);
  return file.read(offset, std::span<char>(buffer));
}
} // namespace

// `unhashed_` is computed from the member `source_`, as the parameter is already moved from; this
// relies on `source_` being declared before it.
chunk_iterator_t::chunk_iterator_t(scan_task_ptr_t task, model::file_info_ptr_t file, model::file_info_ptr_t source,
                                   file_ptr_t backend)
    : task_{std::move(task)}, file_{std::move(file)}, source_{std::move(source)}, backend_{std::move(backend)},
      unhashed_{static_cast<std::uint32_t>(source_->get_blocks_count())} {}

std::uint64_t chunk_iterator_t::block_count() const noexcept { return source_->get_blocks_count(); }

bool chunk_iterator_t::has_more_chunks() const noexcept {
  return !stopped_ && !invalid_ && next_index_ < block_count();
}

utils::outcome::result<chunk_t> chunk_iterator_t::read(std::string buffer) {
  auto block_size = static_cast<std::uint64_t>(source_->get_block_size());
  auto size = static_cast<std::uint64_t>(source_->get_size());
  auto n = next_index_;
  auto offset = n * block_size;
  auto length = block_size;
  // With a size of 300 and blocks of 128, block 2 starts at 256 and gets 300 - 256 = 44 bytes.
  if (size < offset + block_size) // the last block
    length = size > offset ? size - offset : 0;
  if (auto r = read_into(*backend_, offset, static_cast<std::size_t>(length), buffer); !r) {
    stopped_ = true;
    return r.error();
  }
  if (all_zero(buffer)) {
    stopped_ = true;
    // Takes off this block and all behind it: with 10 blocks and zeros at block 4, 6 go, and the
    // replies for blocks 0 to 3 account for the rest.
    unhashed_ -= static_cast<std::uint32_t>(block_count() - n);
    return chunk_t{};
  }
  ++queued_;
  ++next_index_;
  return chunk_t{std::move(buffer), static_cast<std::uint32_t>(n)};
}

void chunk_iterator_t::ack_hashing() noexcept {
  --queued_;
  --unhashed_;
}

bool chunk_iterator_t::ack_block(std::string_view digest, std::uint64_t index) {
  auto block = index < block_count() ? source_->get_block(static_cast<std::size_t>(index)) : model::block_info_ptr_t{};
  // An index past the end has a null block and so fails like a wrong digest.
  if (digest.size() != 32 || !block || block->get_hash() != digest) {
    invalid_ = true;
    return false;
  }
  if (static_cast<std::int64_t>(index) != last_good_ + 1) {
    out_of_order_.insert(index);
    return true;
  }
  last_good_ = static_cast<std::int64_t>(index);
  // The set is sorted, so its front is the only candidate to close the gap. With `last_good_` at 1
  // and 3 and 4 waiting, block 2 moves it to 2 and the loop on to 4.
  while (!out_of_order_.empty() && *out_of_order_.begin() == static_cast<std::uint64_t>(last_good_ + 1)) {
    last_good_ = static_cast<std::int64_t>(*out_of_order_.begin());
    out_of_order_.erase(out_of_order_.begin());
  }
  return true;
}

new_chunk_iterator_t::new_chunk_iterator_t(scan_task_ptr_t task, proto::FileInfo metadata, file_ptr_t backend,
                                           hasher::read_source_ptr_t source, std::optional<model::version_t> basis)
    : task_{std::move(task)}, metadata_{std::move(metadata)}, basis_{std::move(basis)}, backend_{std::move(backend)},
      source_{std::move(source)} {
  if (metadata_.type() != proto::FILE)
    return; // a symbolic link: nothing to read
  size_ = static_cast<std::uint64_t>(std::max<std::int64_t>(metadata_.size(), 0));
  auto division = fs::get_block_size(size_, static_cast<std::uint32_t>(metadata_.block_size()));
  unread_blocks_ = static_cast<std::uint32_t>(division.count);
  block_size_ = division.size;
  unread_bytes_ = size_;
  // Sized up front so that replies can be stored by index in any order.
  results_.resize(unread_blocks_);
}

boost::filesystem::path new_chunk_iterator_t::get_path() const {
  if (backend_)
    return backend_->get_path();
  return boost::filesystem::path(metadata_.name());
}

utils::outcome::result<chunk_t> new_chunk_iterator_t::read(std::string buffer) {
  auto length = std::min<std::uint64_t>(block_size_, unread_bytes_);
  auto r = backend_ ? read_into(*backend_, offset_, static_cast<std::size_t>(length), buffer)
                    : utils::outcome::result<void>(boost::system::error_code(EBADF, boost::system::system_category()));
  if (!r) {
    invalid_ = true;
    return r.error();
  }
  // The block is placed only after a successful read, so a failed one is never in flight and the
  // offset stays where it was.
  return chunk_t{std::move(buffer), next_block().index};
}

new_chunk_iterator_t::block_place_t new_chunk_iterator_t::next_block() {
  auto length = std::min<std::uint64_t>(block_size_, unread_bytes_);
  block_place_t place{next_index_++, offset_, static_cast<std::uint32_t>(length)};
  offset_ += length;
  in_flight_.insert(place.index);
  unread_bytes_ -= length;
  --unread_blocks_;
  return place;
}

// For 300 bytes left, blocks of 128 and `most` 8, the run has `count` 3, `size` 128 and
// `last_size` 44. A run of one block leaves `last_size` at 0; its length is `size`.
new_chunk_iterator_t::block_place_t new_chunk_iterator_t::next_run(std::uint32_t most) {
  auto run = next_block();
  while (run.count < most && unread_blocks_ > 0 && unread_bytes_ > 0) {
    run.last_size = next_block().size;
    ++run.count;
  }
  return run;
}

void new_chunk_iterator_t::ack(std::uint32_t index, std::string digest, std::uint32_t weak, std::uint32_t length) {
  if (index >= results_.size())
    return;
  results_[index] = block_result_t{std::move(digest), weak, length};
  in_flight_.erase(index);
}

void new_chunk_iterator_t::fail(std::uint32_t index) noexcept {
  invalid_ = true;
  in_flight_.erase(index);
}

} // namespace tallowmere::fs
