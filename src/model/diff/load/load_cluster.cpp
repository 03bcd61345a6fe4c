#include "load_cluster.h"

#include "model/cluster.h"
#include "model/diff/cluster_visitor.h"
#include "model/error.h"
#include "model/stored_record.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallowmere::model::diff::load {

namespace {

// How many records ahead of their use the lines of their map look-ups are asked for: enough
// to cover a memory access, few enough that the lines are still cached when used.
constexpr std::size_t prefetch_distance = 16;

// Records per chunk of the two long families: large enough that handing a chunk over costs
// nothing next to it, small enough that the chunks in flight stay a few MiB.
constexpr std::size_t block_chunk = 4096;
constexpr std::size_t file_chunk = 1024;

/// Chunks decoded ahead of the one being applied: room for each thread to have a few ready.
std::size_t window_of(const spread_t& spread) noexcept { return 4 * (spread.workers + 1); }

void prefetch_object(const void* object, std::size_t size) noexcept {
  auto* bytes = static_cast<const char*>(object);
  __builtin_prefetch(bytes, 1);
  __builtin_prefetch(bytes + size - 1, 1); // it may straddle two lines
}

/// Calls `use(j)` for every j < n in order, `ask(j)` having been called `ahead` items earlier.
template <typename Ask, typename Use>
void with_look_ahead(std::size_t n, std::size_t ahead, Ask&& ask, Use&& use) {
  for (std::size_t j = 0; j < ahead && j < n; ++j)
    ask(j);
  for (std::size_t j = 0; j < n; ++j) {
    if (j + ahead < n)
      ask(j + ahead);
    use(j);
  }
}

/// Runs a long family in chunks: `decode(first, end, slot)` makes the records [first, end)
/// into the slot's items on any thread, up to the first refused one (then the slot's
/// `failure`); `apply(slot)` applies the items on this thread, in record order. The first
/// refused record ends the load with its failure.
template <typename Slot, typename Decode, typename Apply>
outcome::result<void> run_family(std::size_t count, const spread_t& spread, std::size_t chunk, Decode&& decode,
                                 Apply&& apply) {
  chunk = spread.chunk ? spread.chunk : chunk;
  std::vector<Slot> slots(window_of(spread));
  boost::system::error_code failure;
  run_chunks(
      (count + chunk - 1) / chunk, spread.workers, slots.size(),
      [&](std::size_t c, std::size_t s) {
        auto& slot = slots[s];
        slot.items.clear();
        slot.failure = {};
        decode(c * chunk, std::min(count, c * chunk + chunk), slot);
      },
      [&](std::size_t, std::size_t s) {
        auto& slot = slots[s];
        apply(slot);
        slot.items.clear();
        failure = slot.failure;
        return !failure;
      });
  if (failure)
    return failure;
  return outcome::success();
}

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

records_diff_t::records_diff_t(db::records_t records_, spread_t spread_) noexcept
    : records{std::move(records_)}, spread{spread_} {}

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

namespace {

/// A chunk of block records made into blocks, up to the first refused record.
struct block_slot_t {
  struct item_t {
    block_info_ptr_t block;
    std::size_t hash; ///< of the block's hash, the map's key
    bool rising;      ///< its key is above the record's before it
  };
  std::vector<item_t> items;
  boost::system::error_code failure; ///< why the record after the items was refused
  db::BlockInfo message;             ///< each read clears it first
  internal::pool_batch_t<block_info_t> memory;
};

} // namespace

outcome::result<void> blocks_t::apply_impl(cluster_t& cluster) const {
  auto& blocks = cluster.get_blocks();
  bool fresh = blocks.empty();
  // Into a map that held none before, a key above every earlier one is new: it is put without
  // the look-up, whose near matches would each read another block. Stored keys always rise.
  bool rising = true;
  blocks.reserve(blocks.size() + records.size());
  // Any thread: reads the records, makes blocks nobody else sees yet.
  auto decode = [&](std::size_t first, std::size_t end, block_slot_t& slot) {
    for (auto i = first; i < end; ++i) {
      auto& record = records[i];
      if (!read_stored_block(record.value, slot.message) && !parse(slot.message, record.value)) {
        slot.failure = make_error_code(error_code_t::block_deserialization_failure);
        return;
      }
      auto block = block_info_t::create(record.key, slot.message, &slot.memory);
      if (!block) {
        slot.failure = block.error();
        return;
      }
      auto hash = block_infos_map_t::hashed<0>(block.value()->get_hash()).hash;
      slot.items.push_back({std::move(block.value()), hash, i == 0 || record.key > records[i - 1].key});
    }
  };
  // This thread, in record order: each put lands at a random place of a map of millions, so
  // its line (and the new block's, whose count it raises) is asked for in advance.
  auto apply = [&](block_slot_t& slot) {
    auto& items = slot.items;
    auto ask = [&](std::size_t j) {
      blocks.prefetch<0>(detail::hashed_key_t{{}, items[j].hash});
      prefetch_object(items[j].block.get(), sizeof(block_info_t));
    };
    with_look_ahead(items.size(), prefetch_distance, ask, [&](std::size_t j) {
      auto& item = items[j];
      detail::hashed_key_t key{item.block->get_hash(), item.hash};
      rising = rising && item.rising;
      if (fresh && rising)
        blocks.put_new(item.block, key);
      else
        blocks.put(item.block, key);
      item.block.reset();
    });
  };
  return run_family<block_slot_t>(records.size(), spread, block_chunk, decode, apply);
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

namespace {

/// A chunk of file records made into files with their blocks found, up to the first refused
/// record.
struct file_slot_t {
  struct item_t {
    file_info_ptr_t file;
    folder_info_t* info;
    file_infos_map_t::hashes_t hashes; ///< of the file's keys in its folder info's map
    std::uint32_t first;               ///< its blocks in `blocks`
    std::uint32_t count;
  };
  std::vector<item_t> items;
  std::vector<detail::hashed_key_t> keys; ///< the items' block hashes, in order
  std::vector<block_info_t*> blocks;      ///< the blocks they name
  boost::system::error_code failure;      ///< why the record after the items was refused
  stored_file_t parsed;
  /// The rare records not in our writers' form, parsed by protobuf: their block hashes are
  /// looked up after the chunk's last record is read, so each keeps its own message.
  std::deque<db::FileInfo> messages;
  internal::pool_batch_t<file_info_t> memory;
};

} // namespace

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
  // Any thread: parses records, makes files nobody else sees yet and finds their blocks in the
  // block map, which nothing changes meanwhile (no counted references: they would write to the
  // blocks). Each record is judged in its order (key, folder info, parse, then its blocks), so
  // the first refused record of the chunk ends it.
  auto decode = [&](std::size_t first, std::size_t end, file_slot_t& slot) {
    slot.keys.clear();
    slot.blocks.clear();
    slot.messages.clear();
    auto refuse = [&](error_code_t code) { slot.failure = make_error_code(code); };
    // Consecutive records mostly share their folder info: the last one found is tried first.
    std::string_view last_uuid;
    folder_info_t* last_info = nullptr;
    for (auto i = first; i < end; ++i) {
      auto& record = records[i];
      if (record.key.size() < 1 + uuid_size) {
        refuse(error_code_t::invalid_file_info_key_length);
        break;
      }
      auto uuid = record.key.substr(1, uuid_size);
      if (!last_info || uuid != last_uuid) {
        auto it = infos.find(uuid);
        if (it == infos.end()) {
          refuse(error_code_t::no_such_folder); // the model has no code for a missing folder info
          break;
        }
        last_uuid = it->first;
        last_info = it->second;
      }
      auto& parsed = slot.parsed;
      if (!parsed.read(record.value)) {
        auto& message = slot.messages.emplace_back();
        if (!parse(message, record.value)) {
          refuse(error_code_t::file_info_deserialization_failure);
          break;
        }
        parsed.assign(message);
      }
      auto file = file_info_t::create_from_stored(record.key, parsed, last_info, &slot.memory);
      if (!file) {
        slot.failure = file.error();
        break;
      }
      auto count = static_cast<std::size_t>(parsed.blocks_size());
      if (count > file.value()->get_blocks_count()) {
        refuse(error_code_t::invalid_block_size);
        break;
      }
      if (!parsed.source_device().empty())
        file.value()->lock();
      auto first = static_cast<std::uint32_t>(slot.keys.size());
      for (auto& hash : parsed.blocks())
        slot.keys.push_back(block_infos_map_t::hashed<0>(hash));
      file_infos_map_t::hashes_t hashes{file_infos_map_t::hashed<0>(file.value()->get_uuid()).hash,
                                        file_infos_map_t::hashed<1>(file.value()->get_name()).hash};
      slot.items.push_back({std::move(file.value()), last_info, hashes, first, static_cast<std::uint32_t>(count)});
    }
    // Every block is looked up in a map of millions: the map's line first, then (closer) the
    // block its slot points to.
    auto& keys = slot.keys;
    constexpr std::size_t near = prefetch_distance / 2;
    for (std::size_t k = 0; k < prefetch_distance && k < keys.size(); ++k)
      blocks.prefetch<0>(keys[k]);
    for (std::size_t k = 0; k < near && k < keys.size(); ++k)
      blocks.prefetch_entity<0>(keys[k]);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k + prefetch_distance < keys.size())
        blocks.prefetch<0>(keys[k + prefetch_distance]);
      if (k + near < keys.size())
        blocks.prefetch_entity<0>(keys[k + near]);
      auto* block = blocks.find<0>(keys[k]);
      if (!block) {
        // Names a block that is not stored: its record is the refused one.
        auto owner = std::upper_bound(slot.items.begin(), slot.items.end(), k,
                                      [](std::size_t at, const file_slot_t::item_t& item) { return at < item.first; });
        slot.items.erase(owner - 1, slot.items.end());
        refuse(error_code_t::file_info_deserialization_failure);
        break;
      }
      slot.blocks.push_back(block);
    }
  };

  // This thread, in record order: each file goes into its folder info's maps at random places
  // and links random blocks of millions, so those lines are asked for some files ahead.
  auto apply = [&](file_slot_t& slot) {
    auto& items = slot.items;
    std::size_t asked = 0; // blocks asked for so far
    auto ask = [&](std::size_t j) {
      auto& item = items[j];
      auto& files = item.info->get_file_infos();
      files.prefetch<0>(detail::hashed_key_t{{}, item.hashes[0]});
      files.prefetch<1>(detail::hashed_key_t{{}, item.hashes[1]});
      prefetch_object(item.file.get(), sizeof(file_info_t));
      for (auto end = std::size_t{item.first} + item.count; asked < end; ++asked)
        prefetch_object(slot.blocks[asked], sizeof(block_info_t));
    };
    with_look_ahead(items.size(), prefetch_distance / 2, ask, [&](std::size_t j) {
      auto& item = items[j];
      item.info->add(item.file, false, item.hashes);
      for (std::size_t b = 0; b < item.count; ++b)
        item.file->assign_block(block_info_ptr_t(slot.blocks[item.first + b]), b);
      item.file.reset();
    });
  };
  return run_family<file_slot_t>(records.size(), spread, file_chunk, decode, apply);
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

