#pragma once

/// The model's maps: counted entity pointers under one or more unique hashed indices over
/// byte-string keys; put means insert or replace.
///
/// Each index is an open-addressing table of pointers in groups of one cache line, reading its
/// key through an accessor of the entity returning a view into the entity itself; it is sized
/// exactly on a first reserve and grows by half. Entities from a handle pool (files and blocks)
/// are held by their 4-byte handles, so an entry costs 7 to 10 bytes per index (folders of a
/// million files, clusters of millions of blocks); others by pointer (12 to 17). Hence:
/// - an entity's keys must not change while it is in a map (take it out, change, put back);
/// - inserting invalidates iterators: do not put while iterating (removing is fine).
/// Not thread-safe, like the entities.

#include "internal/pool.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tallowmere::model {

namespace detail {

/// Entities that name themselves by pooled handles.
template <typename T>
concept handle_pooled = requires { typename T::handle_pooled_tag; };

/// A key with its hash, for batches that hash each key once for several steps.
struct hashed_key_t {
  std::string_view key;
  std::size_t hash;
};

template <typename T> struct slot_of {
  using type = boost::intrusive_ptr<T>;
};
template <handle_pooled T> struct slot_of<T> {
  using type = internal::handle_ptr_t<T>;
};

/// One unique index over groups of slots, each group one cache line: the slots, then a tag
/// byte per slot (empty, or present with seven bits of the entry's hash), so a look-up reads
/// one line before it touches an entity. The hash picks the home group; an entry goes into the
/// first group from there with a free slot, and each group counts the entries that went past
/// it full, so a look-up stops at the first group that no entry passed. At most 4/5 of the
/// slots are in use.
template <typename T, auto Key> class index_t {
public:
  using ptr_t = boost::intrusive_ptr<T>;
  using slot_t = typename slot_of<T>::type;
  static constexpr std::size_t npos = std::size_t(-1);
  static constexpr bool by_handle = handle_pooled<T>;

private:
  static constexpr std::size_t line = 64;
  static constexpr std::size_t width = (line - 1) / (sizeof(slot_t) + 1); ///< slots per group
  struct alignas(line) group_t {
    slot_t slots[width];
    std::uint8_t passed = 0; ///< entries placed beyond this group while it was full
    std::uint8_t tags[width] = {};
  };

public:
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
        return ptr_t(slot().get());
      else
        return slot();
    }
    pointer operator->() const noexcept {
      if constexpr (by_handle)
        return slot().get();
      else
        return &slot();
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
    const slot_t& slot() const noexcept { return index_->groups_[pos_ / width].slots[pos_ % width]; }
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
    copy.allocate(other.count_);
    for (std::size_t g = 0; g < other.count_; ++g)
      copy.groups_[g] = other.groups_[g];
    copy.size_ = other.size_;
    swap(copy);
    return *this;
  }
  index_t& operator=(index_t&& other) noexcept {
    index_t gone(std::move(*this));
    swap(other);
    return *this;
  }
  void swap(index_t& other) noexcept {
    std::swap(groups_, other.groups_);
    std::swap(count_, other.count_);
    std::swap(size_, other.size_);
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] const_iterator begin() const noexcept { return {this, next_full(0)}; }
  [[nodiscard]] const_iterator end() const noexcept { return {this, count_ * width}; }

  [[nodiscard]] static hashed_key_t hashed(std::string_view key) noexcept { return {key, hash_of(key)}; }

  [[nodiscard]] T* find(std::string_view key) const noexcept { return find(hashed(key)); }
  [[nodiscard]] T* find(const hashed_key_t& key) const noexcept {
    auto i = locate(key);
    return i == npos ? nullptr : slot_at(i).get();
  }

  /// Adds an item whose key is not in the index.
  void insert(const ptr_t& item) { insert(item, hash_of(key_of(*item))); }
  /// The same with the key's hash.
  void insert(const ptr_t& item, std::size_t hash) {
    if (size_ + 1 > max_size(count_))
      rehash(std::max(min_groups(size_ + 1), count_ + count_ / 2));
    place(item, hash);
  }

  /// Puts the item in place of the entry with its key, or adds it; `key` is the item's own.
  void assign(const ptr_t& item, const hashed_key_t& key) {
    if (auto i = locate(key); i != npos) {
      auto& slot = groups_[i / width].slots[i % width];
      auto former = std::exchange(slot, slot_t(item)); // released once the index is consistent again
      return;
    }
    if (size_ + 1 > max_size(count_))
      rehash(std::max(min_groups(size_ + 1), count_ + count_ / 2));
    place(item, key.hash);
  }

  void erase(std::string_view key) noexcept {
    auto hash = hash_of(key);
    auto i = locate({key, hash});
    if (i == npos)
      return;
    auto g = i / width;
    auto& group = groups_[g];
    auto victim = std::move(group.slots[i % width]); // released once the index is consistent again
    group.tags[i % width] = empty;
    --size_;
    for (auto h = home(hash); h != g; h = next(h))
      if (groups_[h].passed != saturated)
        --groups_[h].passed;
  }

  void clear() noexcept {
    index_t gone;
    swap(gone);
  }

