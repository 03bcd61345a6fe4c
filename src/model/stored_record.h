#pragma once

/// Stored file and block records read in place, for the start-up load of millions of them.
///
/// `read` takes only the exact form our own serialisers write (fields in number order, each
/// once, the blocks in one run, ASCII strings, varints of at most ten bytes) and then yields
/// the values that protobuf's parse of the same bytes yields; anything else it declines, and
/// the caller parses the bytes with protobuf, which alone decides whether they are valid. So
/// what a record loads as, and which records fail, does not depend on the reader taken.
///
/// A `stored_file_t` views the bytes it read (or the message it was filled from): they must
/// outlive it. Reused for record after record, it allocates nothing once its lists have grown.

#include "version.h"
#include "db/structs.pb.h"
#include "proto/bep.pb.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tallowmere::model {

/// A file record; the accessors are named as those of `db::FileInfo`.
class stored_file_t {
public:
  /// False: not in our serialisers' form (nothing is known then of the bytes' validity).
  [[nodiscard]] bool read(std::string_view bytes);
  /// Views of a parsed record's fields.
  void assign(const db::FileInfo& record);

  [[nodiscard]] std::string_view name() const noexcept { return name_; }
  [[nodiscard]] proto::FileInfoType type() const noexcept { return static_cast<proto::FileInfoType>(type_); }
  [[nodiscard]] std::int64_t size() const noexcept { return size_; }
  [[nodiscard]] std::uint32_t permissions() const noexcept { return permissions_; }
  [[nodiscard]] std::int64_t modified_s() const noexcept { return modified_s_; }
  [[nodiscard]] bool deleted() const noexcept { return deleted_; }
  [[nodiscard]] bool invalid() const noexcept { return invalid_; }
  [[nodiscard]] bool no_permissions() const noexcept { return no_permissions_; }
  [[nodiscard]] std::span<const counter_t> version() const noexcept { return version_; }
  [[nodiscard]] std::int64_t sequence() const noexcept { return sequence_; }
  [[nodiscard]] std::int32_t modified_ns() const noexcept { return modified_ns_; }
  [[nodiscard]] std::uint64_t modified_by() const noexcept { return modified_by_; }
  [[nodiscard]] std::int32_t block_size() const noexcept { return block_size_; }
  [[nodiscard]] std::string_view symlink_target() const noexcept { return symlink_target_; }
  [[nodiscard]] const std::vector<std::string_view>& blocks() const noexcept { return blocks_; }
  [[nodiscard]] int blocks_size() const noexcept { return static_cast<int>(blocks_.size()); }
  [[nodiscard]] std::span<const counter_t> source_version() const noexcept { return source_version_; }
  [[nodiscard]] std::string_view source_device() const noexcept { return source_device_; }

private:
  void clear() noexcept;

  std::string_view name_;
  std::string_view symlink_target_;
  std::string_view source_device_;
  std::vector<std::string_view> blocks_;
  std::vector<counter_t> version_;
  std::vector<counter_t> source_version_;
  std::int64_t size_ = 0;
  std::int64_t modified_s_ = 0;
  std::int64_t sequence_ = 0;
  std::uint64_t modified_by_ = 0;
  std::int32_t type_ = 0;
  std::uint32_t permissions_ = 0;
  std::int32_t modified_ns_ = 0;
  std::int32_t block_size_ = 0;
  bool deleted_ = false;
  bool invalid_ = false;
  bool no_permissions_ = false;
};

/// A block record in our serialisers' form into `record`; false (record unspecified): declined.
[[nodiscard]] bool read_stored_block(std::string_view bytes, db::BlockInfo& record) noexcept;

} // namespace tallowmere::model
