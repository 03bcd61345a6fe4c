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

#include <algorithm>
#include <cassert>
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

  static constexpr std::size_t heap_header = 16;
  static constexpr unsigned chunk_bits = 16;
  static constexpr std::uint32_t chunk_mask = (std::uint32_t(1) << chunk_bits) - 1;
  [[nodiscard]] std::byte* base() const noexcept { return base_; }
  [[nodiscard]] std::uintptr_t* const* table() const noexcept { return table_; }
  [[nodiscard]] std::size_t stride() const noexcept { return stride_; }

private:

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

/// Where the handles of type T resolve: set once, when the pool is made, before any handle exists.
template <typename T> struct handle_space_t {
  static inline std::byte* base = nullptr;
  static inline std::uintptr_t* const* table = nullptr;
  // The pool's stride and its exact-division constants, known at compile time.
  static constexpr std::size_t stride = (std::max(sizeof(T), sizeof(void*)) + alignof(T) - 1) / alignof(T) * alignof(T);
  static constexpr unsigned shift = static_cast<unsigned>(__builtin_ctzll(stride));
  static constexpr std::uint64_t inverse = [] {
    std::uint64_t odd = stride >> shift, x = odd;
    for (int i = 0; i < 5; ++i)
      x *= 2 - odd * x;
    return x;
  }();
};

/// The one pool of objects of type T; never destroyed, as objects may outlive static teardown.
template <typename T> handle_pool_t& pool_of() {
  static auto* pool = [] {
    auto* made = new handle_pool_t(sizeof(T), alignof(T));
    assert(made->stride() == handle_space_t<T>::stride);
    handle_space_t<T>::base = made->base();
    handle_space_t<T>::table = made->table();
    return made;
  }();
  return *pool;
}

template <typename T> [[nodiscard]] std::uint32_t handle_of(const T* p) noexcept {
  if (!p)
    return 0;
  auto* bytes = reinterpret_cast<const std::byte*>(p);
  if constexpr (heap_checked) {
    std::uint32_t handle;
    std::memcpy(&handle, bytes - handle_pool_t::heap_header, sizeof(handle));
    return handle;
  } else {
    using space = handle_space_t<T>;
    auto offset = static_cast<std::uint64_t>(bytes - space::base);
    return static_cast<std::uint32_t>((offset >> space::shift) * space::inverse) + 1;
  }
}
template <typename T> [[nodiscard]] T* object_of(std::uint32_t handle) noexcept {
  if (!handle)
    return nullptr;
  using space = handle_space_t<T>;
  if constexpr (heap_checked)
    return reinterpret_cast<T*>(~space::table[handle >> handle_pool_t::chunk_bits][handle & handle_pool_t::chunk_mask]);
  else
    return reinterpret_cast<T*>(space::base + static_cast<std::size_t>(handle - 1) * space::stride);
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
