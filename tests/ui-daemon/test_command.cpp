// The command parser: every text the operator can get wrong, with the error code and the
// message the program entry prints; the tokenizer and the seconds reader; and what each
// accepted text becomes.

#include "ui-daemon/command.h"

#include "ui-daemon/add_folder.h"
#include "ui-daemon/add_peer.h"
#include "ui-daemon/error.h"
#include "ui-daemon/inactivate.h"
#include "ui-daemon/rescan_dirs.h"
#include "ui-daemon/share_folder.h"
#include "model/device_id.h"
#include "utils/base32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>

namespace tallowmere::daemon {
namespace {

// The id of a digest of 32 bytes 0x42. AddPeerTakesTheLabelBeforeTheFirstColon checks that parsing
// gives the same digest back.
const std::string peer_id = model::device_id_t::from_sha256(std::string(32, '\x42'))->get_value();

/// "%ID%" stands for a valid device id.
std::string expand(std::string_view text) {
  // Replaces the first placeholder only, which is enough as no text here has two. A text without
  // one comes back unchanged.
  std::string out(text);
  if (auto at = out.find("%ID%"); at != std::string::npos)
    out.replace(at, 4, peer_id);
  return out;
}

std::string broken_check() {
  auto id = peer_id;
  // An 'A' turns into 'B' and anything else into 'A', so the result differs from peer_id in
  // exactly one character while keeping its length and grouping.
  id[13] = id[13] == 'A' ? 'B' : 'A'; // the first group's check character
  return id;
}

// Plain pointers instead of strings, so that the table below can be constexpr. `message` is null
// in rows with `daemon` false and must not be read there.
struct failure_case_t {
  const char* name;
  const char* text;
  bool daemon; ///< the daemon's category; else the generic one
  int code;
  const char* message; ///< daemon category only: the platform writes the generic texts
};

// The rows follow the parser's stages. Without a colon the command is missing (1); with one, the
// name before it must match exactly (2). "add_peer:laptop" has no second colon and so no label
// (4), while "add_peer:laptop:" has a label and an empty id (3). In "add_peer:a:b:%ID%" the label
// is "a" and the whole rest is taken as the id. The two commands that take seconds report
// differently: 4294967296, one above the 32-bit maximum, is a generic ERANGE for inactivate but
// the daemon's code 9 for rescan_dirs.
constexpr failure_case_t failures[] = {
    {"empty text", "", true, 1, "command is missing (1)"},
    {"no colon", "inactivate", true, 1, "command is missing (1)"},
    {"other letter case", "Add_peer:x:%ID%", true, 2, "unknown (2)"},
    {"hyphen", "add-peer:x:%ID%", true, 2, "unknown (2)"},
    {"shortened", "rescan:5", true, 2, "unknown (2)"},
    {"empty name", ":5", true, 2, "unknown (2)"},
    {"name with a trailing blank", "share :folder=a:device=b", true, 2, "unknown (2)"},
    {"add_peer without arguments", "add_peer:", true, 4, "device label is missing (4)"},
    {"add_peer with a label only", "add_peer:laptop", true, 4, "device label is missing (4)"},
    {"add_peer with an empty id", "add_peer:laptop:", true, 3, "invalid device id (3)"},
    {"add_peer with a short id", "add_peer:laptop:XBOWTOU", true, 3, "invalid device id (3)"},
    {"add_peer with a second colon", "add_peer:a:b:%ID%", true, 3, "invalid device id (3)"},
    {"add_peer with a lower-case id", "add_peer:laptop:abcdefg-abcdefg-abcdefg-abcdefg-abcdefg-abcdefg-abcdefg-abcdefg",
     true, 3, "invalid device id (3)"},
    {"add_folder without arguments", "add_folder:", true, 5, "folder label is missing (5)"},
    {"add_folder without label", "add_folder:id=x:path=/p", true, 5, "folder label is missing (5)"},
    {"add_folder with an empty label", "add_folder:label=:path=/p", true, 5, "folder label is missing (5)"},
    {"add_folder without path", "add_folder:label=music", true, 8, "folder path is missing (8)"},
    {"add_folder with an empty path", "add_folder:label=music:path=", true, 8, "folder path is missing (8)"},
    {"add_folder: a token without '=' ends the list", "add_folder:label=music:junk:path=/p", true, 8,
     "folder path is missing (8)"},
    {"add_folder: an empty token ends the list", "add_folder:label=music::path=/p", true, 8,
     "folder path is missing (8)"},
    {"add_folder: the label after an ended list", "add_folder:path=/p:x:label=music", true, 5,
     "folder label is missing (5)"},
    {"share without arguments", "share:", true, 6, "folder is missing (6)"},
    {"share without folder", "share:device=XBOWTOU", true, 6, "folder is missing (6)"},
    {"share with an empty folder", "share:folder=:device=XBOWTOU", true, 6, "folder is missing (6)"},
    {"share: a leading empty token ends the list", "share::folder=f:device=d", true, 6, "folder is missing (6)"},
    {"share without device", "share:folder=music", true, 7, "device is is missing (7)"},
    {"share with an empty device", "share:folder=music:device=", true, 7, "device is is missing (7)"},
    {"inactivate without seconds", "inactivate:", false, EINVAL, nullptr},
    {"inactivate with a plus sign", "inactivate:+5", false, EINVAL, nullptr},
    {"inactivate with a minus sign", "inactivate:-5", false, EINVAL, nullptr},
    {"inactivate with a leading blank", "inactivate: 5", false, EINVAL, nullptr},
    {"inactivate with letters", "inactivate:five", false, EINVAL, nullptr},
    {"inactivate above 32 bits", "inactivate:4294967296", false, ERANGE, nullptr},
    {"inactivate far above 32 bits", "inactivate:99999999999999999999999", false, ERANGE, nullptr},
    {"rescan_dirs without seconds", "rescan_dirs:", true, 9, "specified argument is not a number (9)"},
    {"rescan_dirs with letters", "rescan_dirs:x10", true, 9, "specified argument is not a number (9)"},
    {"rescan_dirs with a minus sign", "rescan_dirs:-1", true, 9, "specified argument is not a number (9)"},
    {"rescan_dirs above 32 bits", "rescan_dirs:4294967296", true, 9, "specified argument is not a number (9)"},
};

TEST(CommandParser, ReportsEveryMalformedText) {
  for (auto& c : failures) {
    // Names the row in a failure, as the assertions are the same for all of them. A failed ASSERT
    // ends the whole test, so later rows are then not tried.
    SCOPED_TRACE(c.name);
    auto r = command_t::parse(expand(c.text));
    ASSERT_FALSE(r);
    auto& ec = r.error();
    // The number alone does not identify an error, since each category has its own numbering; the
    // category name is checked next to it.
    EXPECT_EQ(ec.value(), c.code);
    if (c.daemon) {
      EXPECT_STREQ(ec.category().name(), "tallowmere_daemon_error");
      EXPECT_EQ(ec.message(), c.message);
    } else {
      EXPECT_STREQ(ec.category().name(), "generic");
      // The expected text is asked of the running platform, because its wording differs between
      // systems.
      EXPECT_EQ(ec.message(), std::generic_category().message(c.code));
    }
  }
  // Kept out of the table because the text is computed at run time.
  auto r = command_t::parse("add_peer:laptop:" + broken_check());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), make_error_code(error_code_t::invalid_device_id));
}

