#pragma once

// Sets of pointers for the bookkeeping of one diff: open addressing in one array, no
// allocation per entry. Two entries are the same when their key says so: by address (entities
// of the cluster), or by a byte string the pointee holds (a peer's records, by name or by
// hash). Addresses are ours, never a peer's, so a plain multiplicative hash is enough for
// them; byte strings are hashed as the model's maps hash them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tallowmere::model::diff::internal {

/// Entries are the same when they are the same object.
struct by_address_t {
  static std::size_t hash(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }
  static bool equal(const void* a, const void* b) noexcept { return a == b; }
};

/// Entries are the same when the views `View` gives of them are equal.
template <typename T, std::string_view (*View)(const T&)> struct by_view_t {
  static std::size_t hash(const T* p) noexcept { return std::hash<std::string_view>{}(View(*p)); }
  static bool equal(const T* a, const T* b) noexcept { return View(*a) == View(*b); }
};

template <typename T, typename Key> class basic_pointer_set_t {
public:
  basic_pointer_set_t() noexcept = default;
  basic_pointer_set_t(const basic_pointer_set_t&) = delete;
  basic_pointer_set_t& operator=(const basic_pointer_set_t&) = delete;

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

  /// The entry already there that is the same as p; null when there was none and p is in now.
  const T* find_or_insert(const T* p) {
    if (size_ + 1 > max_used())
      rehash(capacity_ ? capacity_ * 2 : 16);
    auto i = home(p);
    for (; slots_[i]; i = (i + 1) & (capacity_ - 1))
      if (Key::equal(slots_[i], p))
        return slots_[i];
    slots_[i] = p;
    ++size_;
    return nullptr;
  }

  /// False when it was already there.
  bool insert(const T* p) { return !find_or_insert(p); }

  [[nodiscard]] bool contains(const T* p) const noexcept {
    if (!size_)
      return false;
    for (auto i = home(p); slots_[i]; i = (i + 1) & (capacity_ - 1))
      if (Key::equal(slots_[i], p))
        return true;
    return false;
  }

private:
  [[nodiscard]] std::size_t max_used() const noexcept { return capacity_ / 4 * 3; }
  [[nodiscard]] std::size_t home(const T* p) const noexcept {
    auto h = static_cast<std::uint64_t>(Key::hash(p)) * 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(h >> shift_);
  }
  void rehash(std::size_t capacity) {
    auto old = std::move(slots_);
    auto old_capacity = capacity_;
    slots_ = std::make_unique<const T*[]>(capacity);
    capacity_ = capacity;
    shift_ = 64;
    for (auto c = capacity; c > 1; c >>= 1)
      --shift_;
    size_ = 0;
    for (std::size_t i = 0; i < old_capacity; ++i)
      if (old[i])
        insert(old[i]);
  }

  std::unique_ptr<const T*[]> slots_;
  std::size_t capacity_ = 0; ///< a power of two
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

using pointer_set_t = basic_pointer_set_t<void, by_address_t>;

} // namespace tallowmere::model::diff::internal
