/*
 * Exercises the logging setup from level names and sink texts up to complete configurations. Most
 * tests use a fixture that installs a start-up logger and a temporary directory, then configure
 * loggers from entries of name, level and sinks, and inspect the result through spdlog's registry
 * or the files written. That registry is shared by the whole process, so the fixture empties it
 * after each test. Failed configurations are covered as well: the previous default logger has to
 * come back.
 */
#include "utils/error_code.h"
#include "utils/log.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace tallowmere;
namespace bfs = boost::filesystem;

namespace {

using entries_t = utils::log_configs_t;

// Whether `text` is one configured log line: "[YYYY-MM-DD HH:MM:SS.mmm] [L/thread] message\n".
bool is_log_line(const std::string& text, char level, const std::string& message, long thread = -1) {
  // A '0' in this template stands for any digit, and every other character has to match exactly.
  constexpr std::string_view stamp = "[0000-00-00 00:00:00.000] [";
  if (text.size() < stamp.size())
    return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i]));
    if (stamp[i] == '0' ? !digit : text[i] != stamp[i])
      return false;
  }
  auto rest = text.substr(stamp.size());
  auto close = rest.find("] ");
  // For "I/1234] hello\n" the bracket is found at 6 and the id is the four characters from 2. A
  // position below 3 would mean that there is no id at all, as in "I/] hello".
  if (rest.size() < 3 || rest[0] != level || rest[1] != '/' || close == std::string::npos || close < 3)
    return false;
  auto id = rest.substr(2, close - 2);
  if (id.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // The default of -1 accepts any thread number.
  if (thread >= 0 && id != std::to_string(thread))
    return false;
  // The text must end right after the message, so a second log line makes the check fail. This
  // lets a caller prove that a file holds a single line.
  return rest.substr(close + 2) == message + "\n";
}

class LogSetup : public ::testing::Test {
protected:
  void SetUp() override {
    // The random part of the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = bfs::temp_directory_path() / bfs::unique_path("tallowmere-log-%%%%-%%%%");
    bfs::create_directories(dir_);
    utils::init_default_logger("info");
    startup_ = spdlog::default_logger();
  }
  void TearDown() override {
    // Clearing the registry also removes the default logger, which is why SetUp installs one for
    // every test.
    spdlog::drop_all();
    bfs::remove_all(dir_);
  }

  std::string sink(const char* file) const { return "file:" + (dir_ / file).string(); }

  std::string read(const char* file) const {
    // File sinks write through a buffer, so without the flush the file could still lack the latest
    // lines. apply_all reaches registered loggers, which include the default one.
    spdlog::apply_all([](const utils::logger_t& l) { l->flush(); });
    // A file that does not exist reads as an empty string.
    std::ifstream in{(dir_ / file).string()};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bfs::path dir_;
  utils::logger_t startup_;
};

TEST(LogLevel, OnlyExactTextsAreKnown) {
  struct case_t {
    const char* text;
    std::int32_t level;
  };
  // Any text that is not an exact match yields 2, the level of "info". That covers other letter
  // case, stray spaces and the longer or shorter spellings "warning", "err" and "critical".
  const case_t cases[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2},  {"warn", 3},   {"error", 4},  {"crit", 5},
      {"off", 6},   {"", 2},      {"WARN", 2},  {"Trace", 2},  {"warning", 2}, {"err", 2},
      {"critical", 2}, {"of", 2}, {" off", 2},  {"debug ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utils::get_log_level(c.text), c.level);
  }
  for (std::int32_t level = 0; level <= 6; ++level)
    EXPECT_EQ(utils::get_log_level(utils::get_log_level_text(level)), level);
}

TEST_F(LogSetup, MakeSinkKnowsOnlyExactTexts) {
  // The prefix alone, without a file name, counts as unknown too.
  const char* unknown[] = {"file:", "Stdout", "STDERR", " stdout", "stdout ", "stderr\n",
                           "FILE:x", "File:x", "", "files:x", "stdio"};
  for (auto text : unknown) {
    SCOPED_TRACE(text);
    auto sink = utils::make_sink(text);
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(), utils::make_error_code(utils::error_code_t::unknown_sink));
    EXPECT_EQ(sink.error().value(), 55);
  }
  using console_mutex_t = spdlog::details::console_mutex;
  auto out = utils::make_sink("stdout");
  ASSERT_TRUE(out);
  // The cast succeeds only for this very sink type, mutex policy included, so it also tells stdout
  // from stderr.
  EXPECT_TRUE(std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink<console_mutex_t>>(out.value()));
  auto err = utils::make_sink("stderr");
  ASSERT_TRUE(err);
  EXPECT_TRUE(std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stderr_sink<console_mutex_t>>(err.value()));

