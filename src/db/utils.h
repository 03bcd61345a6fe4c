#pragma once

/// Records of the store: key prefixes, writing, deleting and reading one kind by prefix.
///
/// Every key begins with one prefix byte per kind of record. Each kind from `device` to
/// `block_info` has an anchor record, the prefix byte alone with the value 0x00, written when
/// the store is initialised and never deleted: it is the smallest key of its kind, so a scan
/// starts there and needs no range search.
///
/// Records read here are views into the store's memory map, valid only while the transaction
/// that read them is alive.

#include "key_prefix.h"
#include "transaction.h"
#include "utils/outcome.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::db {

/// One record: key and value bytes, not owned.
struct record_t {
  std::string_view key;
  std::string_view value;
};

using records_t = std::vector<record_t>;

/// A key of the misc kind: 0x01 followed by a name.
class misc_key_t {
public:
  explicit misc_key_t(std::string_view name);
  std::string_view view() const noexcept { return bytes_; }

private:
  std::string bytes_;
};

misc_key_t make_misc_key(std::string_view name);

/// Inserts the record, or replaces the value of an existing key.
utils::outcome::result<void> put_record(const record_t& record, transaction_t& txn) noexcept;

/// Inserts the record unless its key is stored (then nothing is written, not even the page
/// touched); true when it was inserted.
utils::outcome::result<bool> insert_record(const record_t& record, transaction_t& txn) noexcept;

/// Deletes the record with that key; a key that is not stored fails with MDB_NOTFOUND.
utils::outcome::result<void> delete_record(std::string_view key, transaction_t& txn) noexcept;

/// Every record whose key begins with `prefix`, in key order, the anchor excepted; empty when
/// the anchor is missing.
utils::outcome::result<records_t> load_prefix(std::uint8_t prefix, transaction_t& txn) noexcept;

inline utils::outcome::result<records_t> load_prefix(key_prefix_t prefix, transaction_t& txn) noexcept {
  return load_prefix(static_cast<std::uint8_t>(prefix), txn);
}

} // namespace tallowmere::db
