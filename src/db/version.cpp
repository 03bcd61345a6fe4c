/*
 * Reads the schema version and fills a store that has none. read_version() yields the number that
 * migrate() takes as `from`; 0 leads to initialise(), which writes its records in the caller's
 * transaction and commits them together.
 */
#include "version.h"

#include "error_code.h"

#include <lmdb.h>

#include <array>

namespace tallowmere::db {

namespace {

constexpr std::array<key_prefix_t, 8> anchored_prefixes = {
    key_prefix_t::device,         key_prefix_t::folder,         key_prefix_t::folder_info,
    key_prefix_t::file_info,      key_prefix_t::ignored_device, key_prefix_t::ignored_folder,
    key_prefix_t::unknown_folder, key_prefix_t::block_info,
};

utils::outcome::result<void> initialise(const record_t& local_device, transaction_t& txn) noexcept {
  const auto key = make_misc_key(version_key_name);
  // Most significant byte first, whatever the host's order: version 1 is stored as 00 00 00 01.
  const std::array<char, 4> value = {
      static_cast<char>(version >> 24),
      static_cast<char>(version >> 16),
      static_cast<char>(version >> 8),
      static_cast<char>(version),
  };
  BOOST_OUTCOME_TRY(put_record({key.view(), std::string_view(value.data(), value.size())}, txn));
  const char anchor_value = 0x00;
  // load_prefix() starts at these one-byte keys; a kind without its anchor would read as empty
  // even with records stored.
  for (auto prefix : anchored_prefixes) {
    const char anchor_key = static_cast<char>(prefix);
    BOOST_OUTCOME_TRY(put_record({std::string_view(&anchor_key, 1), std::string_view(&anchor_value, 1)}, txn));
  }
  BOOST_OUTCOME_TRY(put_record(local_device, txn));
  return txn.commit();
}

} // namespace

utils::outcome::result<std::uint32_t> read_version(transaction_t& txn) noexcept {
  if (!txn) {
    return make_error_code(EINVAL);
  }
  const auto name = make_misc_key(version_key_name);
  MDB_val key{name.view().size(), const_cast<char*>(name.view().data())};
  MDB_val value{};
  auto rc = mdb_get(txn.get(), txn.dbi(), &key, &value);
  if (rc == MDB_NOTFOUND) {
    return 0u;
  }
  if (rc != MDB_SUCCESS) {
    return make_error_code(rc);
  }
  if (value.mv_size != 4) {
    return error_code_t::db_version_size_mismatch;
  }
  // Unsigned bytes keep a value such as 0x80 from being sign-extended, and reading them singly
  // needs no alignment.
  auto bytes = static_cast<const unsigned char*>(value.mv_data);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

utils::outcome::result<void> migrate(std::uint32_t from, const record_t& local_device, transaction_t& txn) noexcept {
  if (from == version) {
    return utils::outcome::success();
  }
  if (from != 0) {
    return error_code_t::unsupported_db_version;
  }
  // initialise() commits by itself, so after success `txn` holds no transaction and the caller
  // must begin another.
  auto r = initialise(local_device, txn);
  if (!r) {
    txn.abort(); // a no-op after a failed commit
  }
  return r;
}

} // namespace tallowmere::db
