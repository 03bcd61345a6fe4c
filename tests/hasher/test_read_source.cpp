// The hashing threads' shared file: exact reads at any offset, a file shorter than asked is an
// error (the same one as the fs thread's reads give), reads through its own descriptor, and the
// descriptor closed with the last reference.

#include "hasher/read_source.h"
#include "hasher/support/loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace hasher_test {
namespace {

// Counts the process's open descriptors through Linux's /proc. The iterator's own descriptor is
// counted as well, so only the difference between two calls means anything.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// A temporary directory with one file "f" of 300000 random bytes; content keeps the same bytes for
// comparison, and the directory goes away with the fixture.
struct file_fixture_t {
  std::filesystem::path dir;
  std::string content = random_block(300000, 7);
  file_fixture_t() {
    // mkdtemp writes the final name over the X's, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "read-source-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~file_fixture_t() { std::filesystem::remove_all(dir); }
  // Gives back a source that holds only its duplicated descriptor, or null after a recorded
  // failure. The flags let a test open a directory as well.
  hasher::read_source_ptr_t open(const std::filesystem::path& path, int flags = O_RDONLY) {
    auto fd = ::open(path.c_str(), flags);
    EXPECT_GE(fd, 0) << path;
    auto source = hasher::read_source_t::duplicate(fd);
    ::close(fd); // the source has its own
    EXPECT_TRUE(source);
    return source ? source.value() : nullptr;
  }
};

TEST(ReadSource, ReadsExactlyWhatIsAskedOrFails) {
  struct case_t {
    const char* name;
    std::uint64_t offset;
    std::size_t size;
    int error; // 0: the bytes
  };
  // The edge is exact: 299990 + 10 ends at 300000 and succeeds, while one byte more fails as a
  // whole instead of giving a short read. An offset of 2^63 does not fit a signed 64-bit file
  // offset, hence EOVERFLOW.
  const case_t cases[] = {
      {"the whole file", 0, 300000, 0},
      {"a middle block", 131072, 131072, 0},
      {"the last bytes", 299990, 10, 0},
      {"nothing at the end", 300000, 0, 0},
      {"past the end", 299990, 11, ENOENT},
      {"wholly beyond", 400000, 1, ENOENT},
      {"an offset no file has", std::uint64_t{1} << 63, 1, EOVERFLOW},
  };
  file_fixture_t f;
  auto source = f.open(f.dir / "f");
  ASSERT_TRUE(source);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with old content, so a successful read must replace it. For the read of size 0 the
    // buffer must end up empty.
    std::string buffer(7, 'x');
    auto read = source->read(c.offset, c.size, buffer);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().value(), c.error);
    } else {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(buffer, f.content.substr(static_cast<std::size_t>(c.offset), c.size));
    }
  }
}

TEST(ReadSource, ADirectoryFailsWithItsOwnError) {
  file_fixture_t f;
  // Opening a directory read-only works; the error comes from the read.
  auto source = f.open(f.dir, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(source);
  std::string buffer;
  auto read = source->read(0, 10, buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().value(), EISDIR);
}

TEST(ReadSource, ItsDescriptorIsClosedWithTheLastReference) {
  file_fixture_t f;
  // Taken after the fixture has closed its own file, so the source accounts for the whole
  // difference.
  auto before = open_descriptors();
  auto source = f.open(f.dir / "f");
  ASSERT_TRUE(source);
  EXPECT_EQ(open_descriptors(), before + 1);
  // A second reference: the first reset must leave the descriptor open and the second must close
  // it.
  auto shared = source;
  source.reset();
  EXPECT_EQ(open_descriptors(), before + 1);
  shared.reset();
  EXPECT_EQ(open_descriptors(), before);
  // A descriptor that cannot be duplicated gives an error and not a source.
  EXPECT_FALSE(hasher::read_source_t::duplicate(-1));
}

} // namespace
} // namespace hasher_test
