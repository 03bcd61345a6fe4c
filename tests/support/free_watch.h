#pragma once
// Counts what the program frees while a watch is open, to see exactly which objects a message
// takes with it. Replaces the global allocation functions: include from one file per program.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tallowmere::test {

struct free_watch_t {
  static inline std::atomic<bool> open{false};
  static inline std::atomic<int> frees{0};
  static inline std::atomic<const void*> watched{nullptr};
  static inline std::atomic<int> watched_frees{0};

  /// Starts counting; `target` is one object whose own deletion is counted apart.
  explicit free_watch_t(const void* target = nullptr) noexcept {
    watched = target;
    watched_frees = 0;
    frees = 0;
    open = true;
  }
  ~free_watch_t() { open = false; }

  static void note(void* p) noexcept {
    if (!p || !open.load(std::memory_order_relaxed))
      return;
    ++frees;
    if (p == watched.load())
      ++watched_frees;
  }
};

} // namespace tallowmere::test

// The replacements pair malloc with free; GCC sees only the free once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  tallowmere::test::free_watch_t::note(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  tallowmere::test::free_watch_t::note(p);
  std::free(p);
}
#pragma GCC diagnostic pop
