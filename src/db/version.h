#pragma once

/// The stored schema version and the migration to the current one.
///
/// The version lives under the misc key "db_version" as a big-endian unsigned 32-bit value.
/// A store that was never initialised has no version record and reads as version 0. Version 1
/// means: the version record, the eight anchor records and the local device's record.

#include "transaction.h"
#include "utils.h"
#include "utils/outcome.h"

#include <cstdint>
#include <string_view>

namespace tallowmere::db {

inline constexpr std::uint32_t version = 1;
inline constexpr std::string_view version_key_name = "db_version";

/// The stored version; 0 when there is none. Any transaction type.
utils::outcome::result<std::uint32_t> read_version(transaction_t& txn) noexcept;

/// Brings a store of version `from` to the current version in `txn`, writing `local_device`
/// (its key and its serialised record) along the way, and commits. At the current version
/// nothing is written and `txn` is left as it is. Any failure aborts `txn` first, so a store
/// never holds the version record without its anchors.
utils::outcome::result<void> migrate(std::uint32_t from, const record_t& local_device, transaction_t& txn) noexcept;

} // namespace tallowmere::db
