#pragma once

/// The model's maps: counted entity pointers under one or more unique hashed indices over
/// byte-string keys; put means insert or replace.
///
/// Each index is an open-addressing table of pointers with one control byte per slot, reading
/// its key through an accessor of the entity returning a view into the entity itself; it is
/// sized exactly on a first reserve and grows by half. Entities from a handle pool (files and
/// blocks) are held by their 4-byte handles, so an entry costs 6 to 9 bytes per index (folders
/// of a million files, clusters of millions of blocks); others by pointer (11 to 17). Hence:
/// - an entity's keys must not change while it is in a map (take it out, change, put back);
/// - inserting invalidates iterators: do not put while iterating (removing is fine).
/// Not thread-safe, like the entities.

#include "internal/pool.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tallowmere::model {

namespace detail {

/// Entities that name themselves by pooled handles.
template <typename T>
concept handle_pooled = requires { typename T::handle_pooled_tag; };

template <typename T> struct slot_of {
  using type = boost::intrusive_ptr<T>;
};
template <handle_pooled T> struct slot_of<T> {
  using type = internal::handle_ptr_t<T>;
};

/// One unique index: linear probing; a control byte says empty, removed, or present with seven
/// bits of the entry's hash, so probes rarely touch an entity. At most 4/5 of the slots are in
/// use, so a probe always ends at an empty slot.
template <typename T, auto Key> class index_t {
public:
  using ptr_t = boost::intrusive_ptr<T>;
  using slot_t = typename slot_of<T>::type;
  static constexpr std::size_t npos = std::size_t(-1);
  static constexpr bool by_handle = handle_pooled<T>;

  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ptr_t;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<by_handle, T*, const ptr_t*>;
    // a counted pointer made on the spot from a handle
    using reference = std::conditional_t<by_handle, const ptr_t, const ptr_t&>;

    const_iterator() noexcept = default;
    reference operator*() const noexcept {
      if constexpr (by_handle)
        return ptr_t(index_->slots_[pos_].get());
      else
        return index_->slots_[pos_];
    }
    pointer operator->() const noexcept {
      if constexpr (by_handle)
        return index_->slots_[pos_].get();
      else
        return &index_->slots_[pos_];
    }
    const_iterator& operator++() noexcept {
      pos_ = index_->next_full(pos_ + 1);
      return *this;
    }
    const_iterator operator++(int) noexcept {
      auto copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const const_iterator& other) const noexcept { return pos_ == other.pos_; }

  private:
    friend class index_t;
    const_iterator(const index_t* index, std::size_t pos) noexcept : index_{index}, pos_{pos} {}
    const index_t* index_ = nullptr;
    std::size_t pos_ = 0;
  };

  index_t() noexcept = default;
  index_t(const index_t& other) { *this = other; }
  index_t(index_t&& other) noexcept { swap(other); }
  index_t& operator=(const index_t& other) {
    if (this == &other)
      return *this;
    index_t copy;
    copy.allocate(other.capacity_);
    for (std::size_t i = 0; i < other.capacity_; ++i) {
      copy.control_[i] = other.control_[i];
      copy.slots_[i] = other.slots_[i];
    }
    copy.size_ = other.size_;
    copy.used_ = other.used_;
    swap(copy);
    return *this;
  }
  index_t& operator=(index_t&& other) noexcept {
    index_t gone(std::move(*this));
    swap(other);
    return *this;
  }
  void swap(index_t& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(control_, other.control_);
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    std::swap(used_, other.used_);
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] const_iterator begin() const noexcept { return {this, next_full(0)}; }
  [[nodiscard]] const_iterator end() const noexcept { return {this, capacity_}; }

  [[nodiscard]] T* find(std::string_view key) const noexcept {
    auto i = locate(key);
    return i == npos ? nullptr : &*slots_[i];
  }

