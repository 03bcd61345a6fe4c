#pragma once

// A set of entity addresses for the bookkeeping of one diff: open addressing in one array, no
// allocation per entry. Addresses are ours, never a peer's, so a plain multiplicative hash is
// enough.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tallowmere::model::diff::internal {

class pointer_set_t {
public:
  pointer_set_t() noexcept = default;
  pointer_set_t(const pointer_set_t&) = delete;
  pointer_set_t& operator=(const pointer_set_t&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  /// Room for n entries without growing.
  void reserve(std::size_t n) {
    if (n <= max_used())
      return;
    std::size_t capacity = 16;
    while (capacity / 4 * 3 < n)
      capacity *= 2;
    rehash(capacity);
  }

  /// False when it was already there.
  bool insert(const void* p) {
    if (size_ + 1 > max_used())
      rehash(capacity_ ? capacity_ * 2 : 16);
    auto i = home(p);
    for (; slots_[i]; i = (i + 1) & (capacity_ - 1))
      if (slots_[i] == p)
        return false;
    slots_[i] = p;
    ++size_;
    return true;
  }

  [[nodiscard]] bool contains(const void* p) const noexcept {
    if (!size_)
      return false;
    for (auto i = home(p); slots_[i]; i = (i + 1) & (capacity_ - 1))
      if (slots_[i] == p)
        return true;
    return false;
  }

private:
  [[nodiscard]] std::size_t max_used() const noexcept { return capacity_ / 4 * 3; }
  [[nodiscard]] std::size_t home(const void* p) const noexcept {
    auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)) * 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(h >> shift_);
  }
  void rehash(std::size_t capacity) {
    auto old = std::move(slots_);
    auto old_capacity = capacity_;
    slots_ = std::make_unique<const void*[]>(capacity);
    capacity_ = capacity;
    shift_ = 64;
    for (auto c = capacity; c > 1; c >>= 1)
      --shift_;
    size_ = 0;
    for (std::size_t i = 0; i < old_capacity; ++i)
      if (old[i])
        insert(old[i]);
  }

  std::unique_ptr<const void*[]> slots_;
  std::size_t capacity_ = 0; ///< a power of two
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

} // namespace tallowmere::model::diff::internal
