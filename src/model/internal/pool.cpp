#include "pool.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tallowmere::model::internal {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool use_heap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool use_heap = true;
#else
constexpr bool use_heap = false;
#endif
#else
constexpr bool use_heap = false;
#endif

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
