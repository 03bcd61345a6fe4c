#include "pool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TALLOWMERE_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLOWMERE_POOL_ASAN 1
#endif
#endif

#ifdef TALLOWMERE_POOL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace tallowmere::model::internal {

namespace {

constexpr std::size_t slab_bytes = std::size_t{256} << 10;

constexpr std::size_t round_up(std::size_t n, std::size_t align) noexcept { return (n + align - 1) / align * align; }

void* next_of(void* slot) noexcept {
  void* next;
  if constexpr (poisoned_pools) {
    ASAN_UNPOISON_MEMORY_REGION(slot, sizeof(next));
    std::memcpy(&next, slot, sizeof(next));
    ASAN_POISON_MEMORY_REGION(slot, sizeof(next));
  } else {
    std::memcpy(&next, slot, sizeof(next));
  }
  return next;
}

void set_next(void* slot, void* next) noexcept {
  if constexpr (poisoned_pools) {
    ASAN_UNPOISON_MEMORY_REGION(slot, sizeof(next));
    std::memcpy(slot, &next, sizeof(next));
    ASAN_POISON_MEMORY_REGION(slot, sizeof(next));
  } else {
    std::memcpy(slot, &next, sizeof(next));
  }
}

// A slot that is poisoned is not handed out: freeing it again is a double free.
[[maybe_unused]] void check_handed_out(const void* p) noexcept {
#ifdef TALLOWMERE_POOL_ASAN
  if (__asan_address_is_poisoned(p)) {
    std::fprintf(stderr, "ERROR: AddressSanitizer: attempting double-free of the pooled object at %p\n", p);
    __sanitizer_print_stack_trace();
    std::abort();
  }
#else
  (void)p;
#endif
}

} // namespace

// -- free slots ------------------------------------------------------------

void* free_slots_t::pop(std::size_t size) noexcept {
  auto* p = free_;
  if (!p)
    return nullptr;
  free_ = next_of(p);
  ASAN_UNPOISON_MEMORY_REGION(p, size);
  return p;
}

void free_slots_t::push(void* p) noexcept {
  if constexpr (!poisoned_pools) {
    set_next(p, free_);
    free_ = p;
  } else {
    check_handed_out(p);
    // Zeroed, so that leak checkers scanning the pool find no stale pointers in it.
    ASAN_UNPOISON_MEMORY_REGION(p, stride_);
    std::memset(p, 0, stride_);
    ASAN_POISON_MEMORY_REGION(p, stride_);
    if (quarantine_tail_)
      set_next(quarantine_tail_, p);
    else
      quarantine_head_ = p;
    quarantine_tail_ = p;
    quarantined_ += stride_;
    while (quarantined_ > quarantine_bytes) {
      auto* oldest = quarantine_head_;
      quarantine_head_ = next_of(oldest);
      if (!quarantine_head_)
        quarantine_tail_ = nullptr;
      quarantined_ -= stride_;
      set_next(oldest, free_);
      free_ = oldest;
    }
  }
}

// -- leak check ------------------------------------------------------------

// Pooled objects are invisible to LeakSanitizer, which sees only the slabs (reachable from
// their pools): poisoned builds count what each pool handed out and did not take back, and a
// pool with objects left when the program ends fails it as a leak would. Statics are gone by
// then: the check is registered before any of them is made.
struct pool_leak_check_t {
  static std::mutex& mutex() noexcept {
    static std::mutex* const made = new std::mutex;
    return *made;
  }
  static inline pool_accounts_t* pools = nullptr;

  static bool leak_checks_off() noexcept {
    for (auto* name : {"ASAN_OPTIONS", "LSAN_OPTIONS"})
      if (auto* options = std::getenv(name)) {
        std::string_view text{options};
        if (text.find("detect_leaks=0") != text.npos || text.find("detect_leaks=false") != text.npos)
          return true;
      }
    return false;
  }

  static void run() noexcept {
    if (leak_checks_off())
      return;
    std::size_t leaked = 0;
    std::lock_guard lock(mutex());
    for (auto* pool = pools; pool; pool = pool->next_pool_) {
      std::lock_guard pool_lock(pool->mutex_);
      if (pool->live_ <= 0)
        continue;
      std::fprintf(stderr, "ERROR: LeakSanitizer: %td pooled objects of %zu bytes were never freed\n", pool->live_,
                   pool->slot_bytes_);
      leaked += static_cast<std::size_t>(pool->live_);
    }
    if (!leaked)
      return;
#ifdef TALLOWMERE_POOL_ASAN
    __lsan_do_leak_check(); // the heap's own leaks too, before the process ends
#endif
    std::fflush(stderr);
    ::_exit(23); // LeakSanitizer's exit code
  }
};

#if defined(__GNUC__)
// First of the program's own initialisers, so the check runs after every static is destroyed.
__attribute__((constructor(101))) void install_pool_leak_check() noexcept {
  if constexpr (poisoned_pools)
    std::atexit(&pool_leak_check_t::run);
}
#endif