TEST(CommandParser, CategoryTextsForEveryCode) {
  struct case_t {
    int value;
    const char* message;
  };
  // 10 lies just past the highest code the parser tests expect and -1 below the lowest; both fall
  // back to "unknown" with their own number, the same word that code 2 uses.
  constexpr case_t cases[] = {{0, "success (0)"}, {2, "unknown (2)"}, {7, "device is is missing (7)"},
                              {10, "unknown (10)"}, {-1, "unknown (-1)"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(error_code_category().message(c.value), c.message);
  }
  // Error codes compare their categories by address, so both functions must hand out the same
  // object for comparisons with make_error_code to work.
  EXPECT_EQ(&error_code_category(), &make_error_code(error_code_t::success).category());
}

// The reference points into the command owned by `r`, so `r` must stay alive and unchanged while
// it is used.
template <typename T> const T& as(const utils::outcome::result<command_ptr_t>& r) {
  auto* command = dynamic_cast<const T*>(r.value().get());
  EXPECT_NE(command, nullptr);
  return *command;
}

// After the command name, the text up to the next colon is the label and the rest is the id. A
// label may thus be empty or hold blanks and '=', but no colon: "my box=1" comes through whole.
TEST(CommandParser, AddPeerTakesTheLabelBeforeTheFirstColon) {
  struct case_t {
    const char* text;
    const char* label;
  };
  constexpr case_t cases[] = {{"add_peer:laptop:%ID%", "laptop"}, {"add_peer::%ID%", ""}, {"add_peer:my box=1:%ID%", "my box=1"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = command_t::parse(expand(c.text));
    ASSERT_TRUE(r) << r.error().message();
    auto& command = as<command::add_peer_t>(r);
    EXPECT_EQ(command.get_label(), c.label);
    EXPECT_EQ(command.get_device_id().get_value(), peer_id);
    // The digest is compared besides the text, which shows that the id was decoded and not merely
    // copied.
    EXPECT_EQ(command.get_device_id().get_sha256(), std::string(32, '\x42'));
  }
}

TEST(CommandParser, AddFolderKeepsTheLastValueAndTheDefaults) {
  // `path` is given twice and the later value wins; `other` is not a known key and is skipped
  // without an error. The fields not named in the text must show the defaults checked below.
  auto r = command_t::parse("add_folder:path=/old:label=music:other=x:id=abc-1:path=/srv/music");
  ASSERT_TRUE(r) << r.error().message();
  auto& record = as<command::add_folder_t>(r).get_record();
  EXPECT_EQ(record.id(), "abc-1");
  EXPECT_EQ(record.label(), "music");
  EXPECT_EQ(record.path(), "/srv/music");
  EXPECT_FALSE(record.read_only());
  EXPECT_TRUE(record.ignore_permissions());
  EXPECT_FALSE(record.ignore_delete());
  EXPECT_TRUE(record.disable_temp_indexes());
  EXPECT_FALSE(record.paused());
  EXPECT_TRUE(record.watched());
  EXPECT_EQ(record.folder_type(), db::send_and_receive);
  EXPECT_EQ(record.pull_order(), db::random);
  EXPECT_EQ(record.rescan_interval(), 3600u);

  // A drive letter's colon ends the list: the path is "C".
  r = command_t::parse("add_folder:label=music:path=C:\\Music");
  ASSERT_TRUE(r) << r.error().message();
  // The text splits into "label=music", "path=C" and "\Music". The last has no '=' and ends the
  // list, but label and path have been read by then, so the command is accepted.
  EXPECT_EQ(as<command::add_folder_t>(r).get_record().path(), "C");
}

TEST(CommandParser, AddFolderWithoutIdDrawsAFreshOne) {
  std::set<std::string> ids;
  // A missing id and an empty one must be treated alike.
  for (auto text : {"add_folder:label=a:path=/a", "add_folder:label=a:id=:path=/a"}) {
    // Parsing the same text twice shows that the id is not derived from the label or the path.
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(text);
      auto r = command_t::parse(text);
      ASSERT_TRUE(r) << r.error().message();
      auto id = as<command::add_folder_t>(r).get_record().id();
      // Thirteen characters and a hyphen: six, the hyphen at index 6, then seven.
      ASSERT_EQ(id.size(), 14u);
      EXPECT_EQ(id[6], '-');
      // 64 bits in 13 characters: they decode back, and the last one ends in a zero bit.
      auto digits = id.substr(0, 6) + id.substr(7);
      EXPECT_TRUE(utils::base32_decode(digits)) << id;
      // Thirteen characters carry 65 bits, one more than the 64 drawn, so the last character's
      // lowest bit is padding and its index in the alphabet must be even: 'A' is 0, 'C' is 2. A
      // character outside the alphabet fails too, because npos is odd.
      auto last = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567").find(digits.back());
      EXPECT_EQ(last % 2, 0u) << id;
      ids.insert(id);
    }
  }
  // The set drops duplicates, so four entries mean that all four ids differ.
  EXPECT_EQ(ids.size(), 4u);
}

TEST(CommandParser, ShareKeepsValuesWhole) {
  // A token splits at its first '=', so "folder=a=b" gives the value "a=b". The second device
  // replaces the first and `color` is ignored. "XBOWTOU" is accepted here although add_peer
  // rejects it as an id: parsing a share keeps the device as plain text.
  auto r = command_t::parse("share:device=x:folder=a=b:device=XBOWTOU:color=red");
  ASSERT_TRUE(r) << r.error().message();
  auto& command = as<command::share_folder_t>(r);
  EXPECT_EQ(command.get_folder(), "a=b");
  EXPECT_EQ(command.get_device(), "XBOWTOU");
}

// Reading stops at the first character that is not a decimal digit: "30s" gives 30, "0x10" gives 0
// and "007" gives 7. At least one digit is needed, as the failure table shows. 4294967295 is the
// largest 32-bit value and still accepted.
TEST(CommandParser, SecondsReadTheLeadingDigits) {
  struct case_t {
    const char* text;
    std::uint32_t seconds;
  };
  constexpr case_t cases[] = {{"inactivate:4294967295", 4294967295u}, {"inactivate:30s", 30},
                              {"inactivate:0", 0},   {"inactivate:0x10", 0},
                              {"rescan_dirs:0", 0},  {"rescan_dirs:007", 7},
                              {"rescan_dirs:4294967295", 4294967295u}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = command_t::parse(c.text);
    ASSERT_TRUE(r) << r.error().message();
    // The rows mix two command types without a common way to read the seconds here, so both casts
    // are tried and the one that matches is used.
    auto* inactivate = dynamic_cast<const command::inactivate_t*>(r.value().get());
    auto* rescan = dynamic_cast<const command::rescan_dirs_t*>(r.value().get());
    ASSERT_TRUE(inactivate || rescan);
    EXPECT_EQ(inactivate ? inactivate->get_seconds() : rescan->get_seconds(), c.seconds);
  }
}

// split_colon takes the text by reference and cuts each token it finds off the front. A token
// without '=' is not found and stays in place, so the caller can see where reading stopped.
TEST(CommandParser, SplitColonStopsAtTheFirstBadToken) {
  struct case_t {
    const char* text;
    const char* tokens; ///< "key=value;" per token found
    const char* rest;   ///< what is left afterwards
  };
  // In "a=1:junk:b=2" the first call returns a=1 and leaves "junk:b=2"; the second finds no '='
  // before the colon and changes nothing. A doubled colon makes an empty token, which stops the
  // list in the same way, whereas a single trailing colon is consumed with the token before it. An
  // empty key or value is fine as long as the '=' is there.
  constexpr case_t cases[] = {
      {"", "", ""},
      {"a=1", "a=1;", ""},
      {"a=1:b=2", "a=1;b=2;", ""},
      {"a=1:", "a=1;", ""},
      {"a=:b==x", "a=;b==x;", ""},
      {"=v", "=v;", ""},
      {"a=1:junk:b=2", "a=1;", "junk:b=2"},
      {"a=1::b=2", "a=1;", ":b=2"},
      {":a=1", "", ":a=1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view rest = c.text;
    std::string seen;
    // Ends because each token found shortens `rest`, and empty text yields none.
    for (auto t = command::split_colon(rest); t.found; t = command::split_colon(rest))
      seen += std::string(t.key) + "=" + std::string(t.value) + ";";
    EXPECT_EQ(seen, c.tokens);
    // Checked as well as the tokens, since "a=1" and "a=1:junk:b=2" give the same tokens and
    // differ only in what remains.
    EXPECT_EQ(rest, c.rest);
  }
}

} // namespace
} // namespace tallowmere::daemon
