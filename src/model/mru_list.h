#pragma once

/// A bounded most-recently-used cache of counted objects that carry a text key (the file
/// actor's open files, keyed by path). One thread only.

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

namespace tallowmere::model {

/// The key of an open file: its path text.
struct path_view_key_t {
  template <typename Ptr> std::string_view operator()(const Ptr& item) const noexcept { return item->get_path_view(); }
};

template <typename Ptr, typename KeyOf = path_view_key_t> class mru_list_t {
  struct key_t {
    using result_type = std::string_view;
    result_type operator()(const Ptr& item) const noexcept { return KeyOf{}(item); }
  };
  using container_t = boost::multi_index_container<
      Ptr, boost::multi_index::indexed_by<
               boost::multi_index::sequenced<>,
               boost::multi_index::hashed_unique<key_t, std::hash<std::string_view>>>>;

public:
  explicit mru_list_t(std::uint32_t capacity) noexcept : capacity_{capacity} {}

  /// The element with that key, moved to the front; null when absent.
  [[nodiscard]] Ptr get(std::string_view key) noexcept {
    auto& by_key = items_.template get<1>();
    auto it = by_key.find(key);
    if (it == by_key.end())
      return Ptr{};
    auto& order = items_.template get<0>();
    order.relocate(order.begin(), items_.template project<0>(it));
    return *it;
  }

  /// Stores at the front unless the key is held (the held element then moves to the front);
  /// past the capacity the least recently used element goes.
  void put(const Ptr& item) {
    auto& order = items_.template get<0>();
    auto [it, inserted] = order.push_front(item);
    if (!inserted) {
      order.relocate(order.begin(), it);
      return;
    }
    if (items_.size() > capacity_)
      order.pop_back();
  }

  void remove(std::string_view key) noexcept { items_.template get<1>().erase(key); }
  void clear() noexcept { items_.clear(); }
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }

  /// Elements from the most to the least recently used.
  [[nodiscard]] auto begin() const noexcept { return items_.template get<0>().begin(); }
  [[nodiscard]] auto end() const noexcept { return items_.template get<0>().end(); }

private:
  std::uint32_t capacity_;
  container_t items_;
};

} // namespace tallowmere::model