  /// Room for n entries: exact on a first reserve, by at least half more afterwards, so that
  /// reserving a few more time after time stays amortised.
  void reserve(std::size_t n) {
    if (n <= max_size(count_))
      return;
    rehash(std::max(min_groups(n), count_ ? count_ + count_ / 2 : 0));
  }

  /// Starts loading the line that a look-up or an insert of `key` reads first. Given well
  /// ahead, a batch of operations on an index of millions of entries overlaps its cache misses
  /// instead of waiting for each in turn. Changes nothing.
  void prefetch(std::string_view key) const noexcept { prefetch(hashed(key)); }
  void prefetch(const hashed_key_t& key) const noexcept {
    if (count_ == 0)
      return;
    __builtin_prefetch(&groups_[home(key.hash)], 1);
  }

  /// The next step, once `prefetch` of the same key has had time: starts loading the entity
  /// that a look-up of `key` compares first. Reads two groups at most.
  void prefetch_entity(std::string_view key) const noexcept { prefetch_entity(hashed(key)); }
  void prefetch_entity(const hashed_key_t& key) const noexcept {
    if (size_ == 0)
      return;
    auto g = home(key.hash);
    for (int probes = 0; probes < 2; ++probes, g = next(g)) {
      auto& group = groups_[g];
      if (auto found = match(group, tag_of(key.hash))) {
        auto* entity = reinterpret_cast<const char*>(group.slots[std::countr_zero(found)].get());
        __builtin_prefetch(entity, 1);
        __builtin_prefetch(entity + sizeof(T) - 1, 1); // it may straddle two lines
        return;
      }
      if (group.passed == 0)
        return;
    }
  }

private:
  static constexpr std::uint8_t empty = 0;
  static constexpr std::uint8_t present = 0x80;
  static constexpr std::uint8_t saturated = 0xff; ///< a count this high stays, as it may be short
  static constexpr unsigned all_slots = (1u << width) - 1;
  // Tags are compared 16 bytes at a time: the line's last 16 bytes hold every tag.
  static constexpr std::size_t window = line - 16;
  static constexpr unsigned tags_shift = static_cast<unsigned>(offsetof(group_t, tags) - window);
  static_assert(sizeof(group_t) == line && offsetof(group_t, tags) >= window);

  static std::size_t hash_of(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
  static std::string_view key_of(const T& item) noexcept { return std::string_view(std::invoke(Key, item)); }
  static std::uint8_t tag_of(std::size_t hash) noexcept { return static_cast<std::uint8_t>(present | (hash & 0x7f)); }
  static std::size_t max_size(std::size_t groups) noexcept { return groups * width / 5 * 4 + groups * width % 5 * 4 / 5; }
  static std::size_t min_groups(std::size_t n) noexcept {
    auto groups = std::max<std::size_t>(1, (n + (n + 3) / 4 + width - 1) / width);
    while (max_size(groups) < n)
      ++groups;
    return groups;
  }

  /// The slots of the group whose tag is `tag` (bit i for slot i).
  static unsigned match(const group_t& group, std::uint8_t tag) noexcept {
#if defined(__SSE2__)
    auto bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const char*>(&group) + window));
    auto equal = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(tag)));
    return (static_cast<unsigned>(_mm_movemask_epi8(equal)) >> tags_shift) & all_slots;
#else
    unsigned found = 0;
    for (std::size_t s = 0; s < width; ++s)
      found |= unsigned(group.tags[s] == tag) << s;
    return found;
#endif
  }
  /// The slots in use.
  static unsigned full(const group_t& group) noexcept {
#if defined(__SSE2__)
    auto bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const char*>(&group) + window));
    return (static_cast<unsigned>(_mm_movemask_epi8(bytes)) >> tags_shift) & all_slots;
#else
    unsigned found = 0;
    for (std::size_t s = 0; s < width; ++s)
      found |= unsigned(group.tags[s] >= present) << s;
    return found;
