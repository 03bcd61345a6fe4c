// Loads hostile stored records into a fresh cluster as the start-up load does. The input is a
// list of records, each: a kind byte (a family of the store, modulo their count), a key length
// byte, a value length in two bytes (little end), then the key without its prefix byte and the
// value. As in the store, each key is unique (a later record replaces an earlier one) and each
// family comes in key order, its prefix byte first. A load either fails and taints the cluster,
// or gives a model whose blocks are all in the block map, and whose records, written back as the
// store keeps them, load again into the same records.
#include "seeds.h"

#include "model/cluster.h"
#include "model/device.h"
#include "model/device_id.h"
#include "model/diff/load/load_cluster.h"
#include "model/diff/modify/create_folder.h"
#include "model/folder.h"
#include "model/folder_info.h"
#include "model/ignored_folder.h"
#include "model/unknown_folder.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

using namespace tallowmere;
namespace load = model::diff::load;

namespace {

using records_map_t = std::map<std::string, std::string>;

void must(bool ok) {
  if (!ok)
    __builtin_trap();
}

model::cluster_ptr_t make_cluster() {
  auto id = *model::device_id_t::from_sha256(std::string(32, 'L'));
  model::device_ptr_t local(new model::local_device_t(id, "local", "cert"));
  return model::cluster_ptr_t(new model::cluster_t(local, 1, 1));
}

std::size_t family_of(std::uint8_t prefix) {
  for (std::size_t i = 0; i < std::size(load::load_order); ++i)
    if (static_cast<std::uint8_t>(load::load_order[i]) == prefix)
      return i;
  return std::size(load::load_order);
}

/// Loads the records as the store would give them; the map outlives the load.
bool load_records(const records_map_t& stored, model::cluster_t& cluster) {
  load::families_t families;
  for (auto& [key, value] : stored) {
    auto family = key.size() > 1 ? family_of(static_cast<std::uint8_t>(key[0])) : families.size();
    if (family < families.size())
      families[family].push_back(db::record_t{key, value});
  }
  auto diff = load::make_load_cluster(std::move(families));
  auto ok = static_cast<bool>(diff->apply(cluster));
  must(ok != cluster.is_tainted());
  return ok;
}

/// Every entity as the store keeps it.
records_map_t write_back(const model::cluster_t& cluster) {
  records_map_t out;
  for (auto& device : cluster.get_devices())
    out.emplace(device->get_key(), device->serialize());
  for (auto& block : cluster.get_blocks())
    out.emplace(block->get_key(), block->serialize());
  for (auto& device : cluster.get_ignored_devices())
    out.emplace(device->get_key(), device->serialize());
  for (auto& folder : cluster.get_ignored_folders())
    out.emplace(folder->get_key(), folder->serialize());
  for (auto& folder : cluster.get_folders()) {
    out.emplace(folder->get_key(), folder->serialize());
    for (auto& info : folder->get_folder_infos()) {
      out.emplace(info->get_key(), info->serialize());
      for (auto& file : info->get_file_infos())
        out.emplace(file->get_key(), file->serialize());
    }
  }
  for (auto& folder : cluster.get_unknown_folders())
    out.emplace(folder->get_key(), folder->serialize());
  return out;
}

void check_blocks(const model::cluster_t& cluster) {
  for (auto& folder : cluster.get_folders())
    for (auto& info : folder->get_folder_infos())
      for (auto& file : info->get_file_infos())
        for (std::size_t i = 0; i < file->get_blocks_count(); ++i) {
          auto block = file->get_block(i);
          if (!block)
            continue;
          must(cluster.get_blocks().by_hash(block->get_hash()) == block);
          bool linked = false;
          for (auto& use : block->get_file_blocks())
            linked = linked || (use.file == file.get() && use.block_index == i);
          must(linked);
        }
}

std::string encode(const records_map_t& records) {
  std::string out;
  for (auto& [key, value] : records) {
    auto family = family_of(static_cast<std::uint8_t>(key[0]));
    out += static_cast<char>(family);
    out += static_cast<char>(key.size() - 1);
    out += static_cast<char>(value.size() & 0xFF);
    out += static_cast<char>(value.size() >> 8);
    out.append(key, 1);
    out += value;
  }
  return out;
}

// -- seeds: clusters made by the model's own diffs, written back --------------------------------

proto::FileInfo peer_file(const char* name, std::int64_t sequence, int first_hash, int blocks, int tail) {
  proto::FileInfo f;
  f.set_name(name);
  f.set_sequence(sequence);
  f.set_block_size(128 << 10);
  auto* c = f.mutable_version()->add_counters();
  c->set_id(7);
  c->set_value(static_cast<std::uint64_t>(sequence));
  std::int64_t offset = 0;
  for (int i = 0; i < blocks; ++i) {
    auto* b = f.add_blocks();
    b->set_hash(std::string(31, 'h') + static_cast<char>(first_hash + i));
    auto size = i + 1 == blocks && tail ? tail : 128 << 10;
    b->set_size(size);
    b->set_offset(offset);
    offset += size;
  }
  f.set_size(offset);
  return f;
}

fuzz::seeds_t make_seeds() {
  namespace modify = model::diff::modify;
  auto check = [](const auto& made_or_diff, model::cluster_t& cluster) {
    if constexpr (requires { made_or_diff.value(); })
      must(made_or_diff && made_or_diff.value()->apply(cluster));
    else
      must(static_cast<bool>(made_or_diff.apply(cluster)));
  };
  fuzz::seeds_t seeds;
  auto cluster = make_cluster();
  cluster->get_devices().put(cluster->get_device());
  seeds.emplace_back("local_only", encode(write_back(*cluster)));

  auto peer_id = std::string(32, 'P');
  db::Device device;
  device.set_name("peer");
  device.add_addresses("tcp://192.0.2.7:22000");
  device.set_cert_name("peer-cert");
  check(modify::update_peer_t(std::move(device), peer_id), *cluster);
  for (auto id : {"f1", "f2"}) {
    db::Folder folder;
    folder.set_id(id);
    folder.set_label(std::string("label-") + id);
    folder.set_path(std::string("/srv/") + id);
    folder.set_rescan_interval(3600);
    check(modify::create_folder_t(folder), *cluster);
    check(modify::share_folder_t(peer_id, id), *cluster);
  }
  auto peer = cluster->get_devices().by_sha256(peer_id);

  proto::ClusterConfig config;
  for (auto id : {"f1", "f2", "offered"}) {
    auto* folder = config.add_folders();
    folder->set_id(id);
    folder->set_label(id);
    auto* d = folder->add_devices();
    d->set_id(peer_id);
    d->set_name("peer");
    d->set_index_id(0x1234);
    d->set_max_sequence(3);
  }
  check(cluster->process(std::move(config), *peer), *cluster);

  proto::Index index;
  index.set_folder("f1");
  *index.add_files() = peer_file("a", 1, 1, 2, 0);
  *index.add_files() = peer_file("dir/b", 2, 2, 3, 1000); // shares a block with "a"
  auto* dir = index.add_files();
  dir->set_name("dir");
  dir->set_type(proto::DIRECTORY);
  dir->set_sequence(3);
  dir->mutable_version()->add_counters()->set_id(7);
  check(cluster->process(std::move(index), *peer), *cluster);
  proto::Index other;
  other.set_folder("f2");
  *other.add_files() = peer_file("c", 1, 1, 1, 0); // the block of "a" again, with its size
  auto* gone = other.add_files();
  *gone = peer_file("gone", 2, 40, 0, 0);
  gone->set_deleted(true);
  check(cluster->process(std::move(other), *peer), *cluster);

  cluster->get_ignored_devices().put(
      model::ignored_device_t::create(*model::device_id_t::from_sha256(std::string(32, 'I'))).value());
  db::IgnoredFolder ignored;
  ignored.set_label("skip");
  cluster->get_ignored_folders().put(model::ignored_folder_t::create("ign", ignored.label()).value());
  seeds.emplace_back("shared_folders", encode(write_back(*cluster)));
  return seeds;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr); // damaged values are expected here, not news
  fuzz::write_seeds_if_asked(make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  records_map_t stored;
  while (size >= 4) {
    auto family = data[0] % std::size(load::load_order);
    std::size_t key_size = data[1];
    std::size_t value_size = data[2] | std::size_t{data[3]} << 8;
    data += 4;
    size -= 4;
    if (key_size + value_size > size)
      break;
    std::string key(1, static_cast<char>(load::load_order[family]));
    key.append(reinterpret_cast<const char*>(data), key_size);
    stored[key].assign(reinterpret_cast<const char*>(data) + key_size, value_size);
    data += key_size + value_size;
    size -= key_size + value_size;
  }

  auto first = make_cluster();
  if (!load_records(stored, *first))
    return 0;
  check_blocks(*first);
  auto written = write_back(*first);
  auto second = make_cluster();
  must(load_records(written, *second));
  must(write_back(*second) == written);
  return 0;
}
