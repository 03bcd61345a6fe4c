#pragma once

/// Entity storage: objects carved out of large slabs, so a million small entities cost no
/// per-object heap header or size rounding. Freed objects are kept for reuse, never handed
/// back. Any thread may allocate or free.
///
/// Entities of a handle pool are also named by a 32-bit handle, so that the many references
/// to them (file positions, block users, map slots) take half the room of a pointer: the pool
/// reserves one address range up front (no memory behind it until used) and the handle is the
/// index there.
///
/// Sanitizer builds run these same pools. Under AddressSanitizer every slot that is not handed
/// out (free, or carved but never used) is poisoned, a freed slot waits in a quarantine before
/// it is reused, so a use after free or past the end of a pooled object is reported; objects
/// never freed are reported at exit (LeakSanitizer sees the slabs, not the objects in them).

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <utility>

namespace tallowmere::model::internal {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool poisoned_pools = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool poisoned_pools = true;
#else
inline constexpr bool poisoned_pools = false;
#endif
#else
inline constexpr bool poisoned_pools = false;
#endif

/// The free slots of one pool, each beginning with the next one's address (copied as bytes:
/// a stride need not suit a pointer). Poisoned builds poison every free slot and hold a freed
/// one in a first-in first-out quarantine until `quarantine_bytes` of later frees passed.
/// The owner locks.
class free_slots_t {
public:
  static constexpr std::size_t quarantine_bytes = std::size_t{4} << 20;

  explicit free_slots_t(std::size_t stride) noexcept : stride_{stride} {}

  /// A free slot, unpoisoned for `size` bytes, or null.
  [[nodiscard]] void* pop(std::size_t size) noexcept;
  void push(void* p) noexcept;

private:
  void* free_ = nullptr;
  std::size_t stride_;
  void* quarantine_head_ = nullptr; ///< oldest
  void* quarantine_tail_ = nullptr;
  std::size_t quarantined_ = 0; ///< bytes
};

/// The lock of a pool and the count of what it handed out and did not take back, which
/// poisoned builds check at exit.
class pool_accounts_t {
protected:
  explicit pool_accounts_t(std::size_t stride) noexcept;
  ~pool_accounts_t();
  pool_accounts_t(const pool_accounts_t&) = delete;
  pool_accounts_t& operator=(const pool_accounts_t&) = delete;
  void count(std::ptrdiff_t delta) noexcept {
    if constexpr (poisoned_pools)
      live_ += delta;
  }

  std::mutex mutex_;

private:
  friend struct pool_leak_check_t;
  std::size_t slot_bytes_;
  std::ptrdiff_t live_ = 0;
  pool_accounts_t* next_pool_ = nullptr;
};

class object_pool_t : private pool_accounts_t {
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

  std::size_t requested_; ///< the object size callers ask for
  std::size_t size_;      ///< the stride of objects in a slab
  std::size_t header_;
  free_slots_t free_;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  slab_t* slabs_ = nullptr; ///< kept reachable for leak checkers
};

/// Byte blocks aligned for pointers: sizes up to 128 bytes from one pool per multiple of 8,
/// larger ones from the heap. The caller frees with the size it asked for.
[[nodiscard]] void* allocate_bytes(std::size_t bytes);
void deallocate_bytes(void* p, std::size_t bytes) noexcept;

/// Objects of one size, each with a handle from 1 up; 0 names none.
class handle_pool_t : private pool_accounts_t {
public:
  /// Handles keep their top bit free for the callers' tags.
  static constexpr std::uint32_t max_handles = (std::uint32_t(1) << 31) - 1;

  handle_pool_t(std::size_t size, std::size_t align);
  handle_pool_t(const handle_pool_t&) = delete;
  handle_pool_t& operator=(const handle_pool_t&) = delete;

  /// Memory for one object of the pool's size (the only size it serves).
  [[nodiscard]] void* allocate(std::size_t size);
  /// Memory for up to n objects (at least one), taken under one lock; returns how many.
  [[nodiscard]] std::size_t allocate_many(void** out, std::size_t n);
  void deallocate(void* p, std::size_t size) noexcept;

  [[nodiscard]] std::uint32_t handle_of(const void* p) const noexcept {
    // An exact multiple of the stride: a shift and a multiplication by the odd part's inverse.
    auto offset = static_cast<std::uint64_t>(static_cast<const std::byte*>(p) - base_);
    return static_cast<std::uint32_t>((offset >> shift_) * inverse_) + 1;
  }

  [[nodiscard]] std::byte* base() const noexcept { return base_; }
  [[nodiscard]] std::size_t stride() const noexcept { return stride_; }

private:
  void commit_more();
  /// A free or never used slot, the lock held; null when none is committed and `may_commit` is false.
  void* take(bool may_commit);

  std::size_t size_;
  std::size_t stride_;
  unsigned shift_ = 0;
  std::uint64_t inverse_ = 1;
  std::byte* base_ = nullptr;      ///< the reserved range
  std::byte* next_ = nullptr;      ///< never handed out from here on
  std::byte* committed_ = nullptr; ///< usable up to here
  std::byte* reserved_ = nullptr;  ///< end of the range
  free_slots_t free_;
};

/// Bytes the handle pools have carved out of their reserved ranges so far (the heap's own
/// figures do not see them).
[[nodiscard]] std::size_t handle_pool_bytes() noexcept;

/// Where the handles of type T resolve: set once, when the pool is made, before any handle exists.
template <typename T> struct handle_space_t {
  static inline std::byte* base = nullptr;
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
    return made;
  }();
  return *pool;
}

/// Memory of T's pool taken in runs, for one thread making many objects at a time: it does not
/// contend for the pool's lock object by object with other threads doing the same. What it has
/// not handed out goes back to the pool when it is destroyed. Not shared between threads.
template <typename T> class pool_batch_t {
public:
  pool_batch_t() noexcept = default;
  pool_batch_t(const pool_batch_t&) = delete;
  pool_batch_t& operator=(const pool_batch_t&) = delete;
  ~pool_batch_t() {
    for (; next_ < count_; ++next_)
      pool_of<T>().deallocate(slots_[next_], sizeof(T));
  }

  /// Memory for one T.
  [[nodiscard]] void* take() {
    if (next_ == count_) {
      count_ = pool_of<T>().allocate_many(slots_, std::size(slots_));
      next_ = 0;
    }
    return slots_[next_++];
  }

private:
  void* slots_[64];
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

template <typename T> [[nodiscard]] std::uint32_t handle_of(const T* p) noexcept {
  if (!p)
    return 0;
  using space = handle_space_t<T>;
  auto offset = static_cast<std::uint64_t>(reinterpret_cast<const std::byte*>(p) - space::base);
  return static_cast<std::uint32_t>((offset >> space::shift) * space::inverse) + 1;
}
template <typename T> [[nodiscard]] T* object_of(std::uint32_t handle) noexcept {
  if (!handle)
    return nullptr;
  using space = handle_space_t<T>;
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
