/*
 * Copies folder settings between the in-memory struct and the database record. The two methods
 * mirror each other, so a field handled in only one of them would not survive a save followed by a
 * load.
 */
#include "folder_data.h"

namespace tallowmere::model {

// Overwrites every setting: a field the record leaves unset arrives as its protobuf default and
// replaces the previous value.
void folder_data_t::assign_fields(const db::Folder& record) {
  id = record.id();
  label = record.label();
  path = boost::filesystem::path(record.path());
  folder_type = record.folder_type();
  rescan_interval = record.rescan_interval();
  pull_order = record.pull_order();
  watched = record.watched();
  read_only = record.read_only();
  ignore_permissions = record.ignore_permissions();
  ignore_delete = record.ignore_delete();
  disable_temp_indexes = record.disable_temp_indexes();
  paused = record.paused();
}

void folder_data_t::serialize(db::Folder& record) const {
  record.set_id(id);
  record.set_label(label);
  record.set_path(path.string());
  record.set_folder_type(folder_type);
  record.set_rescan_interval(rescan_interval);
  record.set_pull_order(pull_order);
  record.set_watched(watched);
  record.set_read_only(read_only);
  record.set_ignore_permissions(ignore_permissions);
  record.set_ignore_delete(ignore_delete);
  record.set_disable_temp_indexes(disable_temp_indexes);
  record.set_paused(paused);
}

} // namespace tallowmere::model
