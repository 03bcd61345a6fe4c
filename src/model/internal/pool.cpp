#include "pool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace tallowmere::model::internal {

namespace {

constexpr bool use_heap = heap_checked;

constexpr std::size_t slab_bytes = std::size_t{256} << 10;

constexpr std::size_t round_up(std::size_t n, std::size_t align) noexcept { return (n + align - 1) / align * align; }

} // namespace

object_pool_t::object_pool_t(std::size_t size, std::size_t align) noexcept {
  // Objects keep their own alignment slab after slab; a free one holds the free-list link,
  // copied in and out as bytes since the stride need not suit a pointer.
  header_ = round_up(sizeof(slab_t), std::max(align, alignof(std::max_align_t)));
  size_ = round_up(std::max(size, sizeof(void*)), align);
  requested_ = size;
}

void* object_pool_t::allocate(std::size_t size) {
  if (use_heap || size != requested_)
    return ::operator new(size);
  std::lock_guard lock(mutex_);
  if (free_) {
    auto* p = free_;
    std::memcpy(&free_, p, sizeof(free_));
    return p;
  }
  if (static_cast<std::size_t>(end_ - next_) < size_)
    grow();
  auto* p = next_;
  next_ += size_;
  return p;
}

void object_pool_t::deallocate(void* p, std::size_t size) noexcept {
  if (!p)
    return;
  if (use_heap || size != requested_) {
    ::operator delete(p);
    return;
  }
  std::lock_guard lock(mutex_);
  std::memcpy(p, &free_, sizeof(free_));
  free_ = p;
}

void object_pool_t::grow() {
  auto* memory = static_cast<std::byte*>(::operator new(slab_bytes));
  slabs_ = new (memory) slab_t{slabs_};
  next_ = memory + header_;
  end_ = memory + slab_bytes;
}

namespace {

// Committed in steps of this much; the reservation holds every handle there can be.
constexpr std::size_t commit_step = std::size_t{1} << 20;
constexpr std::size_t min_reservation = std::size_t{64} << 20;

std::atomic<std::size_t> carved_bytes{0};

std::size_t page_round(std::size_t n) noexcept { return round_up(n, static_cast<std::size_t>(4096)); }

} // namespace

handle_pool_t::handle_pool_t(std::size_t size, std::size_t align)
    : size_{size}, stride_{round_up(std::max(size, sizeof(void*)), align)} {
  if constexpr (heap_checked) {
    table_ = new std::uintptr_t*[(std::size_t{max_handles} >> chunk_bits) + 1]();
    return;
  }
  auto odd = stride_;
  while (!(odd & 1)) {
    odd >>= 1;
    ++shift_;
  }
  // Newton's iteration doubles the correct low bits of the inverse each step: 5 give 64.
  std::uint64_t inverse = odd;
  for (int i = 0; i < 5; ++i)
    inverse *= 2 - odd * inverse;
  inverse_ = inverse;
  // No commit charge for the reservation: it is neither readable nor writable until used.
  auto bytes = page_round(std::size_t{max_handles} * stride_);
  void* range = MAP_FAILED;
  for (; bytes >= min_reservation; bytes = page_round(bytes / 2)) {
    range = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range != MAP_FAILED)
      break;
  }
  if (range == MAP_FAILED)
    throw std::bad_alloc();
  base_ = next_ = committed_ = static_cast<std::byte*>(range);
  reserved_ = base_ + bytes;
}

void handle_pool_t::commit_more() {
  auto end = std::min(committed_ + commit_step, reserved_);
  if (end - next_ < static_cast<std::ptrdiff_t>(stride_) ||
      ::mprotect(committed_, static_cast<std::size_t>(end - committed_), PROT_READ | PROT_WRITE) != 0)
    throw std::bad_alloc();
  committed_ = end;
}

void* handle_pool_t::allocate(std::size_t size) {
  if (size != size_)
    throw std::bad_alloc(); // a type derived from a pooled one
  std::lock_guard lock(mutex_);
  if constexpr (heap_checked)
    return allocate_checked();
  if (free_) {
    auto* p = free_;
    std::memcpy(&free_, p, sizeof(free_));
    return p;
  }
  if (committed_ - next_ < static_cast<std::ptrdiff_t>(stride_))
    commit_more();
  auto* p = next_;
  next_ += stride_;
  carved_bytes.fetch_add(stride_, std::memory_order_relaxed);
  return p;
}

std::size_t handle_pool_bytes() noexcept { return carved_bytes.load(std::memory_order_relaxed); }

void handle_pool_t::deallocate(void* p, std::size_t) noexcept {
  if (!p)
    return;
  std::lock_guard lock(mutex_);
  if constexpr (heap_checked) {
    deallocate_checked(p);
    return;
  }
  std::memcpy(p, &free_, sizeof(free_));
  free_ = p;
}

void* handle_pool_t::allocate_checked() {
  std::uint32_t handle;
  if (!free_handles_.empty()) {
    handle = free_handles_.back();
  } else {
    if (next_handle_ > max_handles)
      throw std::bad_alloc();
    handle = next_handle_;
  }
  auto& chunk = table_[handle >> chunk_bits];
  if (!chunk)
    chunk = new std::uintptr_t[std::size_t{chunk_mask} + 1]();
  auto* memory = static_cast<std::byte*>(::operator new(heap_header + size_));
  if (!free_handles_.empty())
    free_handles_.pop_back();
  else
    ++next_handle_;
  std::memcpy(memory, &handle, sizeof(handle));
  auto* object = memory + heap_header;
  chunk[handle & chunk_mask] = ~reinterpret_cast<std::uintptr_t>(object);
  return object;
}

void handle_pool_t::deallocate_checked(void* p) noexcept {
  auto handle = handle_of(p);
  table_[handle >> chunk_bits][handle & chunk_mask] = 0;
  try {
    free_handles_.push_back(handle);
  } catch (...) {
    // out of memory: the handle is not reused
  }
  ::operator delete(static_cast<std::byte*>(p) - heap_header);
}

namespace {

constexpr std::size_t small_step = 8;
constexpr std::size_t small_classes = 16;

object_pool_t* small_pool(std::size_t bytes) noexcept {
  static object_pool_t** const pools = [] {
    auto** made = new object_pool_t*[small_classes];
    for (std::size_t i = 0; i < small_classes; ++i)
      made[i] = new object_pool_t((i + 1) * small_step, small_step);
    return made;
  }();
  auto index = (bytes + small_step - 1) / small_step;
  return index == 0 || index > small_classes ? nullptr : pools[index - 1];
}

std::size_t class_bytes(std::size_t bytes) noexcept { return round_up(bytes, small_step); }

} // namespace

void* allocate_bytes(std::size_t bytes) {
  if (auto* pool = small_pool(bytes))
    return pool->allocate(class_bytes(bytes));
  return ::operator new(bytes);
}

void deallocate_bytes(void* p, std::size_t bytes) noexcept {
  if (auto* pool = small_pool(bytes))
    pool->deallocate(p, class_bytes(bytes));
  else
    ::operator delete(p);
}

} // namespace tallowmere::model::internal