pool_accounts_t::pool_accounts_t(std::size_t stride) noexcept : slot_bytes_{stride} {
  if constexpr (poisoned_pools) {
    std::lock_guard lock(pool_leak_check_t::mutex());
    next_pool_ = std::exchange(pool_leak_check_t::pools, this);
  }
}

pool_accounts_t::~pool_accounts_t() {
  if constexpr (poisoned_pools) {
    std::lock_guard lock(pool_leak_check_t::mutex());
    for (auto** at = &pool_leak_check_t::pools; *at; at = &(*at)->next_pool_)
      if (*at == this) {
        *at = next_pool_;
        break;
      }
  }
}

// -- object pools ----------------------------------------------------------

// Objects keep their own alignment slab after slab; a free one holds the free-list link.
object_pool_t::object_pool_t(std::size_t size, std::size_t align) noexcept
    : pool_accounts_t{round_up(std::max(size, sizeof(void*)), align)}, requested_{size},
      size_{round_up(std::max(size, sizeof(void*)), align)},
      header_{round_up(sizeof(slab_t), std::max(align, alignof(std::max_align_t)))}, free_{size_} {}

void* object_pool_t::allocate(std::size_t size) {
  if (size != requested_)
    return ::operator new(size);
  std::lock_guard lock(mutex_);
  auto* p = free_.pop(size);
  if (!p) {
    if (static_cast<std::size_t>(end_ - next_) < size_)
      grow();
    p = next_;
    next_ += size_;
    ASAN_UNPOISON_MEMORY_REGION(p, size);
  }
  count(1);
  return p;
}

void object_pool_t::deallocate(void* p, std::size_t size) noexcept {
  if (!p)
    return;
  if (size != requested_) {
    ::operator delete(p);
    return;
  }
  std::lock_guard lock(mutex_);
  free_.push(p);
  count(-1);
}

void object_pool_t::grow() {
  auto* memory = static_cast<std::byte*>(::operator new(slab_bytes));
  slabs_ = new (memory) slab_t{slabs_};
  next_ = memory + header_;
  end_ = memory + slab_bytes;
  ASAN_POISON_MEMORY_REGION(next_, static_cast<std::size_t>(end_ - next_));
}

// -- handle pools ----------------------------------------------------------

namespace {

// Committed in steps of this much; the reservation holds every handle there can be.
constexpr std::size_t commit_step = std::size_t{1} << 20;
constexpr std::size_t min_reservation = std::size_t{64} << 20;

std::atomic<std::size_t> carved_bytes{0};

std::size_t page_round(std::size_t n) noexcept { return round_up(n, static_cast<std::size_t>(4096)); }

} // namespace

handle_pool_t::handle_pool_t(std::size_t size, std::size_t align)
    : pool_accounts_t{round_up(std::max(size, sizeof(void*)), align)}, size_{size},
      stride_{round_up(std::max(size, sizeof(void*)), align)}, free_{stride_} {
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
  auto bytes = static_cast<std::size_t>(end - committed_);
  if (end - next_ < static_cast<std::ptrdiff_t>(stride_) ||
      ::mprotect(committed_, bytes, PROT_READ | PROT_WRITE) != 0)
    throw std::bad_alloc();
  if constexpr (poisoned_pools) {
    ASAN_POISON_MEMORY_REGION(committed_, bytes);
#ifdef TALLOWMERE_POOL_ASAN
    // Pooled objects hold heap pointers, and the range is no heap memory LeakSanitizer scans.
    __lsan_register_root_region(committed_, bytes);
#endif
  }
  committed_ = end;
}

void* handle_pool_t::take(bool may_commit) {
  if (auto* p = free_.pop(size_))
    return p;
  if (committed_ - next_ < static_cast<std::ptrdiff_t>(stride_)) {
    if (!may_commit)
      return nullptr;
    commit_more();
  }
  auto* p = next_;
  next_ += stride_;
  carved_bytes.fetch_add(stride_, std::memory_order_relaxed);
  ASAN_UNPOISON_MEMORY_REGION(p, size_);
  return p;
}

void* handle_pool_t::allocate(std::size_t size) {
  if (size != size_)
    throw std::bad_alloc(); // a type derived from a pooled one
  std::lock_guard lock(mutex_);
  auto* p = take(true);
  count(1);
  return p;
}

std::size_t handle_pool_t::allocate_many(void** out, std::size_t n) {
  std::lock_guard lock(mutex_);
  std::size_t made = 0;
  // Only the first may commit more (and throw): the others stop where the committed part ends.
  for (; made < n; ++made) {
    auto* p = take(made == 0);
    if (!p)
      break;
    out[made] = p;
    count(1);
  }
  return made;
}

std::size_t handle_pool_bytes() noexcept { return carved_bytes.load(std::memory_order_relaxed); }

void handle_pool_t::deallocate(void* p, std::size_t) noexcept {
  if (!p)
    return;
  std::lock_guard lock(mutex_);
  free_.push(p);
  count(-1);
}

// -- byte blocks -----------------------------------------------------------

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
