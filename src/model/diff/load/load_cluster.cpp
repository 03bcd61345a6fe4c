#include "load_cluster.h"

#include "model/cluster.h"
#include "model/diff/cluster_visitor.h"
#include "model/error.h"
#include "model/stored_record.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

namespace tallowmere::model::diff::load {

namespace {

// How many records ahead of their use the lines of their map look-ups are asked for: enough
// to cover a memory access, few enough that the lines are still cached when used.
constexpr std::size_t prefetch_distance = 16;

template <typename Record> bool parse(Record& record, std::string_view bytes) {
  return record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

/// The key of another kind made of a prefix and a slice of a stored key.
template <std::size_t N> std::string_view make_key(std::array<char, N>& buffer, key_prefix_t prefix,
                                                   std::string_view bytes) noexcept {
  buffer[0] = prefix_char(prefix);
  for (std::size_t i = 0; i + 1 < N; ++i)
    buffer[i + 1] = bytes[i];
  return {buffer.data(), N};
}

} // namespace

records_diff_t::records_diff_t(db::records_t records_) noexcept : records{std::move(records_)} {}

outcome::result<void> devices_t::apply_impl(cluster_t& cluster) const {
  auto& devices = cluster.get_devices();
  auto& local = cluster.get_device();
  for (auto& record : records) {
    // The local device's record never replaces the object the cluster was made with.
    if (record.key == local->get_key()) {
      devices.put(local);
      continue;
    }
    db::Device db;
    if (!parse(db, record.value))
      return error_code_t::device_deserialization_failure;
    BOOST_OUTCOME_TRY(auto device, device_t::create_from_db(record.key, db));
    devices.put(device);
  }
  return outcome::success();
}

outcome::result<void> blocks_t::apply_impl(cluster_t& cluster) const {
  auto& blocks = cluster.get_blocks();
  bool fresh = blocks.empty();
  std::string_view highest;
  blocks.reserve(blocks.size() + records.size());
  // Each put lands at a random place of a map of millions: its line is asked for in advance,
  // and the key hashed then serves the put.
  std::array<detail::hashed_key_t, prefetch_distance> hashes;
  auto hash_ahead = [&](std::size_t j) {
    auto& key = records[j].key;
    if (key.size() != block_key_size)
      return; // refused when its turn comes
    hashes[j % prefetch_distance] = block_infos_map_t::hashed<0>(key.substr(1));
    blocks.prefetch<0>(hashes[j % prefetch_distance]);
  };
  for (std::size_t j = 0; j < prefetch_distance && j < records.size(); ++j)
    hash_ahead(j);
  db::BlockInfo db; // each read clears it first
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& record = records[i];
    if (!read_stored_block(record.value, db) && !parse(db, record.value))
      return error_code_t::block_deserialization_failure;
    BOOST_OUTCOME_TRY(auto block, block_info_t::create(record.key, db));
    // Into a map that held none before, a key above every earlier one is new: it is put
    // without the look-up, whose near matches would each read another block.
    if (fresh && (i == 0 || record.key > highest)) {
      highest = record.key;
      blocks.put_new(block, hashes[i % prefetch_distance]);
    } else
      blocks.put(block, hashes[i % prefetch_distance]);
    if (i + prefetch_distance < records.size())
      hash_ahead(i + prefetch_distance);
  }
  return outcome::success();
}

outcome::result<void> ignored_devices_t::apply_impl(cluster_t& cluster) const {
  for (auto& record : records) {
    BOOST_OUTCOME_TRY(auto device, ignored_device_t::create_from_db(record.key, record.value));
    cluster.get_ignored_devices().put(device);
  }
  return outcome::success();
}

outcome::result<void> ignored_folders_t::apply_impl(cluster_t& cluster) const {
  for (auto& record : records) {
    BOOST_OUTCOME_TRY(auto folder, ignored_folder_t::create_from_db(record.key, record.value));
    cluster.get_ignored_folders().put(folder);
  }
  return outcome::success();
}

outcome::result<void> folders_t::apply_impl(cluster_t& cluster) const {
  for (auto& record : records) {
    db::Folder db;
    if (!parse(db, record.value))
      return error_code_t::folder_deserialization_failure;
    BOOST_OUTCOME_TRY(auto folder, folder_t::create_from_db(record.key, db));
    cluster.get_folders().put(folder);
    folder->assign_cluster(&cluster);
  }
  return outcome::success();
}

outcome::result<void> folder_infos_t::apply_impl(cluster_t& cluster) const {
  constexpr std::size_t device_end = 1 + digest_size;
  constexpr std::size_t folder_end = device_end + uuid_size;
  std::array<char, device_key_size> device_key;
  std::array<char, folder_key_size> folder_key;
  for (auto& record : records) {
    auto& key = record.key;
    // A damaged key too short to name its device or folder is refused before it is read.
    if (key.size() < device_end)
      return error_code_t::invalid_folder_info_key_length;
    auto device = cluster.get_devices().by_key(make_key(device_key, key_prefix_t::device, key.substr(1)));
    if (!device)
      return error_code_t::no_such_device;
    if (key.size() < folder_end)
      return error_code_t::invalid_folder_info_key_length;
    auto folder = cluster.get_folders().by_key(make_key(folder_key, key_prefix_t::folder, key.substr(device_end)));
    if (!folder)
      return error_code_t::no_such_folder;
    db::FolderInfo db;
    if (!parse(db, record.value))
      return error_code_t::folder_info_deserialization_failure;
    BOOST_OUTCOME_TRY(auto info, folder_info_t::create_from_db(key, db, device.get(), folder.get()));
    folder->get_folder_infos().put(info);
  }
  return outcome::success();
}

outcome::result<void> file_infos_t::apply_impl(cluster_t& cluster) const {
  if (records.empty())
    return outcome::success();
  // By uuid alone: folder infos of one device in several folders must all be found.
  std::unordered_map<std::string_view, folder_info_t*> infos;
  for (auto& folder : cluster.get_folders())
    for (auto& info : folder->get_folder_infos())
      infos.emplace(info->get_uuid(), info.get());

  // Each folder info's map is sized once for all its files instead of growing record by record.
  // A store's records come in key order, so those of one folder info are one run, found by
  // bisection without reading every key. Records out of order only spoil the estimate, never
  // past the number of records.
  std::unordered_map<folder_info_t*, std::size_t> counts;
  auto owner_of = [](const db::record_t& record) { return record.key.substr(0, 1 + uuid_size); };
  for (auto run = records.begin(); run != records.end();) {
    auto owner = owner_of(*run);
    auto end = std::upper_bound(run, records.end(), owner,
                                [&](std::string_view key, const db::record_t& record) { return key < owner_of(record); });
    end = std::max(end, run + 1);
    if (owner.size() == 1 + uuid_size)
      if (auto it = infos.find(owner.substr(1)); it != infos.end())
        counts[it->second] += static_cast<std::size_t>(end - run);
    run = end;
  }
  for (auto& [info, count] : counts)
    info->get_file_infos().reserve(info->get_file_infos().size() + count);

  auto& blocks = cluster.get_blocks();
  // Every block of every file is looked up by hash in a map of millions, and every file goes
  // into its folder info's maps at a random place: each step would wait for memory. So records
  // are parsed some way ahead of their use, and the lines their look-ups will read are asked
  // for meanwhile: the map slots first, then (closer) the blocks those slots point to.
  // A small ring of records read in place, reused; the rare record not in our writers' form is
  // parsed by protobuf into its slot's message. A record is still judged in order (key, folder
  // info, parse, then its blocks), so errors and what a refused record leaves behind do not
  // change.
  constexpr std::size_t ring = 2 * prefetch_distance;
  std::array<stored_file_t, ring> parsed;
  std::array<db::FileInfo, ring> messages;
  std::array<bool, ring> good{};
  std::array<folder_info_t*, ring> owners{};
  // Each block reference is hashed once, for its prefetches and its look-up.
  std::array<std::vector<detail::hashed_key_t>, ring> hashes;
  // Consecutive records mostly share their folder info: the last one found is tried first.
  std::string_view last_uuid;
  folder_info_t* last_info = nullptr;
  auto folder_info_of = [&](const db::record_t& record) -> folder_info_t* {
    if (record.key.size() < 1 + uuid_size)
      return nullptr;
    auto uuid = record.key.substr(1, uuid_size);
    if (last_info && uuid == last_uuid)
      return last_info;
    auto it = infos.find(uuid);
    if (it == infos.end())
      return nullptr;
    last_uuid = it->first;
    return last_info = it->second;
  };
  auto read_file = [&](std::size_t j) {
    auto& value = records[j].value;
    if (parsed[j % ring].read(value))
      return true;
    auto& message = messages[j % ring];
    if (!parse(message, value))
      return false;
    parsed[j % ring].assign(message);
    return true;
  };
  auto read_ahead = [&](std::size_t j) {
    auto& db = parsed[j % ring];
    owners[j % ring] = folder_info_of(records[j]);
    good[j % ring] = read_file(j);
    if (!good[j % ring])
      return;
    auto& keys = hashes[j % ring];
    keys.clear();
    for (auto& hash : db.blocks()) {
      keys.push_back(block_infos_map_t::hashed<0>(hash));
      blocks.prefetch<0>(keys.back());
    }
    if (auto* info = owners[j % ring]) {
      auto& files = info->get_file_infos();
      if (records[j].key.size() == file_info_key_size)
        files.prefetch<0>(records[j].key.substr(1 + uuid_size));
      files.prefetch<1>(db.name());
    }
  };
  auto near_ahead = [&](std::size_t j) {
    if (good[j % ring])
      for (auto& key : hashes[j % ring])
        blocks.prefetch_entity<0>(key);
  };
  constexpr std::size_t near = prefetch_distance / 2;
  for (std::size_t j = 0; j < prefetch_distance && j < records.size(); ++j)
    read_ahead(j);
  for (std::size_t j = 0; j < near && j < records.size(); ++j)
    near_ahead(j);

  std::vector<block_info_ptr_t> found;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i + prefetch_distance < records.size())
      read_ahead(i + prefetch_distance);
    if (i + near < records.size())
      near_ahead(i + near);
    auto& record = records[i];
    auto& db = parsed[i % ring];
    if (record.key.size() < 1 + uuid_size)
      return error_code_t::invalid_file_info_key_length;
    auto* info = owners[i % ring];
    if (!info)
      return error_code_t::no_such_folder; // the model has no code for a missing folder info
    if (!good[i % ring])
      return error_code_t::file_info_deserialization_failure;
    BOOST_OUTCOME_TRY(auto file, file_info_t::create_from_stored(record.key, db, info));
    // Checked before the file enters the model, so a refused record leaves nothing behind.
    auto count = static_cast<std::size_t>(db.blocks_size());
    if (count > file->get_blocks_count())
      return error_code_t::invalid_block_size;
    found.clear();
    found.reserve(count);
    for (auto& key : hashes[i % ring]) {
      auto block = blocks.by_hash(key);
      if (!block)
        return error_code_t::file_info_deserialization_failure; // names a block that is not stored
      found.push_back(std::move(block));
    }
    info->add(file, false);
    for (std::size_t b = 0; b < found.size(); ++b)
      file->assign_block(found[b], b);
    if (!db.source_device().empty())
      file->lock();
  }
  return outcome::success();
}

