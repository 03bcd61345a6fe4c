/*
 * Decodes protobuf wire bytes by hand into views and numbers, with a cursor that checks the
 * remaining length before each read. Tags must rise in number, so duplicates and reordering show
 * up by comparing with the last field seen. A false return can come halfway through, leaving the
 * fields read so far in place, so the result counts only after true.
 */
#include "stored_record.h"

namespace tallowmere::model {

namespace {

enum wire_t : std::uint32_t { varint = 0, length_delimited = 2 };

/// Bytes being read; every step either advances or fails, and a failed reader stays failed.
struct reader_t {
  const unsigned char* at;
  const unsigned char* end;

  [[nodiscard]] bool done() const noexcept { return at == end; }

  /// A varint of at most ten bytes whose tenth byte holds bit 63 at most: the ones that every
  /// parse reads alike.
  bool value(std::uint64_t& out) noexcept {
    std::uint64_t result = 0;
    // Seven bits a byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. The shift runs
    // from 0 to 63, which is ten bytes.
    for (unsigned shift = 0; shift < 70; shift += 7) {
      if (at == end)
        return false;
      auto byte = *at++;
      // At shift 63 one bit of room is left; a larger byte would lose its upper bits in the shift.
      if (shift == 63 && byte > 1)
        return false;
      result |= std::uint64_t(byte & 0x7f) << shift;
      if (!(byte & 0x80)) {
        out = result;
        return true;
      }
    }
    return false;
  }

  /// A tag in its shortest form (one byte, or two for field numbers 16 and up).
  bool tag(std::uint32_t& field, std::uint32_t& wire) noexcept {
    if (at == end)
      return false;
    std::uint32_t t = *at++;
    if (t & 0x80) {
      // A zero second byte would be a padded one-byte tag, and a set high bit would mean a third
      // byte. Field 16 with wire type 2 is 130, stored as 82 01.
      if (at == end || *at == 0 || (*at & 0x80))
        return false;
      t = (t & 0x7f) | (std::uint32_t(*at++) << 7);
    }
    field = t >> 3;
    wire = t & 7;
    return true;
  }

