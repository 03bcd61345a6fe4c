/*
 * Creates devices and ignored devices, either fresh or from stored key and value pairs, and
 * serializes them again. For a stored device the id comes from the key and the settings from the
 * record, which update applies. Addresses live in two lists: update adds to both, assign_uris
 * replaces only the current one, and serialize writes only the static one, so addresses given to
 * assign_uris do not reach the record.
 */
#include "device.h"

#include "error.h"
#include "keys.h"

#include <algorithm>

namespace tallowmere::model {

device_t::device_t(const device_id_t& id, std::string_view name, std::string_view cert_name)
    : id_{id}, name_{name}, cert_name_{std::string(cert_name)} {}

device_t::~device_t() = default;

outcome::result<device_ptr_t> device_t::create(const device_id_t& id, std::string_view name,
                                               std::string_view cert_name) {
  // The embedded count starts at zero; the smart pointer takes the first reference.
  return device_ptr_t(new device_t(id, name, cert_name));
}

outcome::result<device_ptr_t> device_t::create_from_db(std::string_view key, const db::Device& record) {
  if (!has_prefix(key, key_prefix_t::device))
    return error_code_t::invalid_device_key_prefix;
  // The digest is what follows the prefix byte. from_sha256 refuses lengths other than 32, so this
  // also enforces a 33-byte key.
  auto id = device_id_t::from_sha256(key.substr(1));
  if (!id)
    return error_code_t::invalid_device_sha256_digest;
  device_ptr_t device(new device_t(*id, record.name(), record.cert_name()));
  // The constructor sets only the id and names; flags, compression and addresses would keep their
  // defaults without this call.
  device->update(record);
  return device;
}

std::string_view device_t::get_key() const noexcept { return id_.get_key(); }

void device_t::update(const db::Device& record) {
  name_ = record.name();
  compression_ = record.compression();
  cert_name_ = record.cert_name();
  introducer_ = record.introducer();
  auto_accept_ = record.auto_accept();
  paused_ = record.paused();
  skip_introduction_removals_ = record.skip_introduction_removals();
  auto add_new = [](uris_t& uris, const utils::URI& uri) {
    // Compares the full text, so two spellings of one address count as different.
    auto same = [&](const utils::URI& held) { return held.full == uri.full; };
    if (std::none_of(uris.begin(), uris.end(), same))
      uris.push_back(uri);
  };
  for (auto& text : record.addresses()) {
    // Only parseable addresses are ever stored; a foreign one is skipped, the record kept.
    auto uri = utils::parse(text);
    if (!uri)
      continue;
    // Each list is checked on its own, as assign_uris may have made them differ.
    add_new(uris_, *uri);
    add_new(static_uris_, *uri);
  }
}

std::string device_t::serialize() const {
  db::Device record;
  record.set_name(name_);
  record.set_compression(compression_);
  if (cert_name_)
    record.set_cert_name(*cert_name_);
  record.set_introducer(introducer_);
  record.set_skip_introduction_removals(skip_introduction_removals_);
  record.set_auto_accept(auto_accept_);
  record.set_paused(paused_);
  for (auto& uri : static_uris_)
    record.add_addresses(uri.full);
  return record.SerializeAsString();
}

void device_t::assign_uris(uris_t uris) { uris_ = std::move(uris); }

local_device_t::local_device_t(const device_id_t& id, std::string_view name, std::string_view cert_name)
    : device_t(id, name, cert_name) {
  // The base class starts offline. update does not touch the state, so loading a record keeps this
  // device online.
  state_ = device_state_t::online;
}

// Only the key is replaced: get_sha256 still gives the real digest, so the devices map finds this
// device under the fixed key and under its own digest.
std::string_view local_device_t::get_key() const noexcept { return local_device_key.get_key(); }

device_ptr_t devices_map_t::by_sha256(std::string_view digest) const noexcept {
  if (digest.size() != digest_size)
    return {};
  return get<1>(digest);
}

outcome::result<ignored_device_ptr_t> ignored_device_t::create(const device_id_t& id) {
  // Prefix byte, then digest; get_sha256 relies on this layout when it drops the first character.
  std::string key;
  key.reserve(ignored_device_key_size);
  key += prefix_char(key_prefix_t::ignored_device);
  key += id.get_sha256();
  return ignored_device_ptr_t(new ignored_device_t(key));
}

outcome::result<ignored_device_ptr_t> ignored_device_t::create_from_db(std::string_view key,
                                                                       std::string_view value) {
  if (key.size() != ignored_device_key_size)
    return error_code_t::invalid_ignored_device_key_length;
  if (!has_prefix(key, key_prefix_t::ignored_device))
    return error_code_t::invalid_ignored_device_prefix;
  // The value carries no data, as the key already names the device. It must be exactly the single
  // prefix byte that serialize writes.
  if (value.size() != 1 || value.front() != prefix_char(key_prefix_t::ignored_device))
    return error_code_t::ignored_device_deserialization_failure;
  return ignored_device_ptr_t(new ignored_device_t(key));
}

std::string ignored_device_t::serialize() const { return std::string(1, prefix_char(key_prefix_t::ignored_device)); }

} // namespace tallowmere::model
