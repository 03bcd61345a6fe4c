/*
 * Runs the file actor on a thread of its own and drives it from the test thread. A test call
 * queues work for the network thread, where the coordinator publishes a diff to its own address;
 * it applies the diff to its cluster, and the fs supervisor, subscribed to the same address,
 * applies it to a second replica. Acknowledgements, responses and block outcomes are collected
 * behind mutexes for the test to read. All of this is asynchronous, so settle() tells a test when
 * results are ready; it relies on rounds sent through the same queues and on lines found in the
 * log.
 */
#include "fs/support/file_actor_rig.h"

#include "hasher/digest.h"
#include "model/device.h"
#include "model/device_id.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/peer/update_folder.h"
#include "model/folder.h"
#include "model/folder_info.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tallowmere::test::file_actor {

namespace modify = model::diff::modify;

namespace {

constexpr trellis::duration_t timeout = std::chrono::seconds(5);

// The real hash of the bytes the tests write at that place, so local copies verify.
std::string hash_of(char file, std::size_t index, std::int32_t size) {
  return hasher::digest_block(block_data(file, index, size)).digest;
}

// Called once for each side, so each thread works on a cluster of its own. The two replicas have
// to start equal, because the same diffs are applied to both.
model::cluster_ptr_t make_cluster() {
  auto id = *model::device_id_t::from_sha256(digest('L'));
  model::device_ptr_t local(new model::local_device_t(id, "local", "local-cert"));
  model::cluster_ptr_t cluster(new model::cluster_t(local, 11, 8));
  cluster->get_devices().put(local);
  return cluster;
}

} // namespace

boost::system::error_code sys(int value) { return {value, boost::system::system_category()}; }
std::string digest(char fill) { return std::string(32, fill); }

std::string slurp(const bfs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const bfs::path& path, const std::string& bytes) {
  bfs::create_directories(path.parent_path());
  std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // The predicate runs before the clock is looked at, so a condition that already holds succeeds
  // even with a zero deadline.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::size_t journal_t::count(const std::string& text) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& line : lines_)
    n += line.find(text) != std::string::npos;
  return n;
}

void journal_t::sink_it_(const spdlog::details::log_msg& msg) { lines_.emplace_back(msg.payload.begin(), msg.payload.end()); }

// Fills the block with the file's letter and puts the last digit of the index at each 4096th byte,
// so neighbouring blocks differ in content and hash. block_data('a', 12, 5000) has '2' at 0 and
// 4096 and 'a' elsewhere; block 2 of that size is identical, as the digit repeats after ten
// blocks.
std::string block_data(char file, std::size_t index, std::int32_t size) {
  std::string data(static_cast<std::size_t>(size), file);
  for (std::size_t i = 0; i < data.size(); i += 4096)
    data[i] = static_cast<char>('0' + index % 10);
  return data;
}

proto::FileInfo peer_file(std::string name, std::size_t blocks, std::int32_t tail, char id, std::uint64_t version,
                          std::int32_t block_size) {
  // Has to come before the name is moved away below. An id of 0 falls back to the name's first
  // letter, so files whose names start alike get equal block contents unless an id is given.
  id = id ? id : name[0];
  proto::FileInfo f;
  f.set_name(std::move(name));
  f.set_sequence(static_cast<std::int64_t>(version));
  f.set_block_size(block_size);
  f.set_modified_s(mtime + static_cast<std::int64_t>(version));
  auto* counter = f.mutable_version()->add_counters();
  counter->set_id(7);
  counter->set_value(version);
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < blocks; ++i) {
    auto* b = f.add_blocks();
    // With 3 blocks of 4096 and a tail of 100 the sizes are 4096, 4096 and 100, the offsets 0,
    // 4096 and 8192, and the file size 8292. A tail of 0 makes the last block a full one.
    b->set_size(i + 1 == blocks && tail ? tail : block_size);
    b->set_hash(hash_of(id, i, b->size()));
    b->set_offset(offset);
    offset += b->size();
  }
  f.set_size(offset);
  return f;
}

