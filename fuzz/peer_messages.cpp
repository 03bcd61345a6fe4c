// Feeds hostile peer messages to the model. The first byte picks the message: 0 Index,
// 1 IndexUpdate, 2 ClusterConfig; the rest is its protobuf encoding. The cluster already holds
// a first index of the peer, so replacing versions is reached too. A message is refused when
// its diff is made, or it applies without tainting the cluster; afterwards every file name
// stays inside its folder and every block in the cluster's map has a user.
#include "model/cluster.h"
#include "model/device.h"
#include "model/device_id.h"
#include "model/diff/modify/create_folder.h"
#include "model/folder.h"
#include "model/folder_info.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using namespace tallowmere;
namespace diff = model::diff;

namespace {

void must(bool ok) {
  if (!ok)
    __builtin_trap();
}

void apply(const model::cluster_t::diff_result_t& made, model::cluster_t& cluster) {
  if (!made)
    return; // refused before any diff exists
  must(static_cast<bool>(made.value()->apply(cluster)));
  must(!cluster.is_tainted());
}

proto::FileInfo file(const char* name, std::int64_t sequence, int first_hash, int blocks) {
  proto::FileInfo f;
  f.set_name(name);
  f.set_sequence(sequence);
  f.set_block_size(128 << 10);
  f.set_size(std::int64_t{blocks} * (128 << 10));
  auto* c = f.mutable_version()->add_counters();
  c->set_id(1);
  c->set_value(static_cast<std::uint64_t>(sequence));
  for (int i = 0; i < blocks; ++i) {
    auto* b = f.add_blocks();
    std::string hash(32, '\0');
    hash[0] = static_cast<char>(first_hash + i);
    b->set_hash(hash);
    b->set_size(128 << 10);
    b->set_offset(std::int64_t{i} * (128 << 10));
  }
  return f;
}

void check_model(const model::cluster_t& cluster) {
  for (auto& folder : cluster.get_folders())
    for (auto& info : folder->get_folder_infos())
      for (auto& f : info->get_file_infos())
        must(model::is_safe_name(f->get_name()));
  for (auto& block : cluster.get_blocks())
    must(block->usages() != 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr); // a malformed string field is expected here, not news
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || data[0] > 2)
    return 0;
  auto peer_id = std::string(32, 'P');
  auto id = *model::device_id_t::from_sha256(std::string(32, 'L'));
  model::device_ptr_t local(new model::local_device_t(id, "local", "cert"));
  model::cluster_ptr_t cluster(new model::cluster_t(local, 1, 1));
  cluster->get_devices().put(local);
  db::Device device;
  device.set_name("peer");
  must(static_cast<bool>(diff::modify::update_peer_t(std::move(device), peer_id).apply(*cluster)));
  db::Folder folder;
  folder.set_id("f");
  folder.set_label("f");
  folder.set_path("/srv/f");
  must(static_cast<bool>(diff::modify::create_folder_t(folder).apply(*cluster)));
  must(static_cast<bool>(diff::modify::share_folder_t(peer_id, "f").apply(*cluster)));
  auto peer = cluster->get_devices().by_sha256(peer_id);

  proto::Index first;
  first.set_folder("f");
  *first.add_files() = file("a", 1, 1, 2);
  *first.add_files() = file("dir/b", 2, 2, 2); // shares a block with "a"
  *first.add_files() = file("c", 3, 9, 1);
  apply(cluster->process(first, *peer), *cluster);

  auto body = data + 1;
  auto length = static_cast<int>(size - 1);
  switch (data[0]) {
  case 0: {
    proto::Index message;
    if (message.ParseFromArray(body, length))
      apply(cluster->process(message, *peer), *cluster);
    break;
  }
  case 1: {
    proto::IndexUpdate message;
    if (message.ParseFromArray(body, length))
      apply(cluster->process(message, *peer), *cluster);
    break;
  }
  default: {
    proto::ClusterConfig message;
    if (message.ParseFromArray(body, length))
      apply(cluster->process(message, *peer), *cluster);
  }
  }
  check_model(*cluster);
  return 0;
}
