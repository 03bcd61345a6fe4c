// Feeds hostile peer messages to the model, one after another, from two peers. Each message
// is a selector byte and its protobuf encoding:
//   bits 0-1  0 Index, 1 IndexUpdate, 2 ClusterConfig (3: none)
//   bit 2     sent by the second peer (else the first)
//   bit 3     a 16-bit big-endian length and that many bytes follow, then the next message;
//             without it the rest of the input is the message
//   bit 4     (first selector only) start from an empty cluster, so the first Index is a
//             peer's first index; otherwise both peers have indexed folder "f" and the first
//             one folder "g" too
// Folder "f" is shared with both peers, "g" with the first, "h" with neither. A message is
// refused when its diff is made, or it applies without tainting the cluster. After every
// message: every file name stays inside its folder; every block in the map has a user, is the
// one object of its hash that files hold, and has the size of each of its uses; no folder and
// peer have two unknown-folder records.
#include "model/cluster.h"
#include "model/device.h"
#include "model/device_id.h"
#include "model/diff/modify/create_folder.h"
#include "model/folder.h"
#include "model/folder_info.h"
#include "model/unknown_folder.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>

using namespace tallowmere;
namespace diff = model::diff;

namespace {

constexpr std::size_t max_messages = 16;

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

proto::FileInfo file(const char* name, std::int64_t sequence, int first_hash, int blocks, std::int32_t tail = 0) {
  constexpr std::int32_t block_size = 128 << 10;
  proto::FileInfo f;
  f.set_name(name);
  f.set_sequence(sequence);
  f.set_block_size(block_size);
  auto* c = f.mutable_version()->add_counters();
  c->set_id(1);
  c->set_value(static_cast<std::uint64_t>(sequence));
  std::int64_t offset = 0;
  for (int i = 0; i < blocks; ++i) {
    auto* b = f.add_blocks();
    std::string hash(32, '\0');
    hash[0] = static_cast<char>(first_hash + i);
    b->set_hash(hash);
    b->set_size(i + 1 == blocks && tail ? tail : block_size);
    b->set_offset(offset);
    offset += b->size();
  }
  f.set_size(offset);
  return f;
}

proto::Index index_of(const char* folder, std::initializer_list<proto::FileInfo> files) {
  proto::Index index;
  index.set_folder(folder);
  for (auto& f : files)
    *index.add_files() = f;
  return index;
}

void check_layout(const model::file_info_t& f, const model::block_infos_map_t& blocks) {
  auto n = f.get_blocks_count();
  for (std::size_t i = 0; i < n; ++i) {
    auto block = f.get_block(i);
    must(block && blocks.by_hash(block->get_hash()) == block);
    std::int64_t expected = i + 1 < n ? f.get_block_size()
                                      : f.get_raw_size() - static_cast<std::int64_t>(n - 1) * f.get_block_size();
    must(block->get_size() == expected);
  }
}

void check_model(const model::cluster_t& cluster) {
  auto& blocks = cluster.get_blocks();
  for (auto& folder : cluster.get_folders())
    for (auto& info : folder->get_folder_infos())
      for (auto& f : info->get_file_infos()) {
        must(model::is_safe_name(f->get_name()));
        check_layout(*f, blocks);
      }
  for (auto& block : blocks)
    must(block->usages() != 0);
  std::set<std::pair<std::string, std::string>> unknown;
  for (auto& u : cluster.get_unknown_folders())
    must(unknown.emplace(u->get_id(), u->device_id().get_sha256()).second);
}

void process(model::cluster_t& cluster, const model::device_t& peer, unsigned kind, const std::uint8_t* body,
             std::size_t length) {
  auto size = static_cast<int>(length);
  switch (kind) {
  case 0: {
    proto::Index message;
    if (message.ParseFromArray(body, size))
      apply(cluster.process(std::move(message), peer), cluster);
    break;
  }
  case 1: {
    proto::IndexUpdate message;
    if (message.ParseFromArray(body, size))
      apply(cluster.process(std::move(message), peer), cluster);
    break;
  }
  case 2: {
    proto::ClusterConfig message;
    if (message.ParseFromArray(body, size))
      apply(cluster.process(std::move(message), peer), cluster);
    break;
  }
  default:
    break;
  }
  check_model(cluster);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr); // a malformed string field is expected here, not news
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string ids[] = {std::string(32, 'P'), std::string(32, 'Q')};
  auto id = *model::device_id_t::from_sha256(std::string(32, 'L'));
  model::device_ptr_t local(new model::local_device_t(id, "local", "cert"));
  model::cluster_ptr_t cluster(new model::cluster_t(local, 1, 1));
  cluster->get_devices().put(local);
  for (auto& peer_id : ids) {
    db::Device device;
    device.set_name("peer");
    must(static_cast<bool>(diff::modify::update_peer_t(std::move(device), peer_id).apply(*cluster)));
  }
  for (auto name : {"f", "g", "h"}) {
    db::Folder folder;
    folder.set_id(name);
    folder.set_label(name);
    folder.set_path(std::string("/srv/") + name);
    must(static_cast<bool>(diff::modify::create_folder_t(folder).apply(*cluster)));
  }
  for (auto [peer_id, folder] : {std::pair{ids[0], "f"}, {ids[1], "f"}, {ids[0], "g"}})
    must(static_cast<bool>(diff::modify::share_folder_t(peer_id, folder).apply(*cluster)));
  const model::device_ptr_t peers[] = {cluster->get_devices().by_sha256(ids[0]),
                                       cluster->get_devices().by_sha256(ids[1])};

  if (!(data[0] & 0x10)) {
    // "dir/b" shares a block with "a"; the second peer and folder "g" share blocks with them
    apply(cluster->process(index_of("f", {file("a", 1, 1, 2), file("dir/b", 2, 2, 2), file("c", 3, 9, 1, 100)}),
                           *peers[0]),
          *cluster);
    apply(cluster->process(index_of("f", {file("a", 1, 2, 2), file("q", 2, 20, 1)}), *peers[1]), *cluster);
    apply(cluster->process(index_of("g", {file("a", 1, 9, 1, 100)}), *peers[0]), *cluster);
    check_model(*cluster);
  }

  std::size_t at = 0;
  for (std::size_t n = 0; at < size && n < max_messages; ++n) {
    auto selector = data[at++];
    auto& peer = *peers[(selector >> 2) & 1];
    std::size_t length = size - at;
    if (selector & 0x08) {
      if (size - at < 2)
        break;
      length = std::min<std::size_t>(std::size_t{data[at]} << 8 | data[at + 1], size - at - 2);
      at += 2;
    }
    process(*cluster, peer, selector & 3u, data + at, length);
    at += length;
  }
  return 0;
}