proto::FileInfo peer_entry(std::string name, proto::FileInfoType type, std::string target, bool deleted) {
  proto::FileInfo f;
  f.set_name(std::move(name));
  f.set_type(type);
  f.set_sequence(1);
  f.set_modified_s(mtime);
  f.set_symlink_target(std::move(target));
  f.set_deleted(deleted);
  auto* counter = f.mutable_version()->add_counters();
  counter->set_id(7);
  counter->set_value(1);
  return f;
}

// -- the network side -------------------------------------------------------------

void coordinator_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  // fs_supervisor_t looks up this exact name; the two strings must stay equal.
  if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity())
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name("net::coordinator", address);
  if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& s = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    s.subscribe_actor(&coordinator_t::on_model_update);
    s.subscribe_actor(&coordinator_t::on_block_update);
    s.subscribe_actor(&coordinator_t::on_call);
    s.subscribe_actor(&coordinator_t::on_settle);
    s.subscribe_actor(&coordinator_t::on_block_response);
  }
}

// Sent to the coordinator's own address, where the handlers of both sides listen, so one message
// updates both replicas. The last argument is null, which keeps diffs published here out of acks
// and refusals.
void coordinator_t::publish(model::diff::cluster_diff_ptr_t diff) {
  send<model::payload::model_update_t>(address, std::move(diff), nullptr);
}

void coordinator_t::publish(model::diff::block_diff_ptr_t diff) {
  send<model::payload::block_update_t>(address, std::move(diff), nullptr);
}

void coordinator_t::ask(const trellis::address_ptr_t& file_actor, std::string name, std::int64_t offset,
                        std::int32_t size) {
  auto request = std::make_unique<proto::Request>();
  request->set_id(++requests);
  request->set_folder("f");
  request->set_name(std::move(name));
  request->set_offset(offset);
  request->set_size(size);
  send<fs::payload::block_request_t>(file_actor, std::move(request), address);
}

void coordinator_t::on_model_update(trellis::message_t<model::payload::model_update_t>& message) noexcept {
  auto& diff = *message.payload.diff;
  // Applied before it is recorded, so a test that sees an acknowledgement knows this cluster has
  // already been through the diff. A failed apply is just counted here; the rig's destructor
  // checks the count.
  if (!diff.apply(*cluster))
    failures.fetch_add(1);
  if (auto* ack = dynamic_cast<const modify::finish_file_ack_t*>(&diff); ack && message.payload.custom) {
    std::lock_guard lock(mutex);
    acks.push_back(ack->file_name);
  }
  if (auto* refusal = dynamic_cast<const modify::refuse_file_t*>(&diff); refusal && message.payload.custom) {
    std::lock_guard lock(mutex);
    refusals.push_back({refusal->file_name, refusal->device_id, refusal->version, refusal->ec});
  }
}

void coordinator_t::on_block_update(trellis::message_t<model::payload::block_update_t>& message) noexcept {
  if (!message.payload.diff->apply(*cluster))
    failures.fetch_add(1);
}

void coordinator_t::on_call(trellis::message_t<call_t>& message) noexcept { message.payload.fn(); }

void coordinator_t::on_settle(trellis::message_t<settle_t>& message) noexcept {
  send<settle_t>(fs_supervisor, message.payload.round, message.payload.hold); // behind every update relayed so far
}

void coordinator_t::on_block_response(fs::message::block_response_t& message) noexcept {
  auto& p = message.payload;
  std::lock_guard lock(mutex);
  responses[p.remote_request ? static_cast<int>(p.remote_request->id()) : -1] = {p.ec, std::move(p.data)};
}

// -- the fs side -------------------------------------------------------------------

fs_supervisor_t::fs_supervisor_t(config_t& config)
    : trellis::thread::supervisor_thread_t(config), cluster_{config.cluster}, mru_size_{config.mru_size},
      sync_{config.sync} {}

void fs_supervisor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  supervisor_thread_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    // This lookup fills in coordinator_, which has to be known before the starter branch below
    // subscribes at that address.
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).discover_name("net::coordinator", coordinator_, true).link();
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& s = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    s.subscribe_actor(&fs_supervisor_t::on_model_update, coordinator_);
    s.subscribe_actor(&fs_supervisor_t::on_block_update, coordinator_);
    s.subscribe_actor(&fs_supervisor_t::on_settle);
  }
}