  // A one-character name after the prefix is a file in the working directory.
  auto cwd = bfs::current_path();
  // The working directory belongs to the whole process. It is put back before the assertions,
  // because a failing ASSERT leaves the test at once.
  bfs::current_path(dir_);
  auto file = utils::make_sink("file:x");
  bfs::current_path(cwd);
  ASSERT_TRUE(file);
  auto file_sink = std::dynamic_pointer_cast<spdlog::sinks::basic_file_sink_mt>(file.value());
  ASSERT_TRUE(file_sink);
  // The name is kept as given, not made absolute, and the file already exists before anything is
  // logged.
  EXPECT_EQ(file_sink->filename(), "x");
  EXPECT_TRUE(bfs::exists(dir_ / "x"));
}

TEST_F(LogSetup, StartupLoggerIsTheDefaultUnderTheEmptyName) {
  // This replaces the logger that SetUp installed, so a repeated call must work.
  utils::init_default_logger("warn");
  auto logger = spdlog::default_logger();
  EXPECT_EQ(logger->name(), "");
  EXPECT_EQ(logger->level(), spdlog::level::warn);
  EXPECT_EQ(spdlog::get(""), logger);
  EXPECT_EQ(utils::get_logger("anything.at.all"), logger);
}

TEST_F(LogSetup, FileSinkAppendsLinesInThePattern) {
  {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the sink opens it.
    std::ofstream{(dir_ / "a.log").string()} << "kept\n";
  }
  entries_t entries = {{"default", 2, {sink("a.log")}}, {"net", 3, {sink("b.log")}}};
  ASSERT_TRUE(utils::init_loggers(entries, false));
  // No entry covers "fs.scan", so the line goes to the default logger and a.log.
  utils::get_logger("fs.scan")->info("hello {}", 42);
  utils::get_logger("net.peer")->warn("careful");
  utils::get_logger("net.peer")->info("not shown");

  auto a = read("a.log");
  ASSERT_EQ(a.substr(0, 5), "kept\n"); // appended, never truncated
  EXPECT_TRUE(is_log_line(a.substr(5), 'I', "hello 42", gettid())) << a;
  auto b = read("b.log");
  // The level of "net" is 3, warn, so the info line is dropped. The check covers the whole file,
  // which shows that nothing else was written.
  EXPECT_TRUE(is_log_line(b, 'W', "careful")) << b;
  // Guards the helper itself: it must reject a line with the level spelled out and no thread
  // number.
  EXPECT_FALSE(is_log_line("[2026-12-21 19:43:21.096] [info] careful\n", 'W', "careful"));
}

TEST_F(LogSetup, LoggerWithoutSinksSharesTheDefaultSinks) {
  // "net" asks for level 1 but the default has 3, and the higher number wins.
  entries_t entries = {{"default", 3, {sink("a.log")}}, {"net", 1, {}}};
  ASSERT_TRUE(utils::init_loggers(entries, false));
  auto net = utils::get_logger("net");
  auto def = spdlog::default_logger();
  ASSERT_NE(net, def);
  EXPECT_EQ(net->name(), "net");
  EXPECT_EQ(net->sinks(), def->sinks());
  EXPECT_EQ(net->level(), spdlog::level::warn); // never more verbose than the default
  net->info("hidden");
  net->warn("shown");
  auto text = read("a.log");
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("shown"), std::string::npos);
}

TEST_F(LogSetup, NameFallsBackToPrefixesThenDefault) {
  entries_t entries = {{"default", 2, {sink("a.log")}}, {"net.peer_actor", 2, {sink("b.log")}}};
  ASSERT_TRUE(utils::init_loggers(entries, false));
  auto peer = spdlog::get("net.peer_actor");
  auto def = spdlog::default_logger();
  ASSERT_TRUE(peer);
  struct case_t {
    const char* name;
    utils::logger_t expected;
  };
  // A name is shortened at its dots until a logger is found: "net.peer_actor.a.b" passes
  // "net.peer_actor.a" and ends at "net.peer_actor". Only whole parts count, so "net.peer_actorx"
  // goes to the default, and "net" does not pick up a logger configured below it.
  const case_t cases[] = {
      {"net.peer_actor", peer}, {"net.peer_actor.tls", peer}, {"net.peer_actor.a.b", peer},
      {"net", def},             {"net.peer", def},            {"fs.scan", def},
      {"", def},                {".net.peer_actor", def},     {"net.peer_actorx", def},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::get_logger(c.name), c.expected);
  }
}

