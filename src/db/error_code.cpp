/*
 * Turns numeric codes into text: mdb_strerror words LMDB and errno values, a table the layer's
 * own. Each accessor returns a single instance, built on its first call.
 */
#include "error_code.h"

#include <lmdb.h>

#include <array>
#include <string_view>

namespace tallowmere::db {

namespace {

// Indexed by the value of error_code_t, so the order must follow the enum.
constexpr std::array<std::string_view, 3> mbdx_texts = {"success", "db version size mismatch",
                                                        "unsupported db version"};

} // namespace

namespace detail {

const char* db_code_category::name() const noexcept { return "tallowmere_db_error"; }

std::string db_code_category::message(int value) const { return mdb_strerror(value); }

const char* mbdx_code_category::name() const noexcept { return "tallowmere_mbdx_error"; }

std::string mbdx_code_category::message(int value) const {
  std::string_view text = "unknown";
  // Tested for negative before the cast; 2 gives "unsupported db version (2)", while 3 falls past
  // the table and gives "unknown (3)".
  if (value >= 0 && static_cast<std::size_t>(value) < mbdx_texts.size()) {
    text = mbdx_texts[static_cast<std::size_t>(value)];
  }
  std::string out(text);
  out += " (";
  out += std::to_string(value);
  out += ')';
  return out;
}

} // namespace detail

const boost::system::error_category& db_code_category() noexcept {
  static const detail::db_code_category category;
  return category;
}

const boost::system::error_category& mbdx_code_category() noexcept {
  static const detail::mbdx_code_category category;
  return category;
}

} // namespace tallowmere::db
