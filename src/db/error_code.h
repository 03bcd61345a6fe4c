#pragma once

/// Error categories of the store.
///
/// "tallowmere_db_error" carries LMDB's return codes unchanged: its own codes (MDB_KEYEXIST
/// -30799 .. MDB_LAST_ERRCODE) sit in a negative band clear of errno, and the errno values that
/// LMDB passes through are positive; the message is `mdb_strerror`'s text alone.
/// "tallowmere_mbdx_error" holds the layer's own codes about the stored schema version.
/// Both categories are stateless singletons, usable from every thread.

#include <boost/system/error_code.hpp>
#include <string>
#include <type_traits>

namespace tallowmere::db {

enum class error_code_t {
  success = 0,
  db_version_size_mismatch = 1, ///< the version record is not 4 bytes long
  unsupported_db_version = 2,   ///< the stored version is neither 0 nor the current one
};

namespace detail {

class db_code_category final : public boost::system::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class mbdx_code_category final : public boost::system::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

} // namespace detail

const boost::system::error_category& db_code_category() noexcept;
const boost::system::error_category& mbdx_code_category() noexcept;

/// An LMDB return code (or an errno value LMDB reported) as an error code.
inline boost::system::error_code make_error_code(int lmdb_code) noexcept { return {lmdb_code, db_code_category()}; }

inline boost::system::error_code make_error_code(error_code_t e) noexcept {
  return {static_cast<int>(e), mbdx_code_category()};
}

} // namespace tallowmere::db

namespace boost::system {
template <> struct is_error_code_enum<tallowmere::db::error_code_t> : std::true_type {};
} // namespace boost::system
