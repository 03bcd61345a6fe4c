/*
 * Checks the two error categories used by the database code: one for the project's version errors,
 * whose messages end in the number, and one for storage errors, whose messages are LMDB's text
 * unchanged. Both the explicit and the implicit conversion to an error code are covered.
 */
#include "db/error_code.h"

#include <lmdb.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace tallowmere;

namespace {

TEST(DbErrorCode, CategoryNames) {
  EXPECT_STREQ(db::db_code_category().name(), "tallowmere_db_error");
  EXPECT_STREQ(db::mbdx_code_category().name(), "tallowmere_mbdx_error");
}

TEST(DbErrorCode, VersionCodesCarryTextAndNumber) {
  struct message_case_t {
    int value;
    const char* text;
  };
  // The values 7 and -1 match no known error, yet they still give readable text with the number
  // kept.
  const message_case_t cases[] = {
      {0, "success (0)"},
      {1, "db version size mismatch (1)"},
      {2, "unsupported db version (2)"},
      {7, "unknown (7)"},
      {-1, "unknown (-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(db::mbdx_code_category().message(c.value), c.text);
  }
  auto ec = db::make_error_code(db::error_code_t::db_version_size_mismatch);
  EXPECT_EQ(&ec.category(), &db::mbdx_code_category());
  EXPECT_EQ(ec.value(), 1);
  // No make_error_code call is written here; the enum converts by itself, so functions can return
  // it directly as an error.
  boost::system::error_code implicit = db::error_code_t::unsupported_db_version;
  EXPECT_EQ(implicit.message(), "unsupported db version (2)");
}

TEST(DbErrorCode, StorageCodesCarryTheLibraryTextAlone) {
  // LMDB's own codes and the errno values it passes through.
  const int codes[] = {MDB_NOTFOUND, MDB_KEYEXIST, MDB_MAP_FULL, MDB_READERS_FULL, MDB_BAD_TXN, ENOENT, EAGAIN};
  for (auto code : codes) {
    SCOPED_TRACE(code);
    // A plain int picks the storage category, while the enum above picks the version category.
    auto ec = db::make_error_code(code);
    EXPECT_EQ(&ec.category(), &db::db_code_category());
    EXPECT_EQ(ec.value(), code);
    EXPECT_EQ(ec.message(), std::string(mdb_strerror(code)));
  }
  EXPECT_EQ(db::make_error_code(MDB_NOTFOUND).message(), "MDB_NOTFOUND: No matching key/data pair found");
  // Pins the sign too: LMDB's own codes are negative, so they cannot collide with positive errno
  // values.
  EXPECT_EQ(db::make_error_code(MDB_NOTFOUND).value(), -30798);
}

} // namespace
