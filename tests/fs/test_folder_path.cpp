/*
 * Runs tables of names and paths through the join of a peer's name to a folder root and through
 * the strict containment check, then pins the texts of their errors.
 */
#include "fs/error.h"
#include "fs/folder_path.h"

#include <gtest/gtest.h>

#include <string>

namespace fs = tallowmere::fs;
namespace bfs = boost::filesystem;
using namespace std::string_literals;

TEST(FolderPath, RefusesHostileNames) {
  // The s suffix keeps the NUL inside the string: without it "a\0b" would shrink to "a", a safe
  // name, and the test would fail.
  const std::string names[] = {
      "",          "/etc/passwd", "..",      ".",      "../x",        "a/../../x", "a/..",     "a//b",
      "a/",        "./a",         "a/./b",   "a/.",    "/",           "//x",       "a\0b"s,    "\0"s,
      "x/\0/../y"s, "../../../../../../../etc/shadow",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto r = fs::folder_path("/srv/folder", name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fs::error_code_t::unsafe_name);
  }
}

TEST(FolderPath, JoinsSafeNames) {
  // Dots are refused only as a whole component "." or "..", so "..." and "..a/b.." pass.
  struct {
    const char* name;
    const char* path;
  } const cases[] = {
      {"a", "/srv/folder/a"},
      {"sub/x.bin", "/srv/folder/sub/x.bin"},
      {"...", "/srv/folder/..."},
      {"..a/b..", "/srv/folder/..a/b.."},
      {"a\\..\\..\\x", "/srv/folder/a\\..\\..\\x"}, // a backslash is an ordinary character here
      {".hidden", "/srv/folder/.hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fs::folder_path("/srv/folder", c.name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), bfs::path(c.path));
  }
}

TEST(FolderPath, NeedsARoot) {
  // The name is safe by itself, so the error blames the root, not the name.
  auto r = fs::folder_path("", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fs::error_code_t::outside_folder);
}

TEST(FolderPath, LiesUnderComparesWholeComponents) {
  // Dots are resolved first: "a/b/../c" stays inside, while "a/.." comes back to the root, which
  // is not under itself.
  struct {
    const char* path;
    const char* root;
    bool under;
  } const cases[] = {
      {"/srv/folder/a", "/srv/folder", true},
      {"/srv/folder/a", "/srv/folder/", true},
      {"/srv/folder/a/b/../c", "/srv/folder", true},
      {"/srv/folder/./a", "/srv/folder", true},
      {"folder/a", "folder", true},
      {"/srv/folder", "/srv/folder", false},
      {"/srv/folder/", "/srv/folder", false},
      {"/srv/folder/a/..", "/srv/folder", false},
      {"/srv/folder2/a", "/srv/folder", false},
      {"/srv/fold", "/srv/folder", false},
      {"/srv/folder/../x", "/srv/folder", false},
      {"/etc/passwd", "/srv/folder", false},
      {"folder/a", "/srv/folder", false},
      {"/srv/folder/a", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(fs::lies_under(c.path, c.root), c.under);
  }
  // Kept out of the table, whose const char* would end at the NUL and leave "/srv/folder/a", which
  // is inside.
  EXPECT_FALSE(fs::lies_under(bfs::path("/srv/folder/a\0b"s), "/srv/folder"));
}

TEST(FolderPath, ErrorTexts) {
  auto ec = fs::make_error_code(fs::error_code_t::outside_folder);
  EXPECT_STREQ(ec.category().name(), "tallowmere_fs_error");
  // The text carries the enumerator's value, so renumbering the codes breaks this.
  EXPECT_EQ(ec.message(), "path outside the folder (2)");
  EXPECT_EQ(fs::make_error_code(static_cast<fs::error_code_t>(77)).message(), "unknown (77)");
}