#endif
  }

  // The high bits of the hash pick the group, the low ones make the tag.
  [[nodiscard]] std::size_t home(std::size_t hash) const noexcept {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * count_) >> 64);
  }
  [[nodiscard]] std::size_t next(std::size_t g) const noexcept { return g + 1 == count_ ? 0 : g + 1; }
  [[nodiscard]] const slot_t& slot_at(std::size_t i) const noexcept { return groups_[i / width].slots[i % width]; }
  [[nodiscard]] std::size_t next_full(std::size_t i) const noexcept {
    for (auto g = i / width; g < count_; ++g) {
      auto bits = full(groups_[g]) & (all_slots << (g == i / width ? i % width : 0));
      if (bits)
        return g * width + static_cast<std::size_t>(std::countr_zero(bits));
    }
    return count_ * width;
  }

  [[nodiscard]] std::size_t locate(const hashed_key_t& key) const noexcept {
    if (size_ == 0)
      return npos;
    auto tag = tag_of(key.hash);
    auto g = home(key.hash);
    for (std::size_t probes = 0; probes < count_; ++probes, g = next(g)) {
      auto& group = groups_[g];
      for (auto found = match(group, tag); found; found &= found - 1) {
        auto s = static_cast<std::size_t>(std::countr_zero(found));
        if (key_of(*group.slots[s].get()) == key.key)
          return g * width + s;
      }
      if (group.passed == 0)
        return npos;
    }
    return npos;
  }

  void place(slot_t item, std::size_t hash) noexcept {
    for (auto g = home(hash);; g = next(g)) {
      auto& group = groups_[g];
      if (auto free = full(group) ^ all_slots) {
        auto s = static_cast<std::size_t>(std::countr_zero(free));
        group.tags[s] = tag_of(hash);
        group.slots[s] = std::move(item);
        ++size_;
        return;
      }
      if (group.passed != saturated)
        ++group.passed;
    }
  }

  void allocate(std::size_t groups) {
    groups_ = groups ? std::make_unique<group_t[]>(groups) : nullptr;
    count_ = groups;
    size_ = 0;
  }

  void rehash(std::size_t groups) {
    index_t fresh;
    fresh.allocate(groups);
    for (std::size_t g = 0; g < count_; ++g)
      for (auto bits = full(groups_[g]); bits; bits &= bits - 1) {
        auto& slot = groups_[g].slots[std::countr_zero(bits)];
        auto hash = hash_of(key_of(*slot.get()));
        fresh.place(std::move(slot), hash);
      }
    swap(fresh);
  }

  std::unique_ptr<group_t[]> groups_;
  std::size_t count_ = 0; ///< groups
  std::size_t size_ = 0;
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
    if constexpr (sizeof...(Keys) == 1) {
      auto& index = std::get<0>(indices_);
      index.assign(item, index.hashed(std::invoke(Keys..., *item)));
    } else {
      remove(item);
      insert_all(item, sequence_t{});
    }
  }
  /// The same for a map of one key, given the item's key hashed.
  void put(const ptr_t& item, const detail::hashed_key_t& key)
    requires(sizeof...(Keys) == 1)
  {
    std::get<0>(indices_).assign(item, key);
  }

  /// The keys' hashes of an item, one per index in index order (`hashed<I>` of each key).
  using hashes_t = std::array<std::size_t, sizeof...(Keys)>;

  /// The same as put, given the hash of each of the item's keys.
  void put(const ptr_t& item, const hashes_t& hashes)
    requires(sizeof...(Keys) > 1)
  {
    put_hashed(item, hashes, sequence_t{});
  }

  /// Adds an item that shares its key with no entry (the caller knows: nothing is compared),
  /// given its key hashed.
  void put_new(const ptr_t& item, const detail::hashed_key_t& key)
    requires(sizeof...(Keys) == 1)
  {
    std::get<0>(indices_).insert(item, key.hash);
  }

  /// A key of the I-th index with its hash, to be used for several steps of a batch.
  template <std::size_t I> [[nodiscard]] static detail::hashed_key_t hashed(std::string_view key) noexcept {
    return std::tuple_element_t<I, indices_t>::hashed(key);
  }

  /// Removes every entry that shares a key with the item, index by index.
  void remove(ptr_t item) noexcept { remove_sharing(*item, sequence_t{}); }

  /// The entry whose I-th key equals `key`, or null.
  template <std::size_t I> [[nodiscard]] ptr_t get(std::string_view key) const noexcept {
    return ptr_t(std::get<I>(indices_).find(key));
  }
  template <std::size_t I> [[nodiscard]] ptr_t get(const detail::hashed_key_t& key) const noexcept {
    return ptr_t(std::get<I>(indices_).find(key));
  }
  /// The same without a counted reference: for threads that only read a map nobody changes
  /// meanwhile (counting would write to the entry).
  template <std::size_t I> [[nodiscard]] T* find(const detail::hashed_key_t& key) const noexcept {
    return std::get<I>(indices_).find(key);
  }

  /// Removes the entry whose I-th key equals `key`.
  template <std::size_t I> void erase(std::string_view key) noexcept {
    if (auto victim = get<I>(key))
      erase_entry(*victim, sequence_t{});
  }

  /// Loading hints for a batch of operations on a large map (index_t::prefetch and
  /// prefetch_entity of the I-th index).
  template <std::size_t I, typename Key> void prefetch(const Key& key) const noexcept {
    std::get<I>(indices_).prefetch(key);
  }
  template <std::size_t I, typename Key> void prefetch_entity(const Key& key) const noexcept {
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

  template <std::size_t... I> void put_hashed(const ptr_t& item, const hashes_t& hashes, std::index_sequence<I...>) {
    // As put: every entry sharing a key goes first (found with the given hashes), then the item.
    (drop_hashed<I>(*item, hashes[I]), ...);
    (std::get<I>(indices_).insert(item, hashes[I]), ...);
  }
  template <std::size_t I> void drop_hashed(const T& item, std::size_t hash) noexcept {
    auto key = std::string_view(std::invoke(std::get<I>(std::make_tuple(Keys...)), item));
    if (auto* found = std::get<I>(indices_).find(detail::hashed_key_t{key, hash})) {
      ptr_t victim(found);
      erase_entry(*victim, sequence_t{});
    }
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
