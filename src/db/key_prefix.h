#pragma once

/// The store's key layout: the prefix byte that opens every key names the kind of record.
/// The model builds its entities' keys from these (model/keys.h); the store anchors each kind
/// from `device` to `block_info` (db/version.h).

#include <cstdint>

namespace tallowmere::db {

enum class key_prefix_t : std::uint8_t {
  misc = 0x01, ///< named single values (the schema version)
  device = 0x10,
  folder = 0x11,
  folder_info = 0x12,
  file_info = 0x13,
  ignored_device = 0x14,
  ignored_folder = 0x15,
  unknown_folder = 0x16,
  block_info = 0x17,
};

} // namespace tallowmere::db