TEST_F(LogSetup, SameSinkTextGivesOneSinkObject) {
  entries_t entries = {{"default", 2, {sink("a.log"), "stdout"}},
                       {"net", 2, {sink("a.log")}},
                       {"fs", 2, {sink("b.log")}}};
  ASSERT_TRUE(utils::init_loggers(entries, false));
  auto def = spdlog::default_logger();
  ASSERT_EQ(def->sinks().size(), 2u);
  ASSERT_EQ(spdlog::get("net")->sinks().size(), 1u);
  // Sinks keep the order of the entry, so index 0 is a.log in both loggers.
  EXPECT_EQ(spdlog::get("net")->sinks()[0], def->sinks()[0]);
  EXPECT_NE(spdlog::get("fs")->sinks()[0], def->sinks()[0]);
}

TEST_F(LogSetup, SeveralDefaultEntriesCombineSinksLastLevelCounts) {
  // The sinks of both "default" entries add up to two, while level 4 from the second replaces 1
  // from the first. The sink of the entry with the empty name is not among them.
  entries_t entries = {{"default", 1, {sink("a.log")}}, {"default", 4, {sink("b.log")}}, {"", 0, {sink("c.log")}}};
  ASSERT_TRUE(utils::init_loggers(entries, false));
  auto def = spdlog::default_logger();
  EXPECT_EQ(def->sinks().size(), 2u);
  EXPECT_EQ(def->level(), spdlog::level::err);
  EXPECT_EQ(def->name(), "");
  EXPECT_EQ(spdlog::get(""), def); // an entry with the empty name does not displace it
}

TEST_F(LogSetup, CommandLineLevelWinsWhenAsked) {
  entries_t entries = {{"default", 3, {sink("a.log")}}, {"net", 0, {}}};
  // init_loggers has no parameter for the level, so the one to keep is set beforehand through the
  // start-up logger.
  utils::init_default_logger("debug");
  ASSERT_TRUE(utils::init_loggers(entries, true));
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::debug);
  // The limit for "net" is the level 3 of the configured default entry, not the debug level from
  // the command line; its own 0 is raised to 3, warn.
  EXPECT_EQ(spdlog::get("net")->level(), spdlog::level::warn);

  utils::init_default_logger("debug");
  ASSERT_TRUE(utils::init_loggers(entries, false));
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::warn);
}

TEST_F(LogSetup, FailedSetupReinstallsThePreviousDefault) {
  struct case_t {
    const char* name;
    entries_t entries;
    utils::error_code_t error;
  };
  // In the first row the default entry is valid and the fault lies in a later one, so the setup
  // fails after part of the work is done.
  const case_t cases[] = {
      {"unknown sink", {{"default", 2, {"stdout"}}, {"net", 2, {"Stdout"}}}, utils::error_code_t::unknown_sink},
      {"no default entry", {{"net", 2, {"stdout"}}}, utils::error_code_t::misconfigured_default_logger},
      {"default without sinks", {{"default", 2, {}}, {"net", 2, {"stdout"}}},
       utils::error_code_t::misconfigured_default_logger},
      {"no entries", {}, utils::error_code_t::misconfigured_default_logger},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From the start-up state, and from a configured state with a named logger.
    for (bool configured : {false, true}) {
      utils::init_default_logger("info");
      if (configured) {
        // The extra logger "fs" gives the failing call something to leave behind.
        ASSERT_TRUE(utils::init_loggers({{"default", 2, {sink("a.log")}}, {"fs", 2, {}}}, false));
      }
      auto previous = spdlog::default_logger();
      auto r = utils::init_loggers(c.entries, false);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), utils::make_error_code(c.error));
      EXPECT_EQ(spdlog::default_logger(), previous);
      EXPECT_EQ(spdlog::get(""), previous);
      EXPECT_EQ(spdlog::get("net"), nullptr);
      // Only the default logger survives a failed setup; named loggers of the earlier
      // configuration are gone.
      EXPECT_EQ(spdlog::get("fs"), nullptr);
    }
  }
}

TEST_F(LogSetup, UnopenableFileSinkThrowsAfterRestoring) {
  // A regular file in the place of a directory makes the path below it impossible to open,
  // whatever rights the test runs with.
  std::ofstream{(dir_ / "plain").string()} << "a file, not a directory";
  // The stdout sink comes first, so the exception arises with the default entry half built.
  entries_t entries = {{"default", 2, {"stdout", sink("plain/x.log")}}};
  EXPECT_THROW((void)utils::init_loggers(entries, false), spdlog::spdlog_ex);
  EXPECT_EQ(spdlog::default_logger(), startup_);
}

} // namespace
