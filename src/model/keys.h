#pragma once

/// Storage keys of the model's entities: one prefix byte naming the kind of entity, then
/// fixed-width digests and uuids (the ignored folder alone ends in its id text).

#include "db/key_prefix.h"

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <string_view>

namespace tallowmere::model {

using db::key_prefix_t;

/// 16 random bytes from the cluster's engine: the own identity of folders, folder infos,
/// file infos and unknown folders inside their keys.
using uuid_t = boost::uuids::uuid;

inline constexpr std::size_t uuid_size = 16;
inline constexpr std::size_t digest_size = 32;
inline constexpr std::size_t device_key_size = 1 + digest_size;                    // 33
inline constexpr std::size_t folder_key_size = 1 + uuid_size;                      // 17
inline constexpr std::size_t folder_info_key_size = 1 + digest_size + 2 * uuid_size; // 65
inline constexpr std::size_t file_info_key_size = 1 + 2 * uuid_size;               // 33
inline constexpr std::size_t ignored_device_key_size = 1 + digest_size;            // 33
inline constexpr std::size_t unknown_folder_key_size = 1 + uuid_size + digest_size;  // 49
inline constexpr std::size_t block_key_size = 1 + digest_size;                     // 33

inline constexpr char prefix_char(key_prefix_t prefix) noexcept { return static_cast<char>(prefix); }

inline bool has_prefix(std::string_view key, key_prefix_t prefix) noexcept {
  return !key.empty() && key.front() == prefix_char(prefix);
}

inline std::string_view as_view(const uuid_t& uuid) noexcept {
  return {reinterpret_cast<const char*>(uuid.data), uuid_size};
}

/// The uuid of the given 16 bytes (callers pass exactly 16).
inline uuid_t make_uuid(std::string_view bytes) noexcept {
  uuid_t uuid{};
  for (std::size_t i = 0; i < uuid_size && i < bytes.size(); ++i)
    uuid.data[i] = static_cast<unsigned char>(bytes[i]);
  return uuid;
}

} // namespace tallowmere::model
