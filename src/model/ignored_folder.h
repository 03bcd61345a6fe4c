/*
 * Holds the whole storage key, prefix byte and id text, in one string and hands out views into it;
 * the map's only index reads its key through such a view.
 */
#pragma once

/// Folder ids marked as ignored, each with a label; restored from storage and kept.

#include "fwd.h"
#include "map.h"
#include "utils/outcome.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <string>
#include <string_view>

namespace tallowmere::model {

// The count is not atomic, so two threads must not copy or drop references to one folder at the
// same time.
class ignored_folder_t : public boost::intrusive_ref_counter<ignored_folder_t, boost::thread_unsafe_counter> {
public:
  [[nodiscard]] static utils::outcome::result<ignored_folder_ptr_t> create(std::string_view folder_id,
                                                                          std::string_view label);
  [[nodiscard]] static utils::outcome::result<ignored_folder_ptr_t> create_from_db(std::string_view key,
                                                                                  std::string_view value);

  /// Reads the label from a stored value; false when it does not parse.
  [[nodiscard]] bool assign_fields(std::string_view value);
  [[nodiscard]] std::string serialize() const;

  [[nodiscard]] std::string_view get_key() const noexcept { return key_; }
  // Skips the prefix byte: a 7-byte key gives a 6-byte id. key_ must not be empty, since substr
  // would throw inside noexcept and end the program.
  [[nodiscard]] std::string_view get_id() const noexcept { return std::string_view(key_).substr(1); }
  [[nodiscard]] const std::string& get_label() const noexcept { return label_; }

  [[nodiscard]] static std::string_view get_id_of(const ignored_folder_t& folder) noexcept { return folder.get_id(); }

private:
  explicit ignored_folder_t(std::string_view key) : key_{key} {}

  std::string label_;
  std::string key_;
};

class ignored_folders_map_t : public generic_map_t<ignored_folder_t, &ignored_folder_t::get_id_of> {
public:
  // Takes the id without its prefix byte; null when no entry matches.
  [[nodiscard]] ignored_folder_ptr_t by_id(std::string_view id) const noexcept { return get<0>(id); }
};

} // namespace tallowmere::model