void fs_supervisor_t::on_start() noexcept {
  supervisor_thread_t::on_start();
  // Runs again when the actor is restarted after a failure, so cluster_ and sync_ must not be
  // moved from here, and the address is stored anew. The mutex covers that address, which
  // rig_t::read() uses from the network thread.
  spawn([this](trellis::supervisor_t& sup, const trellis::address_ptr_t& spawner) -> trellis::actor_ptr_t {
    // Nine tenths of the supervisor's own timeout, 4.5 s of 5 s, so the actor's limit runs out
    // before its parent's.
    auto actor = sup.create_actor<fs::file_actor_t>()
                     .timeout(get_shutdown_timeout() * 9 / 10)
                     .cluster(cluster_)
                     .mru_size(mru_size_)
                     .sync(sync_)
                     .spawner_address(spawner)
                     .finish();
    std::lock_guard lock(mutex);
    file_actor = actor ? actor->get_address() : trellis::address_ptr_t{};
    return actor;
  })
      .restart_period(1s)
      .restart_policy(trellis::restart_policy_t::after_failure)
      .spawn();
}

void fs_supervisor_t::on_model_update(trellis::message_t<model::payload::model_update_t>& message) noexcept {
  if (!message.payload.diff->apply(*cluster_))
    failures.fetch_add(1);
}

void fs_supervisor_t::on_block_update(trellis::message_t<model::payload::block_update_t>& message) noexcept {
  if (!message.payload.diff->apply(*cluster_))
    failures.fetch_add(1);
}

void fs_supervisor_t::on_settle(trellis::message_t<settle_t>& message) noexcept {
  // A valid hold blocks this whole thread, and the file actor with it, until the gate opens;
  // ordinary rounds carry no future and pass straight through. The round is stored after the wait,
  // so a held round doesn't count as settled.
  if (message.payload.hold.valid())
    message.payload.hold.wait();
  settled.store(message.payload.round);
}

void thread_loop_t::start() {
  std::promise<void> p;
  done = p.get_future();
  thread = std::thread([c = ctx, p = std::move(p)]() mutable {
    c->run();
    p.set_value();
  });
}

void thread_loop_t::join() {
  if (!thread.joinable())
    return;
  // std::thread::join has no time limit, so the wait is on the future that the thread makes ready
  // after run() returns. A hung loop ends the process here, as the thread could be neither joined
  // nor destroyed while running.
  if (done.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "event loop did not end before the deadline\n");
    std::abort();
  }
  thread.join();
}

// -- the rig ------------------------------------------------------------------------

rig_t::rig_t(std::uint32_t mru_size, std::function<int(int)> sync)
    : base{bfs::temp_directory_path() / bfs::unique_path("tallowmere-fa-%%%%-%%%%-%%%%")}, root{base / "folder"},
      sentinel{base / "sentinel"} {
  bfs::create_directories(root);
  spill(sentinel / "x", "sentinel x");
  spill(sentinel / "secret", "sentinel secret");
  // spdlog refuses to register a name twice, so a logger left by an earlier rig goes first. The
  // trace level matters: starts() and settle() count lines in this journal and would miss those
  // below the level.
  spdlog::drop("fs");
  auto logger = std::make_shared<spdlog::logger>("fs", journal);
  logger->set_level(spdlog::level::trace);
  spdlog::register_logger(logger);

  net_sup = network.ctx->create_supervisor<trellis::thread::supervisor_thread_t>()
                .timeout(timeout)
                .create_registry()
                .finish();
  coordinator = net_sup->create_actor<coordinator_t>().timeout(timeout).finish();
  coordinator->cluster = make_cluster();
  fs_sup = files.ctx->create_supervisor<fs_supervisor_t>()
               .timeout(timeout)
               .registry_address(net_sup->get_registry_address())
               .replica(make_cluster(), mru_size)
               .sync(std::move(sync))
               .finish();
  coordinator->fs_supervisor = fs_sup->get_address();
  network.start();
  files.start();
  // No diff is published until the file actor has logged its start, as it might miss earlier ones.
  EXPECT_TRUE(wait_for([&] { return starts() == 1; }));

  db::Device device;
  device.set_name("p");
  db::Folder folder;
  folder.set_id("f");
  folder.set_label("docs");
  folder.set_path(root.string());
  // The order counts: the share names a device and a folder that the two diffs before it bring in.
  on_network([&] {
    coordinator->publish(new modify::update_peer_t(std::move(device), digest('P')));
    coordinator->publish(new modify::create_folder_t(folder));
    coordinator->publish(new modify::share_folder_t(digest('P'), "f"));
  });
}

