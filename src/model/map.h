#pragma once

/// The model's maps: counted entity pointers under one or more unique hashed indices over
/// byte-string keys; put means insert or replace.
///
/// Each index is an open-addressing set of pointers that reads its key through an accessor
/// of the entity returning a view into the entity itself, so an entry costs about ten bytes
/// per index (folders of a million files, clusters of millions of blocks). Hence:
/// - an entity's keys must not change while it is in a map (take it out, change, put back);
/// - inserting invalidates iterators: do not put while iterating (removing is fine).
/// Not thread-safe, like the entities.

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>

namespace tallowmere::model {

namespace detail {

template <typename T, auto Key> struct view_hash_t {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  std::size_t operator()(const boost::intrusive_ptr<T>& item) const noexcept {
    return (*this)(std::string_view(std::invoke(Key, *item)));
  }
};

template <typename T, auto Key> struct view_equal_t {
  using is_transparent = void;
  static std::string_view key(std::string_view key) noexcept { return key; }
  static std::string_view key(const boost::intrusive_ptr<T>& item) noexcept { return std::invoke(Key, *item); }
  template <typename A, typename B> bool operator()(const A& a, const B& b) const noexcept { return key(a) == key(b); }
};

} // namespace detail

template <typename T, auto... Keys> class generic_map_t {
public:
  using ptr_t = boost::intrusive_ptr<T>;

private:
  template <auto Key>
  using index_t = boost::unordered_flat_set<ptr_t, detail::view_hash_t<T, Key>, detail::view_equal_t<T, Key>>;
  using indices_t = std::tuple<index_t<Keys>...>;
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
    auto& index = std::get<I>(indices_);
    auto it = index.find(key);
    return it == index.end() ? ptr_t{} : *it;
  }

  /// Removes the entry whose I-th key equals `key`.
  template <std::size_t I> void erase(std::string_view key) noexcept {
    if (auto victim = get<I>(key))
      erase_entry(*victim, sequence_t{});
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
