/*
 * Keeps a folder id the user ignores as a key and value pair: the id is part of the key after the
 * prefix, and the value holds only the label. Creation composes the key, while loading checks the
 * prefix and parses the value.
 */
#include "ignored_folder.h"

#include "error.h"
#include "keys.h"
#include "db/structs.pb.h"

namespace tallowmere::model {

utils::outcome::result<ignored_folder_ptr_t> ignored_folder_t::create(std::string_view folder_id,
                                                                      std::string_view label) {
  std::string key;
  key += prefix_char(key_prefix_t::ignored_folder);
  key += folder_id;
  ignored_folder_ptr_t folder(new ignored_folder_t(key));
  folder->label_ = label;
  return folder;
}

utils::outcome::result<ignored_folder_ptr_t> ignored_folder_t::create_from_db(std::string_view key,
                                                                              std::string_view value) {
  if (!has_prefix(key, key_prefix_t::ignored_folder))
    return error_code_t::invalid_ignored_folder_prefix;
  // On a parse failure the counted pointer frees this half-built object on return.
  ignored_folder_ptr_t folder(new ignored_folder_t(key));
  if (!folder->assign_fields(value))
    return error_code_t::ignored_folder_deserialization_failure;
  return folder;
}

bool ignored_folder_t::assign_fields(std::string_view value) {
  db::IgnoredFolder record;
  // The label is assigned only after a successful parse, so bad bytes leave the old one in place.
  if (!record.ParseFromArray(value.data(), static_cast<int>(value.size())))
    return false;
  label_ = record.label();
  return true;
}

std::string ignored_folder_t::serialize() const {
  db::IgnoredFolder record;
  record.set_label(label_);
  return record.SerializeAsString();
}

} // namespace tallowmere::model
