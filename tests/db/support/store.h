#pragma once

// A real store in a fresh temporary directory, removed with the fixture.

#include "db/environment.h"
#include "db/transaction.h"
#include "db/utils.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tallowmere::test {

class temp_dir_t {
public:
  temp_dir_t();
  ~temp_dir_t();
  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

private:
  std::filesystem::path path_;
};

inline constexpr std::int64_t test_upper_limit = std::int64_t{1} << 24;

/// Creates, sizes and opens an environment in `dir`; fails the current test on error.
db::environment_t open_store(const std::filesystem::path& dir, std::int64_t upper_limit = test_upper_limit);

/// Bytes from small integers: bytes({0x13, 0xff}).
std::string bytes(std::initializer_list<int> values);

using owned_records_t = std::vector<std::pair<std::string, std::string>>;

/// Copies of the records, so they outlive the transaction.
owned_records_t copy(const db::records_t& records);

/// Writes the records in one committed read-write transaction.
void store_records(const db::environment_t& env, const owned_records_t& records);

/// Every record of the store in key order, through a fresh read transaction.
owned_records_t dump(const db::environment_t& env);

} // namespace tallowmere::test
