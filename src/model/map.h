#pragma once

/// The model's maps: counted entity pointers under one or more unique hashed indices over
/// byte-string keys.
///
/// Each index reads its key through an accessor of the entity that returns a view into the
/// entity itself (no copy per entry: maps of millions of files and blocks must stay small).
/// An entity's keys therefore must not change while it is in a map; take it out, change it,
/// put it back. Not thread-safe, like the entities.

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

namespace tallowmere::model {

namespace detail {

template <typename T, auto Key> struct view_key_t {
  using result_type = std::string_view;
  result_type operator()(const boost::intrusive_ptr<T>& item) const noexcept {
    return std::invoke(Key, *item);
  }
};

} // namespace detail

template <typename T, auto... Keys> class generic_map_t {
public:
  using ptr_t = boost::intrusive_ptr<T>;

private:
  using container_t = boost::multi_index_container<
      ptr_t, boost::multi_index::indexed_by<boost::multi_index::hashed_unique<
                 detail::view_key_t<T, Keys>, std::hash<std::string_view>>...>>;

public:
  using const_iterator = typename container_t::const_iterator;
  using iterator = const_iterator;

  /// Inserts the item; an entry that shares any key with it is replaced.
  void put(const ptr_t& item) {
    auto [it, inserted] = items_.insert(item);
    if (inserted)
      return;
    remove(item);
    items_.insert(item);
  }

  /// Removes every entry that shares a key with the item, index by index.
  /// The copy keeps the item alive while its own entry goes (its keys point into it).
  void remove(ptr_t item) noexcept { erase_keys(*item, std::index_sequence_for<decltype(Keys)...>{}); }

  /// The entry whose I-th key equals `key`, or null.
  template <std::size_t I> [[nodiscard]] ptr_t get(std::string_view key) const noexcept {
    auto& index = items_.template get<I>();
    auto it = index.find(key);
    return it == index.end() ? ptr_t{} : *it;
  }

  template <std::size_t I> void erase(std::string_view key) noexcept { items_.template get<I>().erase(key); }

  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  void clear() noexcept { items_.clear(); }
  void reserve(std::size_t n) { reserve_all(n, std::index_sequence_for<decltype(Keys)...>{}); }

  [[nodiscard]] const_iterator begin() const noexcept { return items_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return items_.end(); }

private:
  template <std::size_t... I> void erase_keys(const T& item, std::index_sequence<I...>) noexcept {
    (items_.template get<I>().erase(std::invoke(Keys, item)), ...);
  }
  template <std::size_t... I> void reserve_all(std::size_t n, std::index_sequence<I...>) {
    (items_.template get<I>().reserve(n), ...);
  }

  container_t items_;
};

} // namespace tallowmere::model