rig_t::~rig_t() {
  {
    // Outcome callbacks may still run during shutdown. Closing the outbox under its mutex means
    // that each one has either queued its reply already or will not touch the supervisor again.
    std::lock_guard lock(outbox->mutex);
    outbox->open = false;
  }
  net_sup->shutdown();
  network.join();
  files.join(); // the fs side follows the coordinator
  EXPECT_EQ(coordinator->failures.load(), 0);
  EXPECT_EQ(fs_sup->failures.load(), 0);
  boost::system::error_code ec;
  bfs::remove_all(base, ec);
}

std::size_t rig_t::starts() { return journal->count("fs::file_actor, on_start"); }

// Runs fn on the network thread, where the coordinator's cluster is changed, and waits for it,
// which lets callers capture locals by reference. Called from that same thread it would wait for
// itself until the deadline.
void rig_t::on_network(std::function<void()> fn) {
  std::promise<void> ran;
  auto done = ran.get_future();
  net_sup->enqueue(trellis::make_message<call_t>(coordinator->get_address(), [&] {
    fn();
    ran.set_value();
  }));
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
}

void rig_t::settle() {
  // Three rounds: an update, what its visit sends back (an acknowledgement, a transaction's
  // outcome), and the visit of that. Finished downloads still syncing in the background are
  // waited for, and the rounds run again until none was put in place meanwhile.
  auto handled = [this] { return journal->count(" finished downloads synced and handled"); };
  for (;;) {
    auto before = handled();
    for (int i = 0; i < 3; ++i)
      round();
    // A syncing line is expected to be followed by a handled line. With 3 of the first and 2 of
    // the second one download is outstanding, so the loop waits and starts over; it ends when
    // three rounds pass with nothing outstanding and the handled count unchanged.
    auto syncing = [&] { return journal->count(", syncing ") > handled(); };
    if (syncing()) {
      ASSERT_TRUE(wait_for([&] { return !syncing(); }));
      continue;
    }
    if (handled() == before)
      return;
  }
}

void rig_t::round() {
  int r = ++rounds;
  net_sup->enqueue(trellis::make_message<settle_t>(coordinator->get_address(), r));
  // Not an equality test: hold_fs() takes numbers from the same counter, and a later round may
  // already be stored.
  ASSERT_TRUE(wait_for([&] { return fs_sup->settled.load() >= r; }));
}

std::unique_ptr<rig_t::fs_hold_t> rig_t::hold_fs() {
  auto hold = std::make_unique<fs_hold_t>();
  // Returns without waiting. The fs side still handles what was queued for it before this message;
  // what comes after stays pending until the gate opens, so settle() can't finish while the hold
  // is in force.
  net_sup->enqueue(trellis::make_message<settle_t>(coordinator->get_address(), ++rounds, hold->gate.get_future().share()));
  return hold;
}

model::folder_info_ptr_t rig_t::info(char device) const {
  return coordinator->cluster->get_folders().by_id("f")->get_folder_infos().by_device_id(digest(device));
}

model::file_info_ptr_t rig_t::peer(std::string_view name) const { return info('P')->get_file_infos().by_name(name); }

model::file_info_ptr_t rig_t::local(std::string_view name) const { return info('L')->get_file_infos().by_name(name); }

void rig_t::index(std::vector<proto::FileInfo> records) {
  on_network([&] { publish_index(records); });
}

// Has to run on the network thread, since it reads the cluster. index() adds the hop; code already
// inside on_network() must call this one directly.
void rig_t::publish_index(const std::vector<proto::FileInfo>& records) {
  proto::IndexUpdate message;
  message.set_folder("f");
  for (auto& f : records)
    *message.add_files() = f;
  auto peer_device = coordinator->cluster->get_devices().by_sha256(digest('P'));
  auto diff = model::diff::peer::update_folder_t::create(*coordinator->cluster, *peer_device, message);
  ASSERT_TRUE(diff) << diff.error().message();
  coordinator->publish(std::move(diff.value()));
}

