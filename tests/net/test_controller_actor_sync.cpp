// Two whole daemons with hashing threads on loopback keep a real folder in step: what one
// scans from disk the other pulls, verifies and writes, and the trees end equal in names,
// contents, types, link targets and modification times, with no temporary left behind.

#include "net/support/daemon_pair.h"

#include "fs/utils.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <cstdlib>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/time.h>

namespace tallowmere::test::pair {
namespace {

namespace sfs = std::filesystem;
constexpr std::size_t block = 128 << 10;

#if defined(TALLOWMERE_SANITIZED)
constexpr std::size_t many_blocks = 6;
#else
constexpr std::size_t many_blocks = 40;
#endif

void write_file(const sfs::path& path, const std::string& data, std::int64_t mtime = 1700000000) {
  sfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
  struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

std::string sha256_of(const sfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto data = ss.str();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

/// Every entry below the root: its kind, then the content's SHA-256 and the modification time
/// (files), the target (links); temporaries show up as entries of their own. The daemon may
/// rename or remove entries during the walk: one that vanishes is left out (the caller polls).
std::map<std::string, std::string> tree_of(const sfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  auto it = sfs::recursive_directory_iterator(root, ec);
  for (; !ec && it != sfs::recursive_directory_iterator(); it.increment(ec)) {
    auto rel = it->path().lexically_relative(root).generic_string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0)
      continue;
    if (S_ISLNK(st.st_mode)) {
      auto target = sfs::read_symlink(it->path(), ec);
      if (ec)
        ec.clear();
      else
        out[rel] = "link:" + target.string();
    } else if (S_ISDIR(st.st_mode))
      out[rel] = "dir";
    else
      out[rel] = "file:" + sha256_of(it->path()) + ":" + std::to_string(st.st_mtime);
  }
  return out;
}

bool has_temporary(const std::map<std::string, std::string>& tree) {
  for (auto& [name, _] : tree)
    if (name.find(fs::temporal_suffix) != std::string::npos)
      return true;
  return false;
}

struct Sync : ::testing::Test {
  Sync() {
    if (std::getenv("TALLOWMERE_TEST_TRACE")) // every log line, for a failure that needs them
      spdlog::set_level(spdlog::level::trace);
    if (std::getenv("TALLOWMERE_TEST_DEBUG"))
      spdlog::set_level(spdlog::level::debug);
    EXPECT_TRUE(p.connect());
    root_a = p.a->folder_path("f");
    root_b = p.b->folder_path("f");
    sfs::create_directories(root_a);
    sfs::create_directories(root_b);
  }
  /// A rescans; true once B's tree is A's.
  bool in_step(std::chrono::milliseconds deadline = 20s) {
    if (!p.a->scan("f"))
      return false;
    return equal_within(root_a, root_b, deadline);
  }
  bool equal_within(const sfs::path& from, const sfs::path& to, std::chrono::milliseconds deadline) {
    if (p.run_until([&] { return tree_of(to) == tree_of(from); }, deadline))
      return true;
    auto a = tree_of(from), b = tree_of(to);
    for (auto& [name, what] : a)
      if (b[name] != what)
        ADD_FAILURE() << name << ": " << (b[name].empty() ? "missing" : "differs: mtime " + what.substr(what.size() - 10) + " vs " + b[name].substr(b[name].size() - 10));
    for (auto& [name, what] : b)
      if (!a.count(name))
        ADD_FAILURE() << name << ": not expected";
    return false;
  }
  void expect_clean() {
    auto tree = tree_of(root_b);
    EXPECT_FALSE(has_temporary(tree));
    EXPECT_EQ(tree, tree_of(root_a));
    EXPECT_TRUE(p.a->errors().empty()) << p.a->errors().front();
    EXPECT_TRUE(p.b->errors().empty()) << p.b->errors().front();
  }

  pair_t p{2};
  std::chrono::milliseconds deadline = 60s;
  sfs::path root_a, root_b;
};

TEST_F(Sync, EveryKindOfEntryArrivesIntact) {
  ASSERT_TRUE(p.connected());
  struct case_t {
    const char* name;
    std::size_t size;
  } sizes[] = {
      {"empty", 0},       {"one", 1}, {"block-less-one", block - 1}, {"block", block}, {"block-plus-one", block + 1},
      {"many", many_blocks * block + 17},
  };
  unsigned seed = 1;
  for (auto& c : sizes)
    write_file(root_a / c.name, random_bytes(c.size, seed++));
  // The same block twice in one file, and once more in another: fetched once, copied locally.
  auto twice = random_bytes(block, 99);
  write_file(root_a / "dup" / "twice", twice + twice + random_bytes(100, 98));
  write_file(root_a / "dup" / "again", twice);
  // Directories arrive as the parents of what they hold (a scan announces no empty one).
  write_file(root_a / "deep" / "er" / "file", random_bytes(3, 97));
  sfs::create_symlink("many", root_a / "link");
  sfs::create_symlink("../outside/target", root_a / "dup" / "dangling");
  ASSERT_TRUE(in_step());
  expect_clean();
}

TEST_F(Sync, ChangesRenamesAndDeletionsFollow) {
  write_file(root_a / "keep", random_bytes(3 * block, 1));
  write_file(root_a / "old-name", random_bytes(block + 5, 2));
  write_file(root_a / "doomed", random_bytes(10, 3));
  write_file(root_a / "dir" / "inside", random_bytes(4, 4));
  ASSERT_TRUE(in_step());

  // A change in the middle block and a longer tail, a rename and deletions.
  auto data = random_bytes(3 * block, 1);
  data[block + 7] ^= 0x55;
  write_file(root_a / "keep", data + "tail", 1700000100);
  sfs::rename(root_a / "old-name", root_a / "new-name");
  sfs::remove(root_a / "doomed");
  sfs::remove(root_a / "dir" / "inside");
  ASSERT_TRUE(in_step());
  expect_clean();
  EXPECT_FALSE(sfs::exists(root_b / "old-name"));
}

TEST_F(Sync, ChangesOnTheOtherSideFollowBack) {
  write_file(root_a / "shared", random_bytes(2 * block, 5));
  ASSERT_TRUE(in_step());
  write_file(root_b / "shared", random_bytes(block, 6), 1700000200);
  write_file(root_b / "from-b", random_bytes(77, 7));
  ASSERT_TRUE(p.b->scan("f"));
  ASSERT_TRUE(equal_within(root_b, root_a, 60s));
  expect_clean();
}

// The receiver's local copies of a new file's blocks were changed on disk after its model saw
// them (no rescan since): every copy fails its hash check, and the blocks come from the peer.
TEST_F(Sync, BlocksWhoseLocalSourceChangedAreFetched) {
  auto first = random_bytes(block, 31), second = random_bytes(block, 32);
  write_file(root_a / "source", first + second);
  ASSERT_TRUE(in_step());
  write_file(root_b / "source", random_bytes(2 * block, 33)); // same size and time: unseen

  write_file(root_a / "dup" / "copy", second + first + second + random_bytes(9, 34));
  ASSERT_TRUE(p.a->scan("f"));
  ASSERT_TRUE(p.run_until([&] { return sfs::exists(root_b / "dup" / "copy"); }, deadline));
  EXPECT_EQ(sha256_of(root_b / "dup" / "copy"), sha256_of(root_a / "dup" / "copy"));
  EXPECT_FALSE(has_temporary(tree_of(root_b)));
}

// Entries the receiver will not put on disk (a directory and a file of its own user hold their
// names): each is given up for the peer, unreachable and no longer synchronizing, the user's
// entries stay as they are, and the rest of the same index arrives.
TEST_F(Sync, EntriesTheReceiverRefusesAreGivenUpAndTheRestArrive) {
  write_file(root_b / "clash" / "mine", "the user's");
  write_file(root_b / "plain", "mine");
  write_file(root_a / "clash", random_bytes(2 * block + 5, 41));
  sfs::create_symlink("ok", root_a / "plain");
  write_file(root_a / "ok", random_bytes(300, 42));
  write_file(root_a / "sub" / "ok2", random_bytes(block + 1, 43));
  ASSERT_TRUE(p.a->scan("f"));
  auto peer_file = [&](const std::string& name) {
    auto info = p.b->cluster().get_folders().by_id("f")->get_folder_infos().by_device_id(p.a->id().get_sha256());
    return info ? info->get_file_infos().by_name(name) : model::file_info_ptr_t{};
  };
  auto given_up = [&](const std::string& name) {
    auto file = peer_file(name);
    return file && file->is_unreachable() && !file->is_synchronizing() && !file->is_locked();
  };
  ASSERT_TRUE(p.run_until([&] {
    return sfs::exists(root_b / "ok") && sfs::exists(root_b / "sub" / "ok2") && given_up("clash") && given_up("plain");
  }, deadline));
  EXPECT_EQ(sha256_of(root_b / "ok"), sha256_of(root_a / "ok"));
  EXPECT_EQ(sha256_of(root_b / "sub" / "ok2"), sha256_of(root_a / "sub" / "ok2"));
  auto tree = tree_of(root_b);
  EXPECT_EQ(tree["clash"], "dir");
  EXPECT_EQ(tree.count("clash/mine"), 1u);
  EXPECT_FALSE(has_temporary(tree));
  EXPECT_FALSE(sfs::is_symlink(root_b / "plain"));
  std::ifstream in(root_b / "plain");
  std::string mine;
  std::getline(in, mine);
  EXPECT_EQ(mine, "mine");
}

// Sessions ended again and again while a large file is on its way: each new controller takes up
// the partial download, and no write slot is lost with the controllers that ended.
TEST_F(Sync, DownloadsFinishAfterTenDisconnects) {
  write_file(root_a / "large", random_bytes(many_blocks * 4 * block, 11));
  write_file(root_a / "small", random_bytes(500, 12));
  ASSERT_TRUE(p.a->scan("f"));
  // Every slot, as configured (some may be in use already once the scan has ended).
  auto slots = static_cast<std::int32_t>(p.b->cfg.bep_config.blocks_simultaneous_write);
  auto peer_file = [&] {
    auto info = p.b->cluster().get_folders().by_id("f")->get_folder_infos().by_device_id(p.a->id().get_sha256());
    return info ? info->get_file_infos().by_name("large") : model::file_info_ptr_t{};
  };
  // The scan's end does not wait for the peer's index: without it, the first round would wait
  // for blocks it cannot count, and the rounds after it for a file already complete.
  ASSERT_TRUE(p.run_until([&] { return peer_file() != nullptr; }));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Some blocks in, not all.
    auto before = peer_file() ? peer_file()->get_missing() : 0u;
    p.run_until([&] { return peer_file() && peer_file()->get_missing() < before; }, 10s);
    p.b->end_sessions(p.a->id());
    ASSERT_TRUE(p.run_until([&] { return p.apart(); }));
    p.a->introduce(*p.b);
    ASSERT_TRUE(p.run_until([&] { return p.connected(); }));
  }
  // Checked cheaply until the download is done: hashing both trees between every slice of the
  // loop would leave the loop little time to download in.
  auto temporary = root_b / ("large" + std::string(fs::temporal_suffix));
  ASSERT_TRUE(p.run_until([&] { return sfs::exists(root_b / "large") && !sfs::exists(temporary); }, 60s));
  ASSERT_TRUE(equal_within(root_a, root_b, 60s));
  expect_clean();
  EXPECT_EQ(p.b->cluster().get_write_requests(), slots);
}

// The receiver stops mid-transfer and starts again: the partial file is taken up and the trees
// end equal, with no temporary left.
TEST_F(Sync, ARestartedReceiverFinishesThePartialFile) {
  write_file(root_a / "large", random_bytes(many_blocks * 4 * block, 21));
  ASSERT_TRUE(p.a->scan("f"));
  auto temporary = root_b / ("large" + std::string(fs::temporal_suffix));
  ASSERT_TRUE(p.run_until([&] { return sfs::exists(temporary); }));
  auto cfg_b = p.b->cfg;
  ASSERT_TRUE(p.b->stop());
  // A child whose shutdown timed out is reported here (a controller stuck in its shutdown).
  EXPECT_TRUE(p.b->errors().empty()) << p.b->errors().front();
  p.b = std::make_unique<daemon_t>(p.io, cfg_b);
  ASSERT_TRUE(p.b->launch());
  ASSERT_TRUE(p.b->scan("f"));
  p.a->introduce(*p.b);
  ASSERT_TRUE(equal_within(root_a, root_b, 60s));
  expect_clean();
}

} // namespace
} // namespace tallowmere::test::pair