  /// Adds an item whose key is not in the index.
  void insert(const ptr_t& item) {
    if (used_ + 1 > max_used(capacity_)) {
      if (size_ + 1 <= max_used(capacity_) / 2)
        rehash(capacity_); // mostly removed slots: clean up in place
      else
        rehash(std::max(min_capacity(size_ + 1), capacity_ + capacity_ / 2));
    }
    place(item);
  }

  void erase(std::string_view key) noexcept {
    auto i = locate(key);
    if (i == npos)
      return;
    auto victim = std::move(slots_[i]); // released once the index is consistent again
    --size_;
    if (control_[next(i)] != empty) {
      control_[i] = removed;
      return;
    }
    // The end of a run: this and the removed slots before it need no longer be probed through.
    control_[i] = empty;
    --used_;
    for (auto j = prev(i); control_[j] == removed; j = prev(j)) {
      control_[j] = empty;
      --used_;
    }
  }

  void clear() noexcept {
    index_t gone;
    swap(gone);
  }

  /// Room for n entries: exact on a first reserve, by at least half more afterwards, so that
  /// reserving a few more time after time stays amortised.
  void reserve(std::size_t n) {
    if (n <= max_used(capacity_))
      return;
    rehash(std::max(min_capacity(n), capacity_ ? capacity_ + capacity_ / 2 : 0));
  }

  /// Starts loading the control byte and the slot that a look-up or an insert of `key` reads
  /// first. Given well ahead, a batch of operations on an index of millions of entries overlaps
  /// its cache misses instead of waiting for each in turn. Changes nothing.
  void prefetch(std::string_view key) const noexcept {
    if (capacity_ == 0)
      return;
    auto i = home(hash_of(key));
    __builtin_prefetch(&control_[i], 1);
    __builtin_prefetch(&slots_[i], 1);
  }

  /// The next step, once `prefetch` of the same key has had time: starts loading the entity
  /// that a look-up of `key` compares first. Reads a few control bytes at most.
  void prefetch_entity(std::string_view key) const noexcept {
    if (size_ == 0)
      return;
    auto hash = hash_of(key);
    auto tag = tag_of(hash);
    auto i = home(hash);
    for (int probes = 0; probes < 8; ++probes, i = next(i)) {
      auto control = control_[i];
      if (control == empty)
        return;
      if (control == tag) {
        auto* entity = reinterpret_cast<const char*>(slots_[i].get());
        __builtin_prefetch(entity, 1);
        __builtin_prefetch(entity + sizeof(T) - 1, 1); // it may straddle two lines
        return;
      }
    }
  }

private:
  static constexpr std::uint8_t empty = 0;
  static constexpr std::uint8_t removed = 1;
  static constexpr std::uint8_t present = 0x80;

  static std::size_t hash_of(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
  static std::string_view key_of(const T& item) noexcept { return std::string_view(std::invoke(Key, item)); }
  static std::uint8_t tag_of(std::size_t hash) noexcept { return static_cast<std::uint8_t>(present | (hash & 0x7f)); }
  static std::size_t max_used(std::size_t capacity) noexcept { return capacity / 5 * 4 + capacity % 5 * 4 / 5; }
  static std::size_t min_capacity(std::size_t n) noexcept {
    auto capacity = std::max<std::size_t>(8, n + (n + 3) / 4);
    while (max_used(capacity) < n)
      ++capacity;
    return capacity;
  }
  // The high bits of the hash pick the slot, the low ones make the tag.
  [[nodiscard]] std::size_t home(std::size_t hash) const noexcept {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * capacity_) >> 64);
  }
  [[nodiscard]] std::size_t next(std::size_t i) const noexcept { return i + 1 == capacity_ ? 0 : i + 1; }
  [[nodiscard]] std::size_t prev(std::size_t i) const noexcept { return i == 0 ? capacity_ - 1 : i - 1; }
  [[nodiscard]] std::size_t next_full(std::size_t i) const noexcept {
    while (i < capacity_ && control_[i] < present)
      ++i;
    return i;
  }

  [[nodiscard]] std::size_t locate(std::string_view key) const noexcept {
    if (size_ == 0)
      return npos;
    auto hash = hash_of(key);
    auto tag = tag_of(hash);
    for (auto i = home(hash);; i = next(i)) {
      auto control = control_[i];
      if (control == empty)
        return npos;
      if (control == tag && key_of(*slots_[i].get()) == key)
        return i;
    }
  }

  void place(slot_t item) noexcept {
    auto hash = hash_of(key_of(*item.get()));
    auto i = home(hash);
    while (control_[i] >= present)
      i = next(i);
    if (control_[i] == empty)
      ++used_;
    control_[i] = tag_of(hash);
    slots_[i] = std::move(item);
    ++size_;
  }

  void allocate(std::size_t capacity) {
    slots_ = capacity ? std::make_unique<slot_t[]>(capacity) : nullptr;
    control_ = capacity ? std::make_unique<std::uint8_t[]>(capacity) : nullptr;
    capacity_ = capacity;
    size_ = used_ = 0;
  }

  void rehash(std::size_t capacity) {
    index_t fresh;
    fresh.allocate(capacity);
    for (std::size_t i = 0; i < capacity_; ++i)
      if (control_[i] >= present)
        fresh.place(std::move(slots_[i]));
    swap(fresh);
  }

  std::unique_ptr<slot_t[]> slots_;
  std::unique_ptr<std::uint8_t[]> control_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t used_ = 0; ///< present and removed slots
};

} // namespace detail