outcome::result<void> unknown_folders_t::apply_impl(cluster_t& cluster) const {
  for (auto& record : records) {
    db::UnknownFolder db;
    if (!parse(db, record.value))
      return error_code_t::unknown_folder_deserialization_failure;
    BOOST_OUTCOME_TRY(auto folder, unknown_folder_t::create_from_db(record.key, db));
    cluster.get_unknown_folders().push_front(std::move(folder));
  }
  return outcome::success();
}

close_transaction_t::close_transaction_t(db::transaction_t txn_) noexcept : txn{std::move(txn_)} {}

close_transaction_t::~close_transaction_t() {
  if (!txn)
    return;
  if (auto r = txn.commit(); !r)
    spdlog::default_logger()->critical("error closing transaction:: {}", r.error().message());
}

outcome::result<void> close_transaction_t::apply_impl(cluster_t&) const { return outcome::success(); }

outcome::result<void> load_cluster_t::visit(visitor_t& visitor, void* custom) const { return visitor(*this, custom); }

outcome::result<cluster_diff_ptr_t> make_load_cluster(db::transaction_t txn) {
  families_t families;
  for (std::size_t i = 0; i < families.size(); ++i) {
    BOOST_OUTCOME_TRY(auto records, db::load_prefix(load_order[i], txn));
    families[i] = std::move(records);
  }
  return make_load_cluster(std::move(families), std::move(txn));
}

cluster_diff_ptr_t make_load_cluster(families_t families, db::transaction_t txn) {
  aggregate_t::diffs_t diffs;
  diffs.reserve(families.size() + 1);
  diffs.emplace_back(new devices_t(std::move(families[0])));
  diffs.emplace_back(new blocks_t(std::move(families[1])));
  diffs.emplace_back(new ignored_devices_t(std::move(families[2])));
  diffs.emplace_back(new ignored_folders_t(std::move(families[3])));
  diffs.emplace_back(new folders_t(std::move(families[4])));
  diffs.emplace_back(new folder_infos_t(std::move(families[5])));
  diffs.emplace_back(new file_infos_t(std::move(families[6])));
  diffs.emplace_back(new unknown_folders_t(std::move(families[7])));
  diffs.emplace_back(new close_transaction_t(std::move(txn)));
  return cluster_diff_ptr_t(new load_cluster_t(std::move(diffs)));
}

} // namespace tallowmere::model::diff::load
