/*
 * Checks how devices are built, stored, updated and looked up. Devices come from stored records or
 * from the test helpers, and their state is read back through getters and through the serialized
 * record, which is parsed again to show what would reach storage. Stored keys are one prefix byte
 * followed by a 32-byte digest, and the tests cover both well-formed keys and keys broken in one
 * place. The device maps are then checked for lookup by stored key and by digest, and for
 * replacement of an entry.
 */
#include "model/device.h"
#include "model/error.h"
#include "support/model.h"

#include <gtest/gtest.h>

using namespace tallowmere;

namespace {

// Gives a 33-byte key: the prefix byte 0x10 and then the fill character 32 times in place of a
// real digest.
std::string device_key(char fill) { return "\x10" + std::string(32, fill); }

// Sets each field away from what a fresh device would have, compression being ALWAYS instead of
// METADATA for example, so a field dropped on the way to or from storage changes the serialized
// bytes.
db::Device record_with(std::initializer_list<std::string> addresses) {
  db::Device record;
  record.set_name("laptop");
  record.set_compression(proto::ALWAYS);
  record.set_cert_name("laptop-cert");
  record.set_introducer(true);
  record.set_skip_introduction_removals(true);
  record.set_auto_accept(true);
  record.set_paused(true);
  for (auto& a : addresses)
    record.add_addresses(a);
  return record;
}

// Keeps the order of the list, so the comparisons below check the order of addresses as well as
// their content.
std::vector<std::string> texts(const model::device_t::uris_t& uris) {
  std::vector<std::string> out;
  for (auto& u : uris)
    out.push_back(u.full);
  return out;
}

} // namespace

TEST(Device, RoundTripsThroughStoredRecord) {
  auto record = record_with({"tcp://10.0.0.1:22000", "relay://relay.example:443"});
  auto device = model::device_t::create_from_db(device_key('a'), record).value();
  EXPECT_EQ(device->get_key(), device_key('a'));
  // A 32-byte digest takes 52 base32 characters; 4 check characters and 7 dashes bring the text to
  // 63.
  EXPECT_EQ(device->device_id().get_value().size(), 63u);
  EXPECT_EQ(device->get_state(), model::device_state_t::offline);
  std::vector<std::string> expected{"tcp://10.0.0.1:22000", "relay://relay.example:443"};
  EXPECT_EQ(texts(device->get_uris()), expected);
  EXPECT_EQ(texts(device->get_static_uris()), expected);

  db::Device back;
  ASSERT_TRUE(back.ParseFromString(device->serialize()));
  // Comparing the serialized bytes covers all the fields at once, including those without an
  // expectation of their own in this test.
  EXPECT_EQ(back.SerializeAsString(), record.SerializeAsString());

  // The second pass starts from the device's own output, which shows that storing and loading
  // repeatedly does not make the record drift.
  auto again = model::device_t::create_from_db(device_key('a'), back).value();
  EXPECT_EQ(again->serialize(), device->serialize());
  EXPECT_EQ(again->get_compression(), proto::ALWAYS);
  EXPECT_TRUE(again->is_introducer() && again->get_auto_accept() && again->is_paused() &&
              again->get_skip_introduction_removals());
}

TEST(Device, StoredAddressesAreNotDuplicated) {
  auto device = model::device_t::create_from_db(device_key('a'), record_with({"tcp://10.0.0.1:22000"})).value();
  // Updating with the address already held must leave one entry. If each update appended, the
  // three records would leave 1 + 1 + 2 = 4 addresses instead of the expected two.
  device->update(record_with({"tcp://10.0.0.1:22000"}));
  device->update(record_with({"tcp://10.0.0.1:22000", "tcp://10.0.0.2:22000"}));
  std::vector<std::string> expected{"tcp://10.0.0.1:22000", "tcp://10.0.0.2:22000"};
  EXPECT_EQ(texts(device->get_static_uris()), expected);
  EXPECT_EQ(texts(device->get_uris()), expected);
  db::Device back;
  ASSERT_TRUE(back.ParseFromString(device->serialize()));
  EXPECT_EQ(back.addresses_size(), 2);
}

TEST(Device, AssignedUrisAreNotStored) {
  auto device = model::device_t::create_from_db(device_key('a'), record_with({"tcp://10.0.0.1:22000"})).value();
  // Assigned addresses replace what get_uris returns and are not merged with the stored address,
  // which therefore disappears from that list.
  device->assign_uris({*utils::parse("tcp://192.168.0.9:22000")});
  EXPECT_EQ(texts(device->get_uris()), std::vector<std::string>{"tcp://192.168.0.9:22000"});
  db::Device back;
  ASSERT_TRUE(back.ParseFromString(device->serialize()));
  // The size is asserted first because addresses(0) may only be read when the list has an entry.
  // The stored address survives although get_uris no longer shows it.
  ASSERT_EQ(back.addresses_size(), 1);
  EXPECT_EQ(back.addresses(0), "tcp://10.0.0.1:22000");
}