outcome::result<cluster_diff_ptr_t> make_load_cluster(db::transaction_t txn, spread_t spread) {
  families_t families;
  for (std::size_t i = 0; i < families.size(); ++i) {
    BOOST_OUTCOME_TRY(auto records, db::load_prefix(load_order[i], txn));
    families[i] = std::move(records);
  }
  return make_load_cluster(std::move(families), std::move(txn), spread);
}

cluster_diff_ptr_t make_load_cluster(families_t families, db::transaction_t txn, spread_t spread) {
  aggregate_t::diffs_t diffs;
  diffs.reserve(families.size() + 1);
  diffs.emplace_back(new devices_t(std::move(families[0])));
  diffs.emplace_back(new blocks_t(std::move(families[1]), spread));
  diffs.emplace_back(new ignored_devices_t(std::move(families[2])));
  diffs.emplace_back(new ignored_folders_t(std::move(families[3])));
  diffs.emplace_back(new folders_t(std::move(families[4])));
  diffs.emplace_back(new folder_infos_t(std::move(families[5])));
  diffs.emplace_back(new file_infos_t(std::move(families[6]), spread));
  diffs.emplace_back(new unknown_folders_t(std::move(families[7])));
  diffs.emplace_back(new close_transaction_t(std::move(txn)));
  return cluster_diff_ptr_t(new load_cluster_t(std::move(diffs)));
}

} // namespace tallowmere::model::diff::load