  bool bytes(std::string_view& out) noexcept {
    std::uint64_t length;
    // The length is compared with what remains before the cursor moves, so a huge value can't
    // carry it past the end.
    if (!value(length) || length > static_cast<std::uint64_t>(end - at))
      return false;
    out = {reinterpret_cast<const char*>(at), static_cast<std::size_t>(length)};
    at += length;
    return true;
  }
};

// Gathers the high bits of all bytes in one pass without an early exit; empty text passes. ASCII
// is valid UTF-8, so accepted text needs no further encoding check.
bool ascii(std::string_view text) noexcept {
  unsigned char any = 0;
  for (auto c : text)
    any |= static_cast<unsigned char>(c);
  return !(any & 0x80);
}

reader_t reader_of(std::string_view bytes) noexcept {
  auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  return {at, at + bytes.size()};
}

/// A version vector: counters (field 1), each an id (1) then a value (2), either left out.
bool read_vector(std::string_view bytes, std::vector<counter_t>& out) {
  out.clear();
  auto r = reader_of(bytes);
  while (!r.done()) {
    std::uint32_t field, wire;
    std::string_view counter;
    if (!r.tag(field, wire) || field != 1 || wire != length_delimited || !r.bytes(counter))
      return false;
    auto c = reader_of(counter);
    counter_t value{0, 0};
    std::uint32_t last = 0;
    while (!c.done()) {
      std::uint64_t number;
      // As last starts at 0, this also turns down field number 0, besides a repeated id and an id
      // after the value.
      if (!c.tag(field, wire) || wire != varint || field <= last || field > 2 || !c.value(number))
        return false;
      (field == 1 ? value.id : value.value) = number;
      last = field;
    }
    out.push_back(value);
  }
  return true;
}

} // namespace

// Fields absent from a record are never assigned later, so without this they would keep the
// previous record's values. Clearing the vectors keeps their capacity for the next record.
void stored_file_t::clear() noexcept {
  name_ = symlink_target_ = source_device_ = {};
  blocks_.clear();
  version_.clear();
  source_version_.clear();
  size_ = modified_s_ = sequence_ = 0;
  modified_by_ = 0;
  type_ = modified_ns_ = block_size_ = 0;
  permissions_ = 0;
  deleted_ = invalid_ = no_permissions_ = false;
}

bool stored_file_t::read(std::string_view bytes) {
  clear();
  auto r = reader_of(bytes);
  // Starting at 0 makes a tag with field number 0 fail the repeat test below.
  std::uint32_t last = 0;
  while (!r.done()) {
    std::uint32_t field, wire;
    if (!r.tag(field, wire))
      return false;
    // Each field once and in order; only the blocks repeat, one after the other.
    if (field < last || (field == last && field != 17))
      return false;
    last = field;
    std::uint64_t number = 0;
    std::string_view text;
    // Picks the wire type the field must have. Unlisted numbers such as 14 are read as varints,
    // then declined by the switch.
    bool delimited = field == 1 || field == 9 || field == 16 || field == 17 || field == 18 || field == 19;
    if (delimited ? (wire != length_delimited || !r.bytes(text)) : (wire != varint || !r.value(number)))
      return false;
    switch (field) {
    case 1:
      if (!ascii(text))
        return false;
      name_ = text;
      break;
    case 2:
      // Protobuf sign-extends a negative int32 to 64 bits, so -1 arrives as ten bytes; the cast
      // keeps the low 32 bits and gives -1 again.
      type_ = static_cast<std::int32_t>(number);
      break;
    case 3:
      size_ = static_cast<std::int64_t>(number);
      break;
    case 4:
      permissions_ = static_cast<std::uint32_t>(number);
      break;
    case 5:
      modified_s_ = static_cast<std::int64_t>(number);
      break;
    case 6:
      deleted_ = number != 0;
      break;
    case 7:
      invalid_ = number != 0;
      break;
    case 8:
      no_permissions_ = number != 0;
      break;
    case 9:
      if (!read_vector(text, version_))
        return false;
      break;
    case 10:
      sequence_ = static_cast<std::int64_t>(number);
      break;
    case 11:
      modified_ns_ = static_cast<std::int32_t>(number);
      break;
    case 12:
      modified_by_ = number;
      break;
    case 13:
      block_size_ = static_cast<std::int32_t>(number);
      break;
    case 16:
      if (!ascii(text))
        return false;
      symlink_target_ = text;
      break;
    case 17:
      blocks_.push_back(text);
      break;
    case 18:
      if (!read_vector(text, source_version_))
        return false;
      break;
    case 19:
      source_device_ = text;
      break;
    default:
      return false; // a field we do not write
    }
  }
  return true;
}

// Counters are copied, but strings and block hashes stay views, so modifying the record afterwards
// can invalidate them too.
void stored_file_t::assign(const db::FileInfo& record) {
  clear();
  name_ = record.name();
  type_ = record.type();
  size_ = record.size();
  permissions_ = record.permissions();
  modified_s_ = record.modified_s();
  deleted_ = record.deleted();
  invalid_ = record.invalid();
  no_permissions_ = record.no_permissions();
  for (auto& c : record.version().counters())
    version_.push_back({c.id(), c.value()});
  sequence_ = record.sequence();
  modified_ns_ = record.modified_ns();
  modified_by_ = record.modified_by();
  block_size_ = record.block_size();
  symlink_target_ = record.symlink_target();
  for (auto& hash : record.blocks())
    blocks_.push_back(hash);
  for (auto& c : record.source_version().counters())
    source_version_.push_back({c.id(), c.value()});
  source_device_ = record.source_device();
}

bool read_stored_block(std::string_view bytes, db::BlockInfo& record) noexcept {
  auto r = reader_of(bytes);
  std::uint32_t last = 0;
  // Resets first so that a field left out reads as zero; empty input therefore succeeds with both
  // at zero.
  record.Clear();
  while (!r.done()) {
    std::uint32_t field, wire;
    std::uint64_t number;
    if (!r.tag(field, wire) || wire != varint || field <= last || field > 2 || !r.value(number))
      return false;
    if (field == 1)
      record.set_weak_hash(static_cast<std::uint32_t>(number));
    else
      record.set_size(static_cast<std::int32_t>(number));
    last = field;
  }
  return true;
}

} // namespace tallowmere::model
