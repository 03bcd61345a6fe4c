#pragma once

/// Entity storage: objects carved out of large slabs, so a million small entities cost no
/// per-object heap header or size rounding. Freed objects are kept for reuse, never handed
/// back. Any thread may allocate or free.
///
/// Entities of a handle pool are also named by a 32-bit handle, so that the many references
/// to them (file positions, block users, map slots) take half the room of a pointer: the pool
/// reserves one address range up front (no memory behind it until used) and the handle is the
/// index there. Sanitizer builds take every object from the global heap, so that each stays
/// checked on its own, and translate handles through a table instead.

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace tallowmere::model::internal {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool heap_checked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool heap_checked = true;
#else
inline constexpr bool heap_checked = false;
#endif
#else
inline constexpr bool heap_checked = false;
#endif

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

/// Objects of one size, each with a handle from 1 up; 0 names none.
class handle_pool_t {
public:
  /// Handles keep their top bit free for the callers' tags.
  static constexpr std::uint32_t max_handles = (std::uint32_t(1) << 31) - 1;

  handle_pool_t(std::size_t size, std::size_t align);
  handle_pool_t(const handle_pool_t&) = delete;
  handle_pool_t& operator=(const handle_pool_t&) = delete;

  /// Memory for one object of the pool's size (the only size it serves).
  [[nodiscard]] void* allocate(std::size_t size);
  void deallocate(void* p, std::size_t size) noexcept;

  [[nodiscard]] std::uint32_t handle_of(const void* p) const noexcept {
    auto* bytes = static_cast<const std::byte*>(p);
    if constexpr (heap_checked) {
      std::uint32_t handle;
      std::memcpy(&handle, bytes - heap_header, sizeof(handle));
      return handle;
    } else {
      // An exact multiple of the stride: a shift and a multiplication by the odd part's inverse.
      auto offset = static_cast<std::uint64_t>(bytes - base_);
      return static_cast<std::uint32_t>((offset >> shift_) * inverse_) + 1;
    }
  }
  [[nodiscard]] void* address_of(std::uint32_t handle) const noexcept {
    if constexpr (heap_checked)
      return reinterpret_cast<void*>(~table_[handle >> chunk_bits][handle & chunk_mask]);
    else
      return base_ + static_cast<std::size_t>(handle - 1) * stride_;
  }

private:
  static constexpr std::size_t heap_header = 16;
  static constexpr unsigned chunk_bits = 16;
  static constexpr std::uint32_t chunk_mask = (std::uint32_t(1) << chunk_bits) - 1;

  void commit_more();
  void* allocate_checked();
  void deallocate_checked(void* p) noexcept;

  std::mutex mutex_;
  std::size_t size_;
  std::size_t stride_;
  unsigned shift_ = 0;
  std::uint64_t inverse_ = 1;
  std::byte* base_ = nullptr;      ///< the reserved range
  std::byte* next_ = nullptr;      ///< never handed out from here on
  std::byte* committed_ = nullptr; ///< usable up to here
  std::byte* reserved_ = nullptr;  ///< end of the range
  void* free_ = nullptr;           ///< each free object begins with the next one's address
  // Heap-checked builds: handle -> complemented address (not a reference for leak checkers),
  // in chunks that never move so that other threads may read while one allocates.
  std::uintptr_t** table_ = nullptr;
  std::vector<std::uint32_t> free_handles_;
  std::uint32_t next_handle_ = 1;
};

/// Bytes the handle pools have carved out of their reserved ranges so far (the heap's own
/// figures do not see them); 0 where objects come from the heap.
[[nodiscard]] std::size_t handle_pool_bytes() noexcept;

/// The one pool of objects of type T; never destroyed, as objects may outlive static teardown.
template <typename T> handle_pool_t& pool_of() {
  static auto* pool = new handle_pool_t(sizeof(T), alignof(T));
  return *pool;
}

template <typename T> [[nodiscard]] std::uint32_t handle_of(const T* p) noexcept {
  return p ? pool_of<T>().handle_of(p) : 0;
}
template <typename T> [[nodiscard]] T* object_of(std::uint32_t handle) noexcept {
  return handle ? static_cast<T*>(pool_of<T>().address_of(handle)) : nullptr;
}

/// A counted reference to a pooled object by its handle: an intrusive pointer in 4 bytes.
template <typename T> class handle_ptr_t {
public:
  handle_ptr_t() noexcept = default;
  explicit handle_ptr_t(T* p) noexcept : handle_{handle_of(p)} {
    if (p)
      intrusive_ptr_add_ref(p);
  }
  handle_ptr_t(const boost::intrusive_ptr<T>& p) noexcept : handle_ptr_t(p.get()) {}
  handle_ptr_t(const handle_ptr_t& other) noexcept : handle_{other.handle_} {
    if (handle_)
      intrusive_ptr_add_ref(get());
  }
  handle_ptr_t(handle_ptr_t&& other) noexcept : handle_{std::exchange(other.handle_, 0)} {}
  handle_ptr_t& operator=(handle_ptr_t other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~handle_ptr_t() { reset(); }

  void reset() noexcept {
    if (auto handle = std::exchange(handle_, 0))
      intrusive_ptr_release(object_of<T>(handle));
  }
  [[nodiscard]] T* get() const noexcept { return object_of<T>(handle_); }
  T* operator->() const noexcept { return get(); }
  T& operator*() const noexcept { return *get(); }
  [[nodiscard]] boost::intrusive_ptr<T> ptr() const noexcept { return boost::intrusive_ptr<T>(get()); }
  [[nodiscard]] std::uint32_t handle() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != 0; }

private:
  std::uint32_t handle_ = 0;
};

} // namespace tallowmere::model::internal
