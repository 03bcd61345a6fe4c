#include "utils.h"

#include "error_code.h"

#include <lmdb.h>

#include <cerrno>
#include <new>

namespace tallowmere::db {

namespace {

MDB_val as_val(std::string_view bytes) noexcept {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}

std::string_view as_view(const MDB_val& val) noexcept {
  return {static_cast<const char*>(val.mv_data), val.mv_size};
}

} // namespace

misc_key_t::misc_key_t(std::string_view name) {
  bytes_.reserve(name.size() + 1);
  bytes_.push_back(static_cast<char>(key_prefix_t::misc));
  bytes_.append(name);
}

misc_key_t make_misc_key(std::string_view name) { return misc_key_t(name); }

utils::outcome::result<void> put_record(const record_t& record, transaction_t& txn) noexcept {
  if (!txn) {
    return make_error_code(EINVAL);
  }
  auto key = as_val(record.key);
  auto value = as_val(record.value);
  if (auto rc = mdb_put(txn.get(), txn.dbi(), &key, &value, 0); rc != MDB_SUCCESS) {
    return make_error_code(rc);
  }
  return utils::outcome::success();
}

utils::outcome::result<bool> insert_record(const record_t& record, transaction_t& txn) noexcept {
  if (!txn) {
    return make_error_code(EINVAL);
  }
  auto key = as_val(record.key);
  auto value = as_val(record.value);
  auto rc = mdb_put(txn.get(), txn.dbi(), &key, &value, MDB_NOOVERWRITE);
  if (rc == MDB_KEYEXIST) {
    return false;
  }
  if (rc != MDB_SUCCESS) {
    return make_error_code(rc);
  }
  return true;
}

utils::outcome::result<void> delete_record(std::string_view key, transaction_t& txn) noexcept {
  if (!txn) {
    return make_error_code(EINVAL);
  }
  auto k = as_val(key);
  if (auto rc = mdb_del(txn.get(), txn.dbi(), &k, nullptr); rc != MDB_SUCCESS) {
    return make_error_code(rc);
  }
  return utils::outcome::success();
}

utils::outcome::result<records_t> load_prefix(std::uint8_t prefix, transaction_t& txn) noexcept {
  BOOST_OUTCOME_TRY(auto cursor, txn.cursor());
  records_t records;
  // Room for every record of the store up front: a family of millions is not copied over and
  // over while it grows, and room never written costs address space only. A small family
  // gives the rest back below.
  MDB_stat stat{};
  if (mdb_stat(txn.get(), txn.dbi(), &stat) == MDB_SUCCESS) {
    try {
      records.reserve(stat.ms_entries);
    } catch (const std::bad_alloc&) {
      // grows as it goes instead
    }
  }
  const char anchor_byte = static_cast<char>(prefix);
  MDB_val key = as_val(std::string_view(&anchor_byte, 1));
  MDB_val value{};
  // A missing anchor means "no records of this kind"; anything else that stops the scan is a
  // damaged or unusable store and must not pass for a short list.
  auto rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_SET);
  while (rc == MDB_SUCCESS) {
    rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_NEXT);
    if (rc != MDB_SUCCESS) {
      break;
    }
    auto k = as_view(key);
    if (k.empty() || static_cast<std::uint8_t>(k.front()) != prefix) {
      break;
    }
    records.push_back(record_t{k, as_view(value)});
  }
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) {
    return make_error_code(rc);
  }
  if (records.size() < records.capacity() / 2) {
    records.shrink_to_fit();
  }
  return records;
}

} // namespace tallowmere::db
