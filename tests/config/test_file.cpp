/*
 * Tests the configuration file code in both directions: a saved configuration must read back
 * unchanged, and a loaded document must be accepted, converted or refused with an exact message.
 * The load cases form one table; each takes a generated document, changes a few entries through a
 * TOML parser and loads the result, so its edits are the only difference from a good file. Saved
 * files are also read by Python's tomllib, so a mistake shared by the C++ writer and reader does
 * not pass unseen. The fixture gives each test its own directory, which also stands in for the
 * user's configuration home.
 */
#include "config/file.h"
#include "config/support/config_test.h"
#include "utils/log.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <functional>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tallowmere;
namespace bfs = boost::filesystem;

namespace {

// Every key of the written file, read by an independent TOML parser.
constexpr const char* tomllib_check = R"(
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    doc = tomllib.load(f)
keys = {
    "main": {"timeout", "device_name", "default_location", "hasher_threads"},
    "local_discovery": {"enabled", "port", "frequency"},
    "global_discovery": {"enabled", "announce_url", "device_id", "cert_file", "key_file",
                         "rx_buff_size", "timeout"},
    "upnp": {"enabled", "max_wait", "external_port", "rx_buff_size", "debug"},
    "relay": {"enabled", "discovery_url", "rx_buff_size"},
    "bep": {"rx_buff_size", "tx_buff_limit", "connect_timeout", "request_timeout", "tx_timeout",
            "rx_timeout", "blocks_max_requested", "blocks_simultaneous_write"},
    "dialer": {"enabled", "redial_timeout"},
    "fs": {"temporally_timeout", "mru_size"},
    "db": {"upper_limit", "uncommitted_threshold"},
}
for section, names in keys.items():
    assert set(doc[section]) == names, (section, set(doc[section]))
assert type(doc["global_discovery"]["enabled"]) is bool
assert type(doc["db"]["upper_limit"]) is int
for entry in doc["log"]:
    assert set(entry) == {"name", "level", "sinks"}, entry
print(doc["main"]["device_name"], doc["db"]["upper_limit"], len(doc["log"]), end="")
)";

class ConfigFile : public test::ConfigDirTest {
protected:
  // The generated configuration of the default directory, as written to the file.
  std::string default_document() {
    auto generated = config::generate_config(root_ / "tallowmere" / "tallowmere.toml");
    EXPECT_TRUE(generated);
    std::ostringstream out;
    EXPECT_TRUE(config::serialize(generated.value(), out));
    return out.str();
  }
};

// Fills a configuration with values that expose mistakes in writing or reading. Within a section
// no two numbers are equal, so two swapped keys make the comparison fail. The brace lists below
// follow the declaration order of the members, so reordering those members moves the values
// without any compiler error if the types still fit.
config::main_t distinct_values(const bfs::path& root) {
  auto c = config::generate_config(root / "tallowmere" / "tallowmere.toml").value();
  // A space and characters of two and three UTF-8 bytes must survive the trip through the file.
  c.default_location = root / "data dir" / "\xc3\xbc\xe2\x82\xac";
  c.timeout = std::numeric_limits<std::uint32_t>::max();
  // The quotes and the backslash have to be escaped in a TOML basic string, and the last character
  // is not ASCII.
  c.device_name = "name with \"quotes\", a \\ and \xc3\xa4";
  c.hasher_threads = 7;
  c.log_configs.clear();
  for (std::int32_t level = 0; level <= 6; ++level) {
    config::log_config_t entry{"logger." + std::to_string(level), level, {}};
    // Levels 0 to 6 get 0, 1, 2, 0, 1, 2 and 0 sinks, so empty, single and longer lists are all
    // written.
    for (std::int32_t i = 0; i < level % 3; ++i)
      entry.sinks.push_back("file:" + (root / ("l" + std::to_string(i))).string());
    c.log_configs.push_back(entry);
  }
  c.local_discovery_config = {false, 65535, 1};
  auto& gd = c.global_discovery_config;
  gd.enabled = false;
  // The explicit port, the path's closing slash and the query must all come back, because `full`
  // is compared as text.
  gd.announce_url = *utils::parse("https://d.example:8443/x/?q=1");
  gd.device_id = "not checked";
  // Neither this path nor the next begins with "~/", so both must be read back exactly as written.
  gd.cert_file = "/absolute/cert.pem";
  gd.key_file = "relative/key.pem";
  gd.rx_buff_size = 11;
  gd.timeout = 12;
  c.upnp_config = {false, 21, 22, 23, true};
  c.relay_config = {false, "kept as text", 31};
  c.bep_config = {41, 42, 43, 44, 45, 46, 47, 48};
  c.dialer_config = {false, 0};
  c.fs_config = {61, 62};
  // The largest signed 64-bit value, 9223372036854775807, cannot be held exactly by a double, so a
  // detour through floating point would change it.
  c.db_config = {std::numeric_limits<std::int64_t>::max(), 71};
  return c;
}