TEST(Device, FreshDeviceDefaults) {
  auto device = test::make_device('p');
  EXPECT_EQ(device->get_compression(), proto::METADATA);
  // The certificate name is an optional that is present but empty. The assertion must come before
  // the dereference on the next line.
  ASSERT_TRUE(device->get_cert_name());
  EXPECT_EQ(*device->get_cert_name(), "");
  EXPECT_EQ(device->get_state(), model::device_state_t::offline);
  EXPECT_EQ(device->get_key(), device->device_id().get_key());
  device->update_state(model::device_state_t::online);
  EXPECT_EQ(device->get_state(), model::device_state_t::online);
}

TEST(Device, LocalDeviceUsesFixedKey) {
  auto id = test::make_device_id('L');
  model::local_device_t local(id, "me", "");
  // The local device is filed under a key that does not depend on its certificate, while
  // get_sha256 still returns the digest of its real id. Code that needs the identity of this
  // device must therefore not take it from the key.
  EXPECT_EQ(local.get_key(), model::local_device_key.get_key());
  EXPECT_EQ(local.get_sha256(), id.get_sha256());
  // Unlike a fresh peer, which starts offline, the local device is online without any update_state
  // call.
  EXPECT_EQ(local.get_state(), model::device_state_t::online);
}

TEST(Device, StoredKeysAreChecked) {
  struct case_t {
    std::string_view name;
    std::string key;
    model::error_code_t error;
  };
  // Each row breaks one rule. The empty key reports a prefix error and not a length error, so the
  // prefix is examined first. The digest rows have 31 and 33 bytes after a correct prefix, one on
  // either side of the required 32.
  const case_t cases[] = {
      {"folder prefix", "\x11" + std::string(32, 'a'), model::error_code_t::invalid_device_key_prefix},
      {"empty", "", model::error_code_t::invalid_device_key_prefix},
      {"short digest", "\x10" + std::string(31, 'a'), model::error_code_t::invalid_device_sha256_digest},
      {"long digest", "\x10" + std::string(33, 'a'), model::error_code_t::invalid_device_sha256_digest},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is left at its defaults, so each row differs from the others only in its key.
    auto r = model::device_t::create_from_db(c.key, db::Device{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), model::make_error_code(c.error));
  }
}

TEST(Device, MapFindsByKeyAndExactDigest) {
  model::devices_map_t devices;
  auto peer = test::make_device('p');
  model::device_ptr_t local(new model::local_device_t(test::make_device_id('L'), "me", ""));
  devices.put(peer);
  devices.put(local);
  EXPECT_EQ(devices.by_sha256(peer->get_sha256()), peer);
  // The local device is found by the digest of its certificate as well as by its fixed key,
  // although that key does not contain this digest.
  EXPECT_EQ(devices.by_sha256(local->get_sha256()), local);
  EXPECT_EQ(devices.by_key(model::local_device_key.get_key()), local);
  // A lookup needs the full 32 bytes: neither the first 31 bytes of a known digest nor the digest
  // with one more byte may match.
  EXPECT_FALSE(devices.by_sha256(peer->get_sha256().substr(0, 31)));
  EXPECT_FALSE(devices.by_sha256(std::string(peer->get_sha256()) + "p"));
  // put replaces the entry of the same device
  auto replacement = test::make_device('p', "renamed");
  devices.put(replacement);
  // The replacement has the digest of the first peer, so the count stays at two: one peer and the
  // local device.
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices.by_sha256(peer->get_sha256())->get_name(), "renamed");
}

TEST(IgnoredDevice, RoundTripsAndChecksRecords) {
  auto id = test::make_device_id('i');
  auto ignored = model::ignored_device_t::create(id).value();
  EXPECT_EQ(ignored->get_key(), "\x14" + std::string(32, 'i'));
  EXPECT_EQ(ignored->get_sha256(), id.get_sha256());
  // The stored value is a single byte, the same as the key prefix. The digest is held only in the
  // key, so create_from_db needs both parts.
  EXPECT_EQ(ignored->serialize(), "\x14");
  auto back = model::ignored_device_t::create_from_db(ignored->get_key(), ignored->serialize()).value();
  EXPECT_EQ(back->get_key(), ignored->get_key());

  struct case_t {
    std::string_view name;
    std::string key, value;
    model::error_code_t error;
  };
  // The key rows carry a valid value and the value rows a valid key, so each error can come from
  // one side only. The value must be exactly one byte 0x14: nothing, another byte and the right
  // byte twice are all refused.
  const case_t cases[] = {
      {"short key", "\x14" + std::string(31, 'i'), "\x14", model::error_code_t::invalid_ignored_device_key_length},
      {"long key", "\x14" + std::string(33, 'i'), "\x14", model::error_code_t::invalid_ignored_device_key_length},
      {"device prefix", "\x10" + std::string(32, 'i'), "\x14", model::error_code_t::invalid_ignored_device_prefix},
      {"empty value", "\x14" + std::string(32, 'i'), "", model::error_code_t::ignored_device_deserialization_failure},
      {"other byte", "\x14" + std::string(32, 'i'), "\x15", model::error_code_t::ignored_device_deserialization_failure},
      {"two bytes", "\x14" + std::string(32, 'i'), "\x14\x14",
       model::error_code_t::ignored_device_deserialization_failure},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = model::ignored_device_t::create_from_db(c.key, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), model::make_error_code(c.error));
  }

  model::ignored_devices_map_t map;
  map.put(ignored);
  EXPECT_EQ(map.by_sha256(id.get_sha256()), ignored);
}
