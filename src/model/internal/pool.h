#pragma once

/// Fixed-size entity storage: objects carved out of large slabs, so a million small entities
/// cost no per-object heap header or size rounding. Freed objects are kept for reuse, never
/// handed back. Any thread may allocate or free. Sanitizer builds use the global heap so that
/// every object stays checked on its own.

#include <cstddef>
#include <mutex>

namespace tallowmere::model::internal {

class object_pool_t {
public:
  object_pool_t(std::size_t size, std::size_t align) noexcept;
  object_pool_t(const object_pool_t&) = delete;
  object_pool_t& operator=(const object_pool_t&) = delete;

  /// Memory for `size` bytes; sizes other than the pool's go to the global heap.
  [[nodiscard]] void* allocate(std::size_t size);
  void deallocate(void* p, std::size_t size) noexcept;

private:
  struct slab_t {
    slab_t* next;
  };

  void grow();

  std::mutex mutex_;
  std::size_t requested_; ///< the object size callers ask for
  std::size_t size_;      ///< the stride of objects in a slab
  std::size_t header_;
  void* free_ = nullptr; ///< each free object begins with the next one's address
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  slab_t* slabs_ = nullptr; ///< kept reachable for leak checkers
};

/// Byte blocks aligned for pointers: sizes up to 128 bytes from one pool per multiple of 8,
/// larger ones from the heap. The caller frees with the size it asked for.
[[nodiscard]] void* allocate_bytes(std::size_t bytes);
void deallocate_bytes(void* p, std::size_t bytes) noexcept;

/// The one pool of objects of type T; never destroyed, as objects may outlive static teardown.
template <typename T> object_pool_t& pool_of() {
  static auto* pool = new object_pool_t(sizeof(T), alignof(T));
  return *pool;
}

} // namespace tallowmere::model::internal
