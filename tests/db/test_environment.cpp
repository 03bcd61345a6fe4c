/*
 * Exercises the life of a database environment: creating, sizing, opening, syncing, closing and
 * reopening it, and the errors each misuse gives. Each test works in its own temporary directory,
 * and the store directory inside it does not exist until open makes it. A store can be open once
 * at a time, across processes as well as within one, so tests that reopen a store must close the
 * first environment or let it go out of scope.
 */
#include "db/environment.h"
#include "db/error_code.h"
#include "db/support/store.h"
#include "db/transaction.h"
#include "db/utils.h"

#include <lmdb.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tallowmere;
namespace fs = std::filesystem;

namespace {

struct Environment : ::testing::Test {
  test::temp_dir_t tmp;
  // Built from tmp, so it must stay declared after it.
  fs::path dir = tmp.path() / "mbdx-db";
};

void expect_code(const boost::system::error_code& ec, int code) {
  // Comparing addresses shows that the error belongs to the very same category object, not to one
  // that merely has an equal number.
  EXPECT_EQ(&ec.category(), &db::db_code_category());
  EXPECT_EQ(ec.value(), code) << ec.message();
  EXPECT_EQ(ec.message(), mdb_strerror(code));
}

TEST_F(Environment, OpenCreatesTheDirectoryWithTheStoreSettings) {
  // A fixed mask makes the file mode below independent of the caller's: 0664 without the 022 bits
  // is 0644. The old mask returns before the first ASSERT can leave the test.
  const auto old_mask = ::umask(022);
  auto env = test::open_store(dir, std::int64_t{1} << 30);
  ::umask(old_mask);
  ASSERT_TRUE(env.is_open());
  EXPECT_TRUE(fs::is_directory(dir));

  unsigned flags = 0;
  ASSERT_EQ(mdb_env_get_flags(env.get(), &flags), 0);
  EXPECT_EQ(flags & (MDB_NOTLS | MDB_NOMETASYNC), unsigned{MDB_NOTLS | MDB_NOMETASYNC});
  // None of these may be set; MDB_NOLOCK, for one, would turn off LMDB's own locking.
  EXPECT_EQ(flags & (MDB_WRITEMAP | MDB_NOSYNC | MDB_RDONLY | MDB_NOLOCK | MDB_NOSUBDIR), 0u);

  MDB_envinfo info{};
  ASSERT_EQ(mdb_env_info(env.get(), &info), 0);
  EXPECT_EQ(info.me_mapsize, std::size_t{1} << 30);

  struct stat st {};
  ASSERT_EQ(::stat((dir / "data.mdb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u); // 0664 under the umask
  // The data file grows on demand instead of taking the whole upper bound at once.
  EXPECT_LT(st.st_size, 1 << 20);
}

TEST_F(Environment, SecondOpenOfTheSameStoreIsRefused) {
  auto first = test::open_store(dir);
  test::store_records(first, {{test::bytes({0x10}), test::bytes({0})}});

  auto second = db::environment_t::create();
  ASSERT_TRUE(second);
  auto opened = second.value().open(dir.string());
  ASSERT_FALSE(opened);
  // EAGAIN reports a lock that is held elsewhere, as opposed to a damaged or missing store.
  expect_code(opened.error(), EAGAIN);
  EXPECT_FALSE(second.value().is_open());

  // The refused open left the first one working.
  test::store_records(first, {{test::bytes({0x11}), test::bytes({0})}});
  EXPECT_EQ(test::dump(first).size(), 2u);

  // Closing gives up the lock, which is what allows the third open.
  ASSERT_TRUE(first.close());
  auto third = test::open_store(dir);
  EXPECT_EQ(test::dump(third).size(), 2u);
}

TEST_F(Environment, OpenFromAnotherProcessIsRefused) {
  // The parent keeps this open while the child tries, so the child meets a held lock.
  auto env = test::open_store(dir);
  auto pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10); // a hung child dies instead of hanging the test
    auto other = db::environment_t::create();
    // The exit status carries the child's result: 0 for a refusal with EAGAIN, 1 for another
    // outcome, 3 if no environment could be created. _exit then skips destructors and exit
    // handlers, so the child does not close the environment it inherited.
    int status = 3;
    if (other) {
      auto opened = other.value().open(dir.string());
      status = !opened && opened.error().value() == EAGAIN ? 0 : 1;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by the alarm did not exit normally, so this separates a hang from a wrong
  // answer.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Environment, ReopenedStoreKeepsItsData) {
  // Listed in key order, since dump returns records that way: {0x10} sorts before the longer
  // {0x10, 1, 2}.
  const test::owned_records_t records = {
      {test::bytes({0x10}), test::bytes({0})},
      {test::bytes({0x10, 1, 2}), "device"},
      {test::bytes({0x13, 0xff}), std::string(5000, 'x')}, // spills onto overflow pages
  };
  {
    auto env = test::open_store(dir);
    test::store_records(env, records);
    // Abandoned, not committed: its writes are kept as well.
    auto txn = db::begin_transaction(db::transaction_type_t::RW, env);
    ASSERT_TRUE(txn);
    ASSERT_TRUE(db::put_record({"late", "write"}, txn.value()));
  } // transaction, then environment, go out of scope
  auto env = test::open_store(dir);
  auto expected = records;
  // The letter 'l' is 0x6c, above 0x13, so the late record belongs at the end.
  expected.emplace_back("late", "write");
  EXPECT_EQ(test::dump(env), expected);
}

TEST_F(Environment, ReportsEachFailure) {
  std::ofstream(tmp.path() / "plain-file") << "not a directory";
  struct failure_case_t {
    const char* name;
    std::int64_t upper_limit;
    fs::path dir;
    int code;
  };
  // The first case fails while setting the limit; the other two pass that step and fail in open.
  const failure_case_t cases[] = {
      {"negative upper limit", -1, dir, EINVAL},
      {"missing parent", test::test_upper_limit, tmp.path() / "missing" / "mbdx-db", ENOENT},
      {"a file instead of a directory", test::test_upper_limit, tmp.path() / "plain-file", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = db::environment_t::create();
    ASSERT_TRUE(env);
    auto sized = env.value().set_upper_limit(c.upper_limit);
    // Carries forward whichever step failed first, so one check serves all the cases.
    auto opened = sized ? env.value().open(c.dir.string()) : sized;
    ASSERT_FALSE(opened);
    expect_code(opened.error(), c.code);
    EXPECT_FALSE(env.value().is_open());
    auto txn = db::begin_transaction(db::transaction_type_t::RO, env.value());
    ASSERT_FALSE(txn);
    // An environment that never opened refuses transactions with EINVAL, whatever made the opening
    // fail.
    expect_code(txn.error(), EINVAL);
  }
}

TEST_F(Environment, ClosedEnvironmentRefusesUse) {
  auto env = test::open_store(dir);
  ASSERT_TRUE(env.close());
  EXPECT_FALSE(env.is_open());
  // A second close is reported as an error, not quietly accepted.
  auto again = env.close();
  ASSERT_FALSE(again);
  expect_code(again.error(), EINVAL);
  auto txn = db::begin_transaction(db::transaction_type_t::RO, env);
  ASSERT_FALSE(txn);
  expect_code(txn.error(), EINVAL);
  auto sync = env.sync();
  ASSERT_FALSE(sync);
  expect_code(sync.error(), EINVAL);
}

TEST_F(Environment, SyncKeepsTheStoreOpen) {
  auto env = test::open_store(dir);
  // The value is built by count because a "\0" literal would convert to an empty string.
  test::store_records(env, {{"\x10", std::string(1, '\0')}});
  ASSERT_TRUE(env.sync());
  EXPECT_TRUE(env.is_open());
  EXPECT_EQ(test::dump(env).size(), 1u);
}

TEST_F(Environment, OpeningTwiceIsRefused) {
  auto env = test::open_store(dir);
  auto again = env.open(dir.string());
  ASSERT_FALSE(again);
  expect_code(again.error(), EINVAL);
  // The refused call leaves the existing opening in place.
  EXPECT_TRUE(env.is_open());
}

} // namespace