// Takes each configuration through three steps: save it, let tomllib check the key names and a few
// types and values, then load the same file and compare. Both cases use the same path, so the
// second save also replaces the file of the first.
TEST_F(ConfigFile, SavedConfigReadsBackMemberForMember) {
  auto dir = root_ / "tallowmere";
  struct case_t {
    const char* name;
    config::main_t config;
  };
  case_t cases[] = {
      {"generated defaults", config::generate_config(dir / "tallowmere.toml").value()},
      {"every member set", distinct_values(root_)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir / "tallowmere.toml";
    ASSERT_TRUE(config::save_config(c.config, file));
    // The save must not leave its temporary file beside the finished one.
    EXPECT_FALSE(bfs::exists(dir / "tallowmere.toml.tmp"));

    std::string parsed;
    // stderr is part of `parsed`, so a failed Python assertion shows its traceback in the test's
    // message.
    EXPECT_EQ(test::run_python(tomllib_check, file.string(), parsed), 0) << parsed;
    // The script prints without a final newline. For the second case the text is the device name,
    // then 9223372036854775807, then 7 for the seven log entries.
    EXPECT_EQ(parsed, c.config.device_name + " " + std::to_string(c.config.db_config.upper_limit) + " " +
                          std::to_string(c.config.log_configs.size()));

    std::ifstream in{file.string()};
    auto read = config::get_config(in, dir);
    ASSERT_TRUE(read) << read.error();

    auto expected = c.config;
    // The directory is not among the keys of the file; the loader takes it from its second
    // argument.
    expected.config_path = dir;
    // The loader replaces a leading "~/" in these two paths, so the expected values need the same
    // treatment. "~/cert.pem" becomes cert.pem below `root_`, the configuration home, and not
    // below `dir`, which is passed to the loader. Text without that prefix stays as it is.
    auto expand = [&](std::string& path) {
      if (path.rfind("~/", 0) == 0)
        path = (root_ / path.substr(2)).string();
    };
    expand(expected.global_discovery_config.cert_file);
    expand(expected.global_discovery_config.key_file);
    test::expect_same(read.value(), expected);
  }
}

// One change to the parsed document. The pointers are borrowed, so texts built at run time must
// outlive the edit.
struct edit_t {
  const char* section;
  const char* key;   // nullptr: the whole section
  const char* value; // TOML value text; nullptr: remove
};

// A case with an error text never runs its `check`. With neither of the two, the case only asks
// that the document loads.
struct load_case_t {
  const char* name;
  std::vector<edit_t> edits;
  std::string error; // empty: the document loads
  std::function<void(const config::main_t&)> check = {};
};

// Applies the edits in order to the parsed document, not to its text, and writes it out again.
// What the loader receives is therefore well-formed TOML, and a refusal comes from the meaning of
// a value and not from its syntax.
std::string apply_edits(const std::string& document, const std::vector<edit_t>& edits) {
  auto doc = toml::parse(document);
  for (const auto& e : edits) {
    toml::table* target = &doc;
    std::string key = e.section;
    if (e.key) {
      // Gives null when the section is absent or is no table. Throwing makes a misspelt section
      // fail the test instead of loading an unchanged document. It also means a key edit cannot
      // follow an edit that removed its section.
      target = doc.get_as<toml::table>(e.section);
      if (!target)
        throw std::logic_error{"no table to edit"};
      key = e.key;
    }
    if (!e.value) {
      target->erase(key);
      continue;
    }
    // Parsing "v = " plus the text lets TOML choose the type: 5000.0 becomes a float, 5000 an
    // integer and "5000" in quotes a string. The coercion cases depend on that difference.
    auto holder = toml::parse(std::string{"v = "} + e.value);
    // visit passes the node as its concrete type, so one generic lambda can insert any kind of
    // value, tables and arrays included.
    holder.get("v")->visit([&](auto& v) { target->insert_or_assign(key, v); });
  }
  std::ostringstream out;
  out << doc;
  return out.str();
}

// Compares complete error texts. Cases with two faults also fix the order in which sections are
// read: main is reported before db, log before local_discovery and bep, and global_discovery
// before upnp. Within bep, tx_timeout is reported before rx_timeout. Moving a read in the loader
// changes which message the user sees and fails these cases.
TEST_F(ConfigFile, LoadReportsFirstUnusableKeyAndCoercesValues) {
  auto document = default_document();
  // The expected device name when the key is absent or is not text; an overlong name is refused
  // instead of being replaced.
  std::string host = config::get_host_name().value();
  auto missing = [](const char* key) { return std::string{key} + " is incorrect or missing"; };
  const std::string log_entry = R"({name = "default", level = "info", sinks = ["stdout"]})";
  // Puts a good entry in front, so a fault in the second one must be reported with "(2)". Entries
  // are counted from 1.
  auto logs = [&](std::string second) { return "[" + log_entry + ", " + second + "]"; };
  // These strings are named locals because the table keeps only their c_str() pointers; a
  // temporary would be gone before the loop reads it.
  const auto logs_none = logs(R"({name = "net", level = "debug"})");
  const auto logs_no_level = logs(R"({name = "net", sinks = []})");
  const auto logs_bad_sink = logs(R"({name = "net", level = "warn", sinks = ["stdout", "stderr", 3]})");
  // One element that is no table makes the whole log list come back empty, without an error and
  // without the good first entry.
  const auto logs_partly_tables = logs("1");
  // The level text is matched by case: "Warn" is not recognised, yet it loads as level 2 instead
  // of failing.
  const auto logs_odd_level = logs(R"({name = "net", level = "Warn", sinks = ["stderr"]})");
  // Exactly at the limit must load and one byte more must not. The added quotes make the text a
  // TOML string.
  const auto longest_name = "\"" + std::string(config::max_device_name_size, 'n') + "\"";
  const auto overlong_name = "\"" + std::string(config::max_device_name_size + 1, 'n') + "\"";

  // Number fields accept a float without a fraction and booleans as 1 or 0, provided the result
  // fits: 5000.0 loads as 5000, while 5000.5, nan, -1 and 4294967296 are refused for a 32-bit
  // field. Boolean fields accept integers, with 2 read as true, but neither floats nor text. For
  // the signed 64-bit limit, 9.0e18 fits, while 9223372036854775808.0 is 2^63, one above the
  // maximum, and must be refused. Some fields have narrower bounds: hasher_threads ends at 1024,
  // frequency starts at 1 and the bep receive buffer at 10.
  const load_case_t cases[] = {
      // -- main --
      {"no main table", {{"main", nullptr, nullptr}}, missing("main/timeout")},
      {"main is no table", {{"main", nullptr, "5"}}, missing("main/timeout")},
      {"first section decides", {{"db", nullptr, nullptr}, {"main", nullptr, nullptr}}, missing("main/timeout")},
      {"timeout float", {{"main", "timeout", "5000.0"}}, "",
       [](auto& c) { EXPECT_EQ(c.timeout, 5000u); }},
      {"timeout true", {{"main", "timeout", "true"}}, "", [](auto& c) { EXPECT_EQ(c.timeout, 1u); }},
      {"timeout false", {{"main", "timeout", "false"}}, "", [](auto& c) { EXPECT_EQ(c.timeout, 0u); }},
      {"timeout at maximum", {{"main", "timeout", "4294967295"}}, "",
       [](auto& c) { EXPECT_EQ(c.timeout, 4294967295u); }},
      {"timeout -1", {{"main", "timeout", "-1"}}, missing("main/timeout")},
      {"timeout 2^32", {{"main", "timeout", "4294967296"}}, missing("main/timeout")},
      {"timeout fraction", {{"main", "timeout", "5000.5"}}, missing("main/timeout")},
      {"timeout nan", {{"main", "timeout", "nan"}}, missing("main/timeout")},
      {"timeout inf", {{"main", "timeout", "inf"}}, missing("main/timeout")},
      {"timeout text", {{"main", "timeout", "\"5000\""}}, missing("main/timeout")},
      {"no device name", {{"main", "device_name", nullptr}}, "",
       [&](auto& c) { EXPECT_EQ(c.device_name, host); }},
      {"device name not text", {{"main", "device_name", "5"}}, "",
       [&](auto& c) { EXPECT_EQ(c.device_name, host); }},
      {"no default location", {{"main", "default_location", nullptr}}, missing("main/default_location")},
      {"default location not expanded", {{"main", "default_location", "\"~/data\""}}, "",
       [](auto& c) { EXPECT_EQ(c.default_location, bfs::path{"~/data"}); }},
      {"no hasher threads", {{"main", "hasher_threads", nullptr}}, missing("main/hasher_threads")},
      {"no hasher threads at all", {{"main", "hasher_threads", "0"}}, "",
       [](auto& c) { EXPECT_EQ(c.hasher_threads, 0u); }},
      {"hasher threads at the bound", {{"main", "hasher_threads", "1024"}}, "",
       [](auto& c) { EXPECT_EQ(c.hasher_threads, 1024u); }},
      {"hasher threads beyond any machine", {{"main", "hasher_threads", "1025"}}, missing("main/hasher_threads")},
      {"hasher threads 2^32 - 1", {{"main", "hasher_threads", "4294967295"}}, missing("main/hasher_threads")},
      {"device name a hello carries", {{"main", "device_name", longest_name.c_str()}}, "",
       [](auto& c) { EXPECT_EQ(c.device_name.size(), config::max_device_name_size); }},
      {"device name too long for a hello", {{"main", "device_name", overlong_name.c_str()}},
       missing("main/device_name")},
      // -- log --
      {"no log", {{"log", nullptr, nullptr}}, "", [](auto& c) { EXPECT_TRUE(c.log_configs.empty()); }},
      {"empty log", {{"log", nullptr, "[]"}}, "", [](auto& c) { EXPECT_TRUE(c.log_configs.empty()); }},
      {"log not an array", {{"log", nullptr, "5"}}, "", [](auto& c) { EXPECT_TRUE(c.log_configs.empty()); }},
      {"log of numbers", {{"log", nullptr, "[1, 2]"}}, "", [](auto& c) { EXPECT_TRUE(c.log_configs.empty()); }},
      {"log partly tables", {{"log", nullptr, logs_partly_tables.c_str()}}, "",
       [](auto& c) { EXPECT_TRUE(c.log_configs.empty()); }},
      {"log entry without sinks", {{"log", nullptr, logs_none.c_str()}}, "",
       [](auto& c) {
         // Protects the index 1 below; a failure here leaves only the lambda, and the loop goes on
         // to the next case.
         ASSERT_EQ(c.log_configs.size(), 2u);
         EXPECT_EQ(c.log_configs[1].name, "net");
         EXPECT_EQ(c.log_configs[1].level, 1);
         // A missing sinks key means no sinks, whereas a sinks value that is no array is an error.
         EXPECT_TRUE(c.log_configs[1].sinks.empty());
       }},
      {"unknown level text", {{"log", nullptr, logs_odd_level.c_str()}}, "",
       [](auto& c) { EXPECT_EQ(c.log_configs.at(1).level, 2); }},
      {"second entry without level", {{"log", nullptr, logs_no_level.c_str()}, {"bep", nullptr, nullptr}},
       "log/level is incorrect or missing (2)"},
      {"level checked before name", {{"log", nullptr, "[{sinks = []}]"}}, "log/level is incorrect or missing (1)"},
      {"name not text", {{"log", nullptr, "[{name = 5, level = \"info\"}]"}}, "log/name is incorrect or missing (1)"},
      {"third sink a number", {{"log", nullptr, logs_bad_sink.c_str()}}, "log/sinks 3 is incorrect or missing (2)"},
      {"sinks not an array", {{"log", nullptr, "[{name = \"default\", level = \"info\", sinks = \"stdout\"}]"}},
       "log/sinks is incorrect or missing (1)"},
      // -- local_discovery --
      {"log before local discovery", {{"local_discovery", nullptr, nullptr}, {"log", nullptr, logs_no_level.c_str()}},
       "log/level is incorrect or missing (2)"},
      {"no local discovery", {{"local_discovery", nullptr, nullptr}}, missing("local_discovery/enabled")},
      {"port 70000", {{"local_discovery", "port", "70000"}}, missing("local_discovery/port")},
      {"port at maximum", {{"local_discovery", "port", "65535"}}, "",
       [](auto& c) { EXPECT_EQ(c.local_discovery_config.port, 65535); }},
      {"no frequency", {{"local_discovery", "frequency", nullptr}}, missing("local_discovery/frequency")},
      {"frequency 0", {{"local_discovery", "frequency", "0"}}, missing("local_discovery/frequency")},
      {"frequency 1", {{"local_discovery", "frequency", "1"}}, "",
       [](auto& c) { EXPECT_EQ(c.local_discovery_config.frequency, 1u); }},
      // -- global_discovery --
      {"announce url not text", {{"global_discovery", "announce_url", "5"}}, missing("global_discovery/announce_url")},
      {"announce url no URL", {{"global_discovery", "announce_url", "\"not a url\""}, {"upnp", nullptr, nullptr}},
       "global_discovery/announce_url is not url"},
      {"no device id", {{"global_discovery", "device_id", nullptr}}, missing("global_discovery/device_id")},
      {"no key file", {{"global_discovery", "key_file", nullptr}}, missing("global_discovery/key_file")},
      {"home-relative paths expanded",
       {{"global_discovery", "cert_file", R"("~/c\\d.pem")"}, {"global_discovery", "key_file", R"("~\\k.pem")"}}, "",
       [&](auto& c) {
         // After TOML unescaping the value is ~/c\d.pem. The prefix is replaced and the backslash
         // becomes a slash.
         EXPECT_EQ(c.global_discovery_config.cert_file, root_.generic_string() + "/c/d.pem");
         // After unescaping this is ~\k.pem, which does not begin with "~/", so it is not expanded
         // and its backslash stays.
         EXPECT_EQ(c.global_discovery_config.key_file, "~\\k.pem");
       }},
      {"no discovery timeout", {{"global_discovery", "timeout", nullptr}}, missing("global_discovery/timeout")},
      // -- upnp --
      {"no upnp", {{"upnp", nullptr, nullptr}}, missing("upnp/enabled")},
      {"external port 70000", {{"upnp", "external_port", "70000"}}, missing("upnp/external_port")},
      {"debug from integer", {{"upnp", "debug", "1"}}, "", [](auto& c) { EXPECT_TRUE(c.upnp_config.debug); }},
      {"debug text", {{"upnp", "debug", "\"true\""}}, missing("upnp/debug")},
      // -- relay --
      {"relay url kept as text", {{"relay", "discovery_url", "\"no url at all\""}}, "",
       [](auto& c) { EXPECT_EQ(c.relay_config.discovery_url, "no url at all"); }},
      {"no relay buffer", {{"relay", "rx_buff_size", nullptr}}, missing("relay/rx_buff_size")},
      // -- bep --
      {"bep is no table", {{"bep", nullptr, "5"}}, missing("bep/rx_buff_size")},
      {"rx buffer 0", {{"bep", "rx_buff_size", "0"}}, missing("bep/rx_buff_size")},
      {"rx buffer below a frame header", {{"bep", "rx_buff_size", "9"}}, missing("bep/rx_buff_size")},
      {"rx buffer of a frame header", {{"bep", "rx_buff_size", "10"}}, "",
       [](auto& c) { EXPECT_EQ(c.bep_config.rx_buff_size, 10u); }},
      {"tx timeout before rx timeout", {{"bep", "rx_timeout", nullptr}, {"bep", "tx_timeout", "-1"}},
       missing("bep/tx_timeout")},
      {"no rx timeout", {{"bep", "rx_timeout", nullptr}}, missing("bep/rx_timeout")},
      {"unknown keys ignored", {{"bep", "extra", "1"}, {"unknown", nullptr, "{ a = 1 }"}}, ""},
      // -- dialer --
      {"enabled 2", {{"dialer", "enabled", "2"}}, "", [](auto& c) { EXPECT_TRUE(c.dialer_config.enabled); }},
      {"enabled 0", {{"dialer", "enabled", "0"}}, "", [](auto& c) { EXPECT_FALSE(c.dialer_config.enabled); }},
      {"enabled yes", {{"dialer", "enabled", "\"yes\""}}, missing("dialer/enabled")},
      {"enabled float", {{"dialer", "enabled", "1.0"}}, missing("dialer/enabled")},
      // -- fs --
      {"temporally timeout 2^32", {{"fs", "temporally_timeout", "4294967296"}}, missing("fs/temporally_timeout")},
      {"no mru size", {{"fs", "mru_size", nullptr}}, missing("fs/mru_size")},
      // -- db --
      {"no db", {{"db", nullptr, nullptr}}, missing("db/upper_limit")},
      {"upper limit -1", {{"db", "upper_limit", "-1"}}, missing("db/upper_limit")},
      {"upper limit -2^63", {{"db", "upper_limit", "-9223372036854775808"}}, missing("db/upper_limit")},
      {"upper limit 0", {{"db", "upper_limit", "0"}}, "", [](auto& c) { EXPECT_EQ(c.db_config.upper_limit, 0); }},
      {"upper limit float", {{"db", "upper_limit", "9.0e18"}}, "",
       [](auto& c) { EXPECT_EQ(c.db_config.upper_limit, 9000000000000000000LL); }},
      {"upper limit 2^63 as float", {{"db", "upper_limit", "9223372036854775808.0"}}, missing("db/upper_limit")},
      {"upper limit true", {{"db", "upper_limit", "true"}}, "",
       [](auto& c) { EXPECT_EQ(c.db_config.upper_limit, 1); }},
      {"no threshold", {{"db", "uncommitted_threshold", nullptr}}, missing("db/uncommitted_threshold")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case edits the same untouched `document`, so no case sees the changes of another.
    std::istringstream in{apply_edits(document, c.edits)};
    auto r = config::get_config(in, root_);
    if (!c.error.empty()) {
      // An ASSERT in this loop ends the whole test, so the cases after a wrong outcome do not run.
      // A wrong message is only recorded and the loop continues.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Calling an empty std::function would throw, so cases without a check stop here.
    if (c.check)
      c.check(r.value());
  }
}

TEST_F(ConfigFile, SyntaxErrorGivesTheParserDescriptionOnly) {
  // The table header is not closed before the line ends, so the parser fails before any key is
  // looked up.
  std::istringstream in{"[main\ntimeout = 1\n"};
  auto r = config::get_config(in, root_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // A toml++ error written to a stream carries its line and column as well. The loader must return
  // the bare description, which has to fit on a single line.
  EXPECT_EQ(r.error().find("line"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
}

TEST_F(ConfigFile, FailedWritesAreReported) {
  auto config = config::generate_config(root_ / "tallowmere" / "tallowmere.toml").value();

  // A full disk.
  std::ofstream full{"/dev/full"};
  // Opening /dev/full succeeds and only writing to it fails, so the open is asserted first. The
  // stream buffers its output, so a short document may meet the error only at a flush, and
  // serialize must notice it by then.
  ASSERT_TRUE(full.is_open());
  EXPECT_FALSE(config::serialize(config, full));

  // A stream that never opened.
  std::ofstream closed;
  EXPECT_FALSE(config::serialize(config, closed));

  // A directory that does not exist (its parent is a file), and an unwritable one.
  std::ofstream{(root_ / "plain").string()} << "a file";
  auto r = config::save_config(config, root_ / "plain" / "tallowmere.toml");
  ASSERT_FALSE(r);
  // Compares the system's own code, so the cause has to reach the caller unchanged and not as a
  // general failure.
  EXPECT_EQ(r.error(), boost::system::error_code(ENOTDIR, boost::system::system_category())) << r.error().message();

  if (::geteuid() != 0) { // permissions do not stop root
    auto locked = root_ / "locked";
    bfs::create_directories(locked);
    ::chmod(locked.c_str(), 0500);
    // Mode 0500 lets the owner list and enter the directory but not create files in it, so the
    // save must fail with EACCES.
    auto denied = config::save_config(config, locked / "tallowmere.toml");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), boost::system::error_code(EACCES, boost::system::system_category()));
    // Nothing may remain after the refusal. An empty directory can also be removed in TearDown
    // although its mode is never restored.
    EXPECT_TRUE(bfs::is_empty(locked));
  }
}

TEST_F(ConfigFile, SaveReplacesAnExistingFileWhole) {
  auto dir = root_ / "tallowmere";
  // An output stream does not create directories, so this one must exist before the old file is
  // written.
  bfs::create_directories(dir);
  // The old content is one long TOML comment without keys, so whatever the loader finds afterwards
  // was written by the save.
  std::ofstream{(dir / "tallowmere.toml").string()} << std::string(100000, '#') << "\n";
  auto config = distinct_values(root_);
  ASSERT_TRUE(config::save_config(config, dir / "tallowmere.toml"));
  std::ifstream in{(dir / "tallowmere.toml").string()};
  auto read = config::get_config(in, dir);
  ASSERT_TRUE(read) << read.error();
  // distinct_values gives this member 48, the last of the eight bep numbers.
  EXPECT_EQ(read.value().bep_config.blocks_simultaneous_write, 48u);
}

} // namespace
