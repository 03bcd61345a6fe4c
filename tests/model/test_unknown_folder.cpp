/*
 * Checks that unknown and ignored folders keep their contents when they are serialized and then
 * rebuilt from a storage key and the stored bytes. The stored value is also parsed on its own,
 * which shows what it holds and what has to come from the key. The remaining cases cover missing
 * input, a value that does not parse, and lookup by id in the map.
 */
#include "model/error.h"
#include "model/ignored_folder.h"
#include "model/unknown_folder.h"
#include "support/model.h"

#include <gtest/gtest.h>

using namespace tallowmere;

TEST(UnknownFolder, RoundTripsThroughStoredRecord) {
  auto peer = test::make_device_id('p');
  db::UnknownFolder record;
  record.mutable_folder()->set_id("shared-id");
  record.mutable_folder()->set_label("Shared");
  record.mutable_folder()->set_read_only(true);
  record.mutable_folder()->set_path("/tmp/x");
  // Sets bits 40 to 55, so an index cut to 32 bits anywhere on the way would come back as 0.
  record.mutable_folder_info()->set_index_id(0xfeedull << 40);
  record.mutable_folder_info()->set_max_sequence(123);
  auto uuid = model::make_uuid(std::string(16, '\x09'));
  auto folder = model::unknown_folder_t::create(uuid, record, peer).value();

  db::UnknownFolder stored;
  ASSERT_TRUE(stored.ParseFromString(folder->serialize()));
  auto back = model::unknown_folder_t::create_from_db(folder->get_key(), stored).value();
  EXPECT_EQ(back->get_key(), folder->get_key());
  EXPECT_EQ(back->get_id(), "shared-id");
  EXPECT_EQ(back->get_data().label, "Shared");
  EXPECT_TRUE(back->get_data().read_only);
  EXPECT_EQ(back->get_data().path, boost::filesystem::path("/tmp/x"));
  EXPECT_EQ(back->get_index(), 0xfeedull << 40);
  EXPECT_EQ(back->get_max_sequence(), 123);
  // The peer went to create() beside the record, so it has to return through the key or the stored
  // bytes, the two inputs of create_from_db().
  EXPECT_EQ(back->device_id(), peer);
  EXPECT_EQ(back->device_id().get_value(), peer.get_value());
  EXPECT_EQ(back->serialize(), folder->serialize());
}

TEST(UnknownFolder, MissingPartsReadAsDefaults) {
  auto folder = model::unknown_folder_t::create(model::make_uuid(std::string(16, '\x01')), {},
                                                test::make_device_id('p'))
                    .value();
  EXPECT_EQ(folder->get_id(), "");
  EXPECT_EQ(folder->get_index(), 0u);
  EXPECT_EQ(folder->get_max_sequence(), 0);
}

TEST(IgnoredFolder, RoundTripsLabelAndChecksValue) {
  auto folder = model::ignored_folder_t::create("abc", "ABC label").value();
  db::IgnoredFolder stored;
  ASSERT_TRUE(stored.ParseFromString(folder->serialize()));
  // The value leaves the id out, so "abc" below is recovered from the key.
  EXPECT_EQ(stored.id(), "");
  EXPECT_EQ(stored.label(), "ABC label");
  auto back = model::ignored_folder_t::create_from_db(folder->get_key(), folder->serialize()).value();
  EXPECT_EQ(back->get_id(), "abc");
  EXPECT_EQ(back->get_label(), "ABC label");

  // Empty bytes are a valid protobuf message with default fields, so this succeeds with an empty
  // label.
  auto empty = model::ignored_folder_t::create_from_db("\x15", "").value();
  EXPECT_EQ(empty->get_id(), "");
  EXPECT_EQ(empty->get_label(), "");

  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the \x escape.
  auto broken = model::ignored_folder_t::create_from_db("\x15" "abc", "\xff\xff\xff");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), model::make_error_code(model::error_code_t::ignored_folder_deserialization_failure));

  model::ignored_folders_map_t map;
  map.put(folder);
  EXPECT_EQ(map.by_id("abc"), folder);
}
