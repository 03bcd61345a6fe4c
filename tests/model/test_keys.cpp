/*
 * Pins down the byte layout of the database keys that model entities build, and the errors their
 * create_from_db factories return for keys that do not fit. Entities are built through the test
 * helpers, then their keys are cut at fixed offsets and compared with the ids they were made from.
 * A table feeds handmade keys to the factories. The last test uses such a key to make one put
 * collide with two entries of a folder's info map.
 */
#include "model/error.h"
#include "model/ignored_folder.h"
#include "model/unknown_folder.h"
#include "support/model.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tallowmere;

namespace {

using factory_t = std::function<boost::system::error_code(const std::string&)>;

// Reduces results of different value types to one error code, so that all factories fit the
// factory_t signature. A default-constructed code stands for success and tests as false.
template <typename R> boost::system::error_code code_of(const R& r) { return r ? boost::system::error_code{} : r.error(); }

} // namespace

TEST(ModelKeys, LayoutsOfEveryEntity) {
  auto cluster = test::make_cluster();
  auto folder = test::add_folder(*cluster, "f1");
  auto local_info = folder->is_shared_with(*cluster->get_device());
  auto peer = test::make_device('p');
  auto peer_info = test::share(*cluster, *folder, peer);
  ASSERT_TRUE(local_info && peer_info);

  // 17 bytes are the prefix byte plus a 16-byte uuid.
  EXPECT_EQ(folder->get_key().size(), 17u);
  EXPECT_EQ(folder->get_key()[0], '\x11');

  // 65 bytes are 1 of prefix, 32 of device, 16 of folder uuid and 16 of the entry's own uuid, so
  // the parts start at offsets 1, 33 and 49.
  auto key = local_info->get_key();
  ASSERT_EQ(key.size(), 65u);
  EXPECT_EQ(key[0], '\x12');
  // The local device is written as the fixed local_device_key, not as its own hash. A peer's entry
  // carries the peer's real hash.
  EXPECT_EQ(key.substr(1, 32), model::local_device_key.get_sha256());
  EXPECT_NE(key.substr(1, 32), cluster->get_device()->get_sha256());
  EXPECT_EQ(key.substr(33, 16), folder->get_key().substr(1));
  EXPECT_EQ(peer_info->get_key().substr(1, 32), peer->get_sha256());
  EXPECT_EQ(peer_info->get_uuid(), peer_info->get_key().substr(49));

  // A file key is 1 + 16 + 16 = 33 bytes: prefix, uuid of the owning folder info, uuid of the
  // file. Rebuilding it from the uuid cut off its tail must give the same bytes.
  auto file = model::file_info_t::create(cluster->next_uuid(), test::make_proto_file("a", 0, 0, 0), local_info.get());
  ASSERT_TRUE(file);
  auto file_key = file.value()->get_key();
  ASSERT_EQ(file_key.size(), 33u);
  EXPECT_EQ(file_key[0], '\x13');
  EXPECT_EQ(file_key.substr(1, 16), local_info->get_key().substr(49, 16));
  auto uuid = model::make_uuid(file_key.substr(17));
  EXPECT_EQ(model::file_info_t::make_key(uuid, local_info.get()), file_key);

  // The literal is split because a hex escape takes as many hex digits as follow, and a, b and c
  // are hex digits.
  EXPECT_EQ(model::ignored_folder_t::create("abc", "").value()->get_key(), std::string("\x15" "abc"));
  EXPECT_EQ(model::ignored_device_t::create(peer->device_id()).value()->get_key(), "\x14" + std::string(32, 'p'));

  db::UnknownFolder record;
  auto unknown_uuid = cluster->next_uuid();
  auto unknown = model::unknown_folder_t::create(unknown_uuid, record, peer->device_id()).value();
  // 49 bytes are 1 + 16 + 32. Here the uuid comes before the device, the reverse of a folder info
  // key.
  ASSERT_EQ(unknown->get_key().size(), 49u);
  EXPECT_EQ(unknown->get_key()[0], '\x16');
  EXPECT_EQ(unknown->get_key().substr(1, 16), model::as_view(unknown_uuid));
  EXPECT_EQ(unknown->get_key().substr(17), peer->get_sha256());
}

