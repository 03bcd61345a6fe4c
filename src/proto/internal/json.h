#pragma once

// Checked access to JSON read from remote servers: a missing member or one of another type is
// a null pointer, never an exception.

#include <nlohmann/json.hpp>

#include <string_view>

namespace tallowmere::proto::internal {

using json = nlohmann::json;

/// Parses without exceptions; a syntax error (an empty text included) gives a discarded value.
inline json parse_json(std::string_view text) noexcept {
  return json::parse(text.begin(), text.end(), nullptr, false);
}

/// The member `key` of `object`, or null when `object` is no object or lacks the key.
inline const json* find_member(const json& object, std::string_view key) noexcept {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

/// The member `key` of `object` as T (json::string_t, json::array_t, json::object_t,
/// json::number_float_t, ...), or null when `object` is no object, lacks the key or the member
/// is of another type.
template <typename T> const T* member(const json& object, std::string_view key) noexcept {
  auto value = find_member(object, key);
  return value ? value->template get_ptr<const T*>() : nullptr;
}

} // namespace tallowmere::proto::internal