template <typename T, auto... Keys> class generic_map_t {
public:
  using ptr_t = boost::intrusive_ptr<T>;

private:
  using indices_t = std::tuple<detail::index_t<T, Keys>...>;
  using sequence_t = std::index_sequence_for<decltype(Keys)...>;

public:
  using const_iterator = typename std::tuple_element_t<0, indices_t>::const_iterator;
  using iterator = const_iterator;

  /// Inserts the item; every entry that shares any key with it goes first.
  void put(const ptr_t& item) {
    remove(item);
    insert_all(item, sequence_t{});
  }

  /// Removes every entry that shares a key with the item, index by index.
  void remove(ptr_t item) noexcept { remove_sharing(*item, sequence_t{}); }

  /// The entry whose I-th key equals `key`, or null.
  template <std::size_t I> [[nodiscard]] ptr_t get(std::string_view key) const noexcept {
    return ptr_t(std::get<I>(indices_).find(key));
  }

  /// Removes the entry whose I-th key equals `key`.
  template <std::size_t I> void erase(std::string_view key) noexcept {
    if (auto victim = get<I>(key))
      erase_entry(*victim, sequence_t{});
  }

  /// Loading hints for a batch of operations on a large map (index_t::prefetch and
  /// prefetch_entity of the I-th index).
  template <std::size_t I> void prefetch(std::string_view key) const noexcept {
    std::get<I>(indices_).prefetch(key);
  }
  template <std::size_t I> void prefetch_entity(std::string_view key) const noexcept {
    std::get<I>(indices_).prefetch_entity(key);
  }

  [[nodiscard]] std::size_t size() const noexcept { return std::get<0>(indices_).size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  void clear() noexcept {
    std::apply([](auto&... index) { (index.clear(), ...); }, indices_);
  }
  void reserve(std::size_t n) {
    std::apply([n](auto&... index) { (index.reserve(n), ...); }, indices_);
  }

  [[nodiscard]] const_iterator begin() const noexcept { return std::get<0>(indices_).begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return std::get<0>(indices_).end(); }

private:
  template <std::size_t... I> void insert_all(const ptr_t& item, std::index_sequence<I...>) {
    (std::get<I>(indices_).insert(item), ...);
  }

  template <std::size_t... I> void remove_sharing(const T& item, std::index_sequence<I...>) noexcept {
    (erase<I>(std::invoke(Keys, item)), ...);
  }

  template <std::size_t... I> void erase_entry(const T& victim, std::index_sequence<I...>) noexcept {
    (std::get<I>(indices_).erase(std::string_view(std::invoke(Keys, victim))), ...);
  }

  indices_t indices_;
};

} // namespace tallowmere::model