TEST(ModelKeys, FactoriesCheckLengthThenPrefix) {
  auto cluster = test::make_cluster();
  auto folder = test::add_folder(*cluster, "f1");
  auto info = folder->is_shared_with(*cluster->get_device());
  auto device = cluster->get_device().get();

  factory_t folder_factory = [](const std::string& k) { return code_of(model::folder_t::create_from_db(k, {})); };
  factory_t folder_info_factory = [&](const std::string& k) {
    return code_of(model::folder_info_t::create_from_db(k, {}, device, folder.get()));
  };
  factory_t file_factory = [&](const std::string& k) {
    return code_of(model::file_info_t::create_from_db(k, {}, info.get()));
  };
  factory_t unknown_factory = [](const std::string& k) {
    return code_of(model::unknown_folder_t::create_from_db(k, {}));
  };
  factory_t ignored_folder_factory = [](const std::string& k) {
    return code_of(model::ignored_folder_t::create_from_db(k, ""));
  };

  using e = model::error_code_t;
  struct case_t {
    std::string_view name;
    factory_t* factory;
    std::string key;
    e error;
  };
  // Numbers in the case names are whole key lengths: "folder 16" is one prefix byte and 15 more.
  // "file ok" expects a deserialization failure because the key passes both checks and the default
  // record is refused after them. "unknown 48 other prefix" is wrong in length and prefix at once,
  // and gets the same code as the other 48-byte key, which shows that length is checked first.
  const case_t cases[] = {
      {"folder ok", &folder_factory, "\x11" + std::string(16, 'u'), e::success},
      {"folder 16", &folder_factory, "\x11" + std::string(15, 'u'), e::invalid_folder_key_length},
      {"folder 18", &folder_factory, "\x11" + std::string(17, 'u'), e::invalid_folder_key_length},
      {"folder prefix", &folder_factory, "\x12" + std::string(16, 'u'), e::invalid_folder_prefix},
      {"folder info ok", &folder_info_factory, "\x12" + std::string(64, 'u'), e::success},
      {"folder info 64", &folder_info_factory, "\x12" + std::string(63, 'u'), e::invalid_folder_info_key_length},
      {"folder info prefix", &folder_info_factory, "\x13" + std::string(64, 'u'), e::invalid_folder_info_prefix},
      {"file ok", &file_factory, "\x13" + std::string(32, 'u'), e::file_info_deserialization_failure},
      {"file 32", &file_factory, "\x13" + std::string(31, 'u'), e::invalid_file_info_key_length},
      {"file 34", &file_factory, "\x13" + std::string(33, 'u'), e::invalid_file_info_key_length},
      {"file prefix", &file_factory, "\x17" + std::string(32, 'u'), e::invalid_file_info_prefix},
      {"unknown ok", &unknown_factory, "\x16" + std::string(48, 'u'), e::success},
      {"unknown 48", &unknown_factory, "\x16" + std::string(47, 'u'), e::invalid_unknown_folder_prefix},
      {"unknown 48 other prefix", &unknown_factory, "\x11" + std::string(47, 'u'), e::invalid_unknown_folder_prefix},
      {"unknown prefix", &unknown_factory, "\x11" + std::string(48, 'u'), e::invalid_folder_prefix},
      {"ignored folder ok", &ignored_folder_factory, "\x15" "abc", e::success},
      {"ignored folder bare prefix", &ignored_folder_factory, "\x15", e::success},
      {"ignored folder prefix", &ignored_folder_factory, "\x14" "abc", e::invalid_ignored_folder_prefix},
      {"ignored folder empty", &ignored_folder_factory, "", e::invalid_ignored_folder_prefix},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ec = (*c.factory)(c.key);
    if (c.error == e::success)
      EXPECT_FALSE(ec) << ec.message();
    else
      EXPECT_EQ(ec, model::make_error_code(c.error));
  }
}

TEST(ModelMap, PutReplacesEveryEntrySharingAKey) {
  auto cluster = test::make_cluster();
  auto folder = test::add_folder(*cluster, "f1");
  auto peer_a = test::make_device('a');
  auto peer_b = test::make_device('b');
  auto info_a = test::share(*cluster, *folder, peer_a);
  auto info_b = test::share(*cluster, *folder, peer_b);
  auto& infos = folder->get_folder_infos();
  ASSERT_EQ(infos.size(), 3u);
  // same uuid as info_a, same device as info_b
  std::string key = "\x12" + std::string(peer_b->get_sha256()) + std::string(folder->get_uuid()) +
                    std::string(info_a->get_uuid());
  // Offset 1 of the key names peer_b and the last 16 bytes repeat info_a's uuid, so the new entry
  // matches one old entry in each index.
  auto clash = model::folder_info_t::create_from_db(key, {}, peer_b.get(), folder.get()).value();
  infos.put(clash);
  // Both matching entries leave and one arrives: 3 - 2 + 1 = 2. The survivor beside clash is the
  // local device's entry.
  EXPECT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos.by_device(*peer_b), clash);
  EXPECT_EQ(infos.by_uuid(info_a->get_uuid()), clash);
  EXPECT_FALSE(infos.by_device(*peer_a));
  // Ids one byte too short or too long must miss, so a lookup may not match on a common prefix.
  EXPECT_FALSE(infos.by_device_id(peer_b->get_sha256().substr(0, 31)));
  EXPECT_FALSE(infos.by_device_id(std::string(peer_b->get_sha256()) + "b"));
  infos.remove(clash);
  EXPECT_EQ(infos.size(), 1u);
}