void rig_t::clone(std::string name) {
  on_network([&] { coordinator->publish(new modify::clone_file_t(*peer(name))); });
}

void rig_t::scan(proto::FileInfo file) {
  on_network([&] { coordinator->publish(new modify::local_update_t(*coordinator->cluster, "f", std::move(file))); });
}

modify::dispose_callback_t rig_t::outcome() {
  // Captures by value, because the callback can run after this call has returned. Any error count
  // other than 0 becomes a rejection, 0 an acknowledgement.
  return [box = outbox, sup = net_sup, to = coordinator->get_address()](modify::block_transaction_t& t) {
    auto errors = t.errors.load();
    model::diff::block_diff_ptr_t reply;
    if (errors)
      reply.reset(new modify::block_rej_t(t));
    else
      reply.reset(new modify::block_ack_t(t));
    // Held across the enqueue, so the destructor can't close the outbox between the check and the
    // send. The outcome is noted even when the outbox is closed.
    std::lock_guard lock(box->mutex);
    box->outcomes[{t.file_name, t.block_index}] = errors;
    if (box->open)
      sup->enqueue(trellis::make_message<model::payload::block_update_t>(to, std::move(reply), nullptr));
  };
}

void rig_t::append(std::string name, std::uint32_t index, std::string data) {
  on_network([&] { coordinator->publish(new modify::append_block_t(*peer(name), index, std::move(data), outcome())); });
}

void rig_t::clone_block(std::string name, std::uint32_t index, std::string expected_source) {
  on_network([&] {
    auto file = peer(name);
    model::file_block_t target{file->get_block(index).get(), file.get(), index, false};
    boost::intrusive_ptr<modify::clone_block_t> diff(new modify::clone_block_t(target, outcome()));
    // The diff has picked its source by the time it is built; this checks the choice before the
    // copy starts.
    EXPECT_EQ(diff->source_file_name, expected_source);
    coordinator->publish(diff);
  });
}

void rig_t::finish(std::string name) {
  on_network([&] { coordinator->publish(new modify::finish_file_t(*local(name))); });
}

int rig_t::errors_of(const std::string& name, std::uint32_t index) {
  std::lock_guard lock(outbox->mutex);
  auto it = outbox->outcomes.find({name, index});
  // -1 means no outcome yet, 0 success, and a positive value the number of errors.
  return it == outbox->outcomes.end() ? -1 : it->second;
}

std::vector<std::string> rig_t::acks() {
  std::lock_guard lock(coordinator->mutex);
  return coordinator->acks;
}

std::vector<refusal_t> rig_t::refusals() {
  std::lock_guard lock(coordinator->mutex);
  return coordinator->refusals;
}

response_t rig_t::read(std::string name, std::int64_t offset, std::int32_t size) {
  int id = 0;
  on_network([&] {
    std::lock_guard lock(fs_sup->mutex);
    coordinator->ask(fs_sup->file_actor, name, offset, size);
    id = coordinator->requests;
  });
  response_t r;
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(coordinator->mutex);
    auto it = coordinator->responses.find(id);
    if (it == coordinator->responses.end())
      return false;
    r = it->second;
    return true;
  }));
  return r;
}

std::map<std::string, std::string> rig_t::sentinel_listing() const {
  std::map<std::string, std::string> listing;
  for (auto& entry : bfs::recursive_directory_iterator(sentinel)) {
    auto& shown = listing[entry.path().lexically_relative(sentinel).string()];
    // symlink_status doesn't follow links, so a link put in place of a file shows up here even if
    // its target holds the same bytes.
    if (!bfs::is_regular_file(entry.symlink_status())) {
      shown = "<not a file>";
      continue;
    }
    auto bytes = slurp(entry.path()); // shown short: a failure prints the listing
    // std::hash is sure to be stable within one run only, so listings are to be compared with each
    // other, not with stored text.
    shown = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
  }
  return listing;
}

} // namespace tallowmere::test::file_actor
