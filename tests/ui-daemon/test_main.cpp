// The daemon binary from its command line: what each start-up failure prints and its exit
// status, and a first start that creates the configuration, keys and store which a second
// start reuses.

#include "ui-daemon/support/daemon_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>

using namespace tallowmere;
using namespace tallowmere::test::daemon;
using tallowmere::test::temp_dir_t;
namespace stdfs = std::filesystem;

namespace {

// Reads the bytes unchanged, so two results can be compared for identity. A file that cannot be
// opened gives an empty string, just like an empty file, so the callers that compare contents
// assert first that the file exists.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content. The stream creates no directories, so the parent must exist already.
void write_file(const stdfs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

/// Lines at error level or above, in the start-up logger's pattern or the configured one.
std::size_t error_lines(const std::string& output) {
  std::size_t count = 0;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    for (auto* level : {"[error]", "[critical]", "[E/", "[C/"})
      if (line.find(level) != std::string::npos) {
        ++count;
        // A line counts once even if it holds several of the markers.
        break;
      }
  return count;
}

struct paths_t {
  stdfs::path home;
  stdfs::path dir; ///< the configuration directory the case passes
  [[nodiscard]] stdfs::path file() const { return dir / "tallowmere.toml"; }
};

// One row of the table that `CommandLines` runs. An empty `setup` or `check` is skipped, and
// `status` is compared only as the exit status of a process that should have ended by itself, not
// by a signal.
struct command_line_case_t {
  std::string_view name;
  // May be nested: with "blocker/cfg" the setup puts an ordinary file where the parent directory
  // belongs, so creating the directory fails whatever the user's permissions.
  std::string_view dir; ///< of the configuration, under the test's home
  std::function<void(const paths_t&, options_t&)> setup;
  std::vector<std::string> args; ///< "{dir}" stands for the configuration directory
  int status;
  // Each is searched for on its own, so their order in the output is not checked.
  std::vector<std::string> texts; ///< each in the output; "{dir}" as above
  // 0 turns the check off rather than demanding none. An exact count also shows where a start
  // stops: with both `add_peer:nolabel` and `frobnicate:1` given, 1 means that parsing ended at
  // the first bad command.
  std::size_t errors;             ///< lines at error level or above
  std::function<void(const paths_t&)> check;
};

// Has the signature of `setup`, so a row can name it directly, while other rows call it first and
// then damage what it wrote.
void quiet(const paths_t& p, options_t&) { write_config(quiet_config(p.dir)); }

// Looks only for what a start would have created, not for the directory itself. `key.pem` is left
// out because the row where keys cannot be stored puts a directory of that name there itself.
void no_first_start_left(const paths_t& p) {
  EXPECT_FALSE(stdfs::exists(p.file()));
  EXPECT_FALSE(stdfs::exists(p.dir / "cert.pem"));
  EXPECT_FALSE(stdfs::exists(p.dir / "mbdx-db"));
}

const command_line_case_t command_line_cases[] = {
    {"help", "cfg",
     nullptr,
     {"--help"},
     1,
     {"Allowed options", "--help", "show this help message", "--log_level arg (=info)", "initial log level",
      "--config_dir arg", "configuration directory path", "--command arg", "command for a deamon. An arg can be:",
      "inactivate:${seconds} shut down daemon after"},
     0,
     [](const paths_t& p) {
       // The row passes no `--config_dir`, so a start that went beyond the help would use the
       // default directory under the home; the next check covers that one.
       EXPECT_FALSE(stdfs::exists(p.dir));
       EXPECT_FALSE(stdfs::exists(p.home / ".config"));
     }},
    {"unknown option", "cfg", nullptr, {"--config_dir", "{dir}", "--frobnicate"}, 1, {"unknown exception"}, 2,
     no_first_start_left},
    {"configuration without a key", "cfg",
     [](const paths_t& p, options_t& o) {
       quiet(p, o);
       auto text = read_file(p.file());
       auto line = text.find("rx_timeout");
       // A failure here leaves only this lambda; the daemon would still be run, with the
       // configuration intact.
       ASSERT_NE(line, std::string::npos);
       // The + 1 takes the newline too: a key at 100 with its newline at 120 erases 21 characters.
       // On a last line without a newline, npos + 1 wraps to 0 and the count becomes huge, which
       // `erase` cuts to the end of the text.
       text.erase(line, text.find('\n', line) + 1 - line);
       write_file(p.file(), text);
     },
     {"--config_dir", "{dir}"},
     1,
     {"Config file {dir}/tallowmere.toml is incorrect :: bep/rx_timeout is incorrect or missing"},
     1,
     nullptr},
    {"configuration that is no TOML document", "cfg",
     [](const paths_t& p, options_t& o) {
       quiet(p, o);
       // The table header lacks its closing bracket. The expected text stops after "::" because
       // the rest is the parser's own wording.
       write_file(p.file(), "[main\ntimeout = 5000\n");
     },
     {"--config_dir", "{dir}"},
     1,
     {"Config file {dir}/tallowmere.toml is incorrect :: "},
     1,
     nullptr},
    {"configured logger with an unknown sink", "cfg",
     [](const paths_t& p, options_t&) {
       auto cfg = quiet_config(p.dir);
       cfg.log_configs.push_back({"net", 2, {"nowhere"}});
       write_config(cfg);
     },
     {"--config_dir", "{dir}"},
     1,
     {"Loggers initialization failed :: unknown sink (55)"},
     1,
     nullptr},
    {"unknown command", "cfg",
     quiet,
     {"--config_dir", "{dir}", "--command", "inactivate:5", "--command", "frobnicate:1"},
     1,
     {"error parsing frobnicate:1 : "},
     1,
     nullptr},
    {"first of two commands bad", "cfg",
     quiet,
     {"--config_dir", "{dir}", "--command", "add_peer:nolabel", "--command", "frobnicate:1"},
     1,
     {"error parsing add_peer:nolabel : device label is missing (4)"},
     1,
     nullptr},
    // The configuration written, the keys not yet: nothing of the start is left.
    {"bad command on a first start", "cfg", nullptr, {"--config_dir", "{dir}", "--command", "inactivate:x"}, 1,
     {"creating default one", "error parsing inactivate:x : "}, 1, no_first_start_left},
    {"configuration directory cannot be created", "blocker/cfg",
     [](const paths_t& p, options_t&) { write_file(p.home / "blocker", "a file, not a directory"); },
     {"--config_dir", "{dir}"},
     1,
     {"cannot generate default config: "},
     2, // the configuration's own line and ours
     nullptr},
    {"configuration directory cannot be written", "cfg",
     [](const paths_t& p, options_t& o) {
       // Made beforehand so that the start fails on writing the file, not on creating the
       // directory.
       stdfs::create_directories(p.dir);
       o.read_only_dir = p.dir;
     },
     {"--config_dir", "{dir}"},
     1,
     {"cannot save default config at :: Read-only file system"},
     1,
     nullptr},
    {"keys cannot be stored", "cfg",
     [](const paths_t& p, options_t&) { stdfs::create_directories(p.dir / "key.pem"); },
     {"--config_dir", "{dir}"},
     1,
     {"Generating cryptographic keys...", "cannot store cryptographic keys ({dir}/cert.pem & {dir}/key.pem) :: "},
     1,
     no_first_start_left},
    // An existing configuration is not repaired.
    {"configuration without its keys", "cfg",
     [](const paths_t& p, options_t& o) {
       quiet(p, o);
       // Removing a file that is absent is no error, so the configuration stands without its key
       // either way.
       stdfs::remove(p.dir / "key.pem");
     },
     {"--config_dir", "{dir}"},
     1,
     {"cannot load certificate/key pair :: ", "unknown exception"},
     3,
     [](const paths_t& p) { EXPECT_FALSE(stdfs::exists(p.dir / "key.pem")); }},
    // The network side fails at once: no "normal exit" and no status 0. The worker threads end
    // with it although they never reached the coordinator, well before their time-out.
    {"store cannot be opened", "cfg",
     [](const paths_t& p, options_t&) {
       auto cfg = quiet_config(p.dir);
       // One hour in milliseconds: worker threads that waited out their time-out would hold up the
       // end of the process unmistakably.
       cfg.timeout = 3'600'000;
       write_config(cfg);
       // The store is a directory (`data.mdb` lies inside it), so a regular file under its name
       // makes opening fail.
       write_file(p.dir / "mbdx-db", "a file, not a directory");
     },
     {"--config_dir", "{dir}"},
     1,
     {"net::coordinator ended with an error: "},
     0,
     nullptr},
};

// Replaces every marker, searching from the start again each time: "({dir}/cert.pem &
// {dir}/key.pem)" takes two rounds. The directory's path must not contain "{dir}" itself, or the
// loop would not end.
std::string with_dir(std::string text, const stdfs::path& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
    text.replace(at, 5, dir.string());
  return text;
}

TEST(Main, CommandLines) {
  for (auto& c : command_line_cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each row, removed at the end of the round, so no row sees another's files
    // and `check` must run before that.
    temp_dir_t home;
    paths_t paths{home.path(), home.path() / c.dir};
    options_t options;
    options.home = home.path();
    if (c.setup)
      c.setup(paths, options);
    for (auto& arg : c.args)
      options.args.push_back(with_dir(arg, paths.dir));
    auto result = run(options);
    // Stops the whole test, so the rows after this one are not run; the EXPECT checks below let
    // them go on.
    ASSERT_TRUE(result.exit);
    EXPECT_TRUE(result.exit->exited) << "signal " << result.exit->signal;
    EXPECT_EQ(result.exit->status, c.status) << result.output;
    for (auto& text : c.texts)
      EXPECT_NE(result.output.find(with_dir(text, paths.dir)), std::string::npos)
          << "missing: " << with_dir(text, paths.dir) << "\noutput:\n"
          << result.output;
    if (c.errors) {
      EXPECT_EQ(error_lines(result.output), c.errors) << result.output;
    }
    // Holds for every row, including the help and the failing store, where no error count is
    // checked.
    EXPECT_EQ(result.output.find("normal exit"), std::string::npos) << result.output;
    if (c.check)
      c.check(paths);
  }
}

/// The device id the coordinator logs at start.
std::string device_id(const std::string& output) {
  static const std::string key = "device id = ";
  auto at = output.find(key);
  // Near the end of the output `substr` returns fewer characters, and without the key the result
  // is empty; the caller's check of the length catches both.
  return at == std::string::npos ? std::string() : output.substr(at + key.size(), 63);
}

// The default configuration broadcasts, multicasts and names public servers: each start gets
// a network namespace of its own.
TEST(Main, FirstStartCreatesConfigurationKeysAndStoreWhichTheNextStartReuses) {
  temp_dir_t home;
  auto dir = home.path() / ".config" / "tallowmere"; // the default directory
  options_t options;
  options.home = home.path();
  options.own_network = true;

  process_t first(options);
  ASSERT_TRUE(first.wait_for("launching network services")) << first.output();
  // The first process must have ended before the second opens the same store. One is stopped by
  // SIGTERM and the other by SIGINT, so both signals are covered.
  ASSERT_TRUE(stop_normally(first, SIGTERM));
  auto output = first.output();
  EXPECT_EQ(count_lines(output, "seems does not exit, creating default one..."), 1u) << output;
  EXPECT_EQ(count_lines(output, "Generating cryptographic keys..."), 1u) << output;
  auto id = device_id(output);
  // Without this, two empty ids would pass as equal in the comparison after the second start.
  EXPECT_EQ(id.size(), 63u) << output;

  ASSERT_TRUE(stdfs::is_regular_file(dir / "tallowmere.toml"));
  ASSERT_TRUE(stdfs::is_regular_file(dir / "cert.pem"));
  ASSERT_TRUE(stdfs::is_regular_file(dir / "key.pem"));
  EXPECT_TRUE(stdfs::is_regular_file(dir / "mbdx-db" / "data.mdb"));
  struct stat key {};
  ASSERT_EQ(::stat((dir / "key.pem").c_str(), &key), 0);
  // The mask drops the file type bits. The private key may be read and written by its owner only.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  struct stat config_dir {};
  ASSERT_EQ(::stat(dir.c_str(), &config_dir), 0);
  EXPECT_EQ(config_dir.st_mode & 0777, 0700u);
  // Taken between the two starts, so that any rewriting by the second one shows as a difference.
  auto cert_text = read_file(dir / "cert.pem");
  auto key_text = read_file(dir / "key.pem");
  auto config_text = read_file(dir / "tallowmere.toml");

  process_t second(options);
  ASSERT_TRUE(second.wait_for("launching network services")) << second.output();
  ASSERT_TRUE(stop_normally(second, SIGINT));
  output = second.output();
  // Shorter texts than those counted after the first start, so a slightly different message would
  // be found too.
  EXPECT_EQ(count_lines(output, "creating default one"), 0u) << output;
  EXPECT_EQ(count_lines(output, "Generating cryptographic keys"), 0u) << output;
  EXPECT_EQ(device_id(output), id);
  EXPECT_EQ(read_file(dir / "cert.pem"), cert_text);
  EXPECT_EQ(read_file(dir / "key.pem"), key_text);
  EXPECT_EQ(read_file(dir / "tallowmere.toml"), config_text);
}

// The configuration and keys that a failed first start removed are made by the next one.
TEST(Main, AFailedFirstStartLeavesTheNextOneAFirstStart) {
  temp_dir_t home;
  auto dir = home.path() / "cfg";
  options_t options;
  options.home = home.path();
  // The unknown command is noticed only after the default configuration has been written, so there
  // is something to remove.
  options.args = {"--config_dir", dir.string(), "--command", "frobnicate:1"};
  auto failed = run(options);
  ASSERT_TRUE(failed.exit);
  EXPECT_EQ(failed.exit->status, 1);
  EXPECT_FALSE(stdfs::exists(dir / "tallowmere.toml"));

  // Same directory, but a valid command that makes the daemon end by itself, so `run` can return
  // with status 0.
  options.args = {"--config_dir", dir.string(), "--command", "inactivate:1"};
  // Needed only now: the failed start ended before it reached the network, while this one runs the
  // default configuration.
  options.own_network = true;
  auto next = run(options);
  ASSERT_TRUE(next.exit);
  EXPECT_EQ(next.exit->status, 0) << next.output;
  EXPECT_EQ(count_lines(next.output, "Generating cryptographic keys..."), 1u) << next.output;
  EXPECT_TRUE(stdfs::exists(dir / "tallowmere.toml"));
  EXPECT_TRUE(stdfs::exists(dir / "key.pem"));
}

} // namespace
