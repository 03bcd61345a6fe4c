/*
 * Starts, drives and takes down one or two daemons inside a test process. Each coordinator lives
 * on a strand of the caller's io_context and moves only while a test runs that loop, whereas the
 * fs side and the hashers run on threads of their own; waits are therefore written as run_until
 * over some state. Changes go in as messages enqueued at the coordinator, and their outcome is
 * read back from its cluster. launch() has to succeed before peers, ports or scans are used, and
 * teardown goes from the coordinator to the fs thread to the hashers.
 */
#include "net/support/daemon_pair.h"

#include "fs/fs_supervisor.h"
#include "fs/messages.h"
#include "hasher/hasher_supervisor.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/local_update.h"
#include "model/diff/modify/update_contact.h"
#include "model/folder.h"
#include "model/folder_info.h"
#include "utils/uri.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace tallowmere::test::pair {

namespace {

/// Found once the fs side's file actor has registered its name.
class fs_probe_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    // launch() waits for this actor to become operational and reads that as the name having been
    // found.
    if (plugin.activated() && plugin.identity() == trellis::plugin::registry_plugin_t::class_identity())
      static_cast<trellis::plugin::registry_plugin_t&>(plugin).discover_name("fs::actor", found_, true);
  }

private:
  trellis::address_ptr_t found_;
};

/// Asks the scanner for one folder's scan and notes its completion at the coordinator.
class scan_probe_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override {
    trellis::actor_base_t::configure(plugin);
    if (!plugin.activated())
      return;
    if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
      auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
      registry.discover_name("fs::scanner", scanner_, true);
      registry.discover_name("net::coordinator", coordinator_, true);
    } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
      // Completions arrive at the coordinator's address, not the probe's, so the subscription
      // names coordinator_, which the registry step above has to fill first.
      static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&scan_probe_t::on_completed,
                                                                              coordinator_);
    }
  }
  void on_start() noexcept override {
    trellis::actor_base_t::on_start();
    // Reads folder only now, at start, which lets scan() set it after the actor has been created
    // but before the loop runs.
    send<fs::payload::scan_folder_t>(scanner_, folder);
  }
  std::string folder;
  bool completed = false;

private:
  void on_completed(fs::message::scan_completed_t& message) noexcept {
    if (message.payload.folder_id == folder)
      completed = true;
  }
  trellis::address_ptr_t scanner_;
  trellis::address_ptr_t coordinator_;
};

// Makes a 32-byte hash, the length of a SHA-256 digest: 28 fixed bytes and the four of n in host
// byte order. Equal numbers give equal hashes and different numbers different ones, so a test can
// name blocks by number.
std::string hash_of(int n) { return std::string(28, '\x5a') + std::string(reinterpret_cast<const char*>(&n), 4); }

proto::FileInfo local_file(const std::string& name, const std::vector<int>& hashes) {
  constexpr std::int32_t block = 128 << 10;
  proto::FileInfo f;
  f.set_name(name);
  f.set_block_size(block);
  f.set_modified_s(1700000000);
  // Blocks lie end to end and each is a full 131072 bytes: three hashes give offsets 0, 131072 and
  // 262144 and a file size of 393216. No hashes give an empty file of size 0.
  std::int64_t offset = 0;
  for (auto h : hashes) {
    auto* b = f.add_blocks();
    b->set_hash(hash_of(h));
    b->set_offset(offset);
    b->set_size(block);
    offset += block;
  }
  f.set_size(offset);
  return f;
}

} // namespace

scratch_t::scratch_t(const std::string& name) {
  // The pid keeps test processes running side by side apart, the counter directories within one
  // process, even when they are given the same name.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("tallowmere-pair-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + name);
  std::filesystem::create_directories(path_);
}

scratch_t::~scratch_t() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& c : data)
    c = static_cast<char>(rng());
  return data;
}

void run_for(boost::asio::io_context& io, std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  // The deadline lies a second past the end so that the predicate, not the deadline, ends the run:
  // for 200 ms it turns true at 200 and the deadline would come at 1200.
  run_until(io, [&] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
}

// -- one daemon --------------------------------------------------------------------

daemon_t::daemon_t(boost::asio::io_context& io, const config::main_t& cfg_)
    : cfg{cfg_}, io_{io}, ctx_{new conn::context_t(io)},
      strand_{std::make_shared<trellis::asio::strand_t>(io.get_executor())} {
  // Built before the other two sides because both are handed its registry address; names
  // registered on one thread can then be looked up from another.
  sup_ = ctx_->create_supervisor<coord::observed_coordinator_t>()
             .app_config(cfg)
             .cluster_copies(1)
             .timeout(std::chrono::milliseconds(cfg.timeout))
             .create_registry()
             .strand(strand_)
             .shutdown_flag(shutdown_flag_, 50ms)
             .finish();
  if (!sup_)
    return;
  sup_->start();
  fs_ctx_.reset(new trellis::thread::system_context_thread_t());
  fs_ = fs_ctx_->create_supervisor<fs::fs_supervisor_t>()
            .timeout(std::chrono::milliseconds(cfg.timeout / 2))
            .registry_address(sup_->get_registry_address())
            .fs_config(cfg.fs_config)
            .hasher_threads(cfg.hasher_threads)
            .finish();
  // A std::thread cannot be joined with a deadline, so the thread reports its end through this
  // promise, and stop() and the destructor wait on the future before they join.
  std::promise<void> p;
  fs_done_ = p.get_future();
  fs_thread_ = std::thread([c = fs_ctx_, p = std::move(p)]() mutable {
    c->run();
    p.set_value();
  });
  for (std::uint32_t i = 1; i <= cfg.hasher_threads; ++i) {
    auto& ctx = hasher_ctxs_.emplace_back(new trellis::thread::system_context_thread_t());
    hashers_.emplace_back(ctx->create_supervisor<hasher::hasher_supervisor_t>()
                              .timeout(std::chrono::milliseconds(cfg.timeout / 2))
                              .registry_address(sup_->get_registry_address())
                              .index(i)
                              .finish());
    // The capture copies the pointer ctx refers to, so the thread keeps its context even when a
    // later emplace_back moves the vector's elements.
    hasher_threads_.emplace_back([ctx] { ctx->run(); });
  }
}

daemon_t::~daemon_t() {
  if (sup_ && !down()) {
    EXPECT_TRUE(stop()) << "the daemon did not stop";
  }
  // Still joinable when stop() ran into its deadline, or when the coordinator went down without a
  // call of stop(); the fs side is then asked to end directly.
  if (fs_thread_.joinable()) {
    fs_->shutdown();
    if (fs_done_.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "the fs thread did not end before the deadline\n");
      std::abort(); // a hang must fail, not stall the run
    }
    fs_thread_.join();
  }
  for (auto& hasher : hashers_)
    if (hasher)
      hasher->shutdown();
  for (auto& t : hasher_threads_)
    t.join();
}

bool daemon_t::scan(const std::string& folder) {
  auto probe = sup_->create_actor<scan_probe_t>().timeout(20s).finish();
  probe->folder = folder;
  auto done = run_until(io_, [&] { return probe->completed; }, 60s);
  probe->do_shutdown();
  // The shutdown wait stands left of done, so it runs after a failed scan too and the probe does
  // not stay behind as a subscriber.
  return run_until(io_, [&] { return probe->get_state() == trellis::state_t::shut_down; }) && done;
}

bool daemon_t::launch() {
  if (!sup_)
    return false;
  // The device's URIs are waited for as well, since port() takes the listening port from them and
  // introduce() needs it.
  auto launched = run_until(io_, [&] {
    return sup_->count("peer_supervisor") > 0 && !sup_->get_cluster()->get_device()->get_uris().empty();
  });
  if (!launched)
    return false;
  auto probe = sup_->create_actor<fs_probe_t>().timeout(20s).finish();
  auto found = run_until(io_, [&] { return probe->get_state() == trellis::state_t::operational; });
  probe->do_shutdown();
  return found && run_until(io_, [&] { return probe->get_state() == trellis::state_t::shut_down; });
}

// Can be called again: a coordinator that is down gets no second shutdown, and an fs thread
// already joined counts as ended. On false the fs thread may still be running, which the
// destructor deals with.
bool daemon_t::stop() {
  if (!down())
    sup_->shutdown();
  if (!run_until(io_, [&] { return down(); }))
    return false;
  if (!fs_thread_.joinable())
    return true;
  // Polls with a zero wait instead of blocking, so the shared loop keeps delivering while the fs
  // thread winds down.
  auto ended = run_until(io_, [&] { return fs_done_.wait_for(0s) == std::future_status::ready; });
  if (ended)
    fs_thread_.join();
  return ended;
}

bool daemon_t::down() const noexcept { return sup_->get_state() == trellis::state_t::shut_down; }

void daemon_t::update(model::diff::cluster_diff_ptr_t diff) {
  sup_->enqueue(trellis::make_message<model::payload::model_update_t>(sup_->get_address(), std::move(diff), nullptr));
}

void daemon_t::contact(model::diff::contact_diff_ptr_t diff) {
  sup_->enqueue(trellis::make_message<model::payload::contact_update_t>(sup_->get_address(), std::move(diff), nullptr));
}

void daemon_t::befriend(const model::device_id_t& peer, const std::string& name, const std::string& folder) {
  namespace modify = model::diff::modify;
  db::Device device;
  device.set_name(name);
  update(new modify::update_peer_t(std::move(device), peer.get_sha256()));
  if (!cluster().get_folders().by_id(folder)) {
    db::Folder record;
    record.set_id(folder);
    record.set_label("docs");
    record.set_path((cfg.config_path / folder).string());
    record.set_rescan_interval(3600);
    update(new modify::create_folder_t(record));
  }
  update(new modify::share_folder_t(peer.get_sha256(), folder));
  // A failed assertion leaves only this function, so a caller has to ask HasFatalFailure() before
  // it goes on, as connect() does.
  ASSERT_TRUE(run_until(io_, [&] {
    auto f = cluster().get_folders().by_id(folder);
    return f && f->get_folder_infos().by_device_id(peer.get_sha256());
  }));
}

void daemon_t::scanned(const std::string& folder, const std::string& name, std::vector<int> hashes) {
  update(new model::diff::modify::local_update_t(cluster(), folder, local_file(name, hashes)));
  ASSERT_TRUE(run_until(io_, [&] {
    auto f = cluster().get_folders().by_id(folder);
    auto info = f ? f->get_folder_infos().by_device(*cluster().get_device()) : model::folder_info_ptr_t{};
    return info && info->get_file_infos().by_name(name);
  }));
}

void daemon_t::introduce(const daemon_t& other) {
  // The other daemon must have been launched, as port() answers 0 until its device has a URI with
  // a port.
  auto uri = utils::parse("tcp://127.0.0.1:" + std::to_string(other.port()) + "/");
  ASSERT_TRUE(uri);
  contact(new model::diff::modify::update_contact_t(cluster(), other.id(), {*uri}));
}

void daemon_t::end_sessions(const model::device_id_t& peer) {
  for (auto* session : children(peers(), std::string(peer.get_short()) + "/"))
    session->do_shutdown();
  // The shutdowns above were asked for outside a handler, so their messages need a push to be
  // delivered.
  poke();
}

void daemon_t::poke() {
  // Runs on the strand like the coordinator's other work, and the copied pointer keeps the
  // coordinator alive until then.
  boost::asio::post(sup_->get_strand(), [s = sup_] { s->do_process(); });
}

const model::device_id_t& daemon_t::id() const noexcept { return cluster().get_device()->device_id(); }
model::cluster_t& daemon_t::cluster() const noexcept { return *sup_->get_cluster(); }

std::uint16_t daemon_t::port() const noexcept {
  for (auto& uri : cluster().get_device()->get_uris())
    if (uri.port)
      return uri.port;
  return 0;
}

net::peer_supervisor_t* daemon_t::peers() const noexcept {
  return static_cast<net::peer_supervisor_t*>(sup_->find("peer_supervisor"));
}

net::cluster_supervisor_t* daemon_t::controllers() const noexcept {
  return static_cast<net::cluster_supervisor_t*>(sup_->find("net::cluster"));
}

std::vector<trellis::actor_base_t*> daemon_t::children(const trellis::supervisor_t* sup, const std::string& prefix) {
  std::vector<trellis::actor_base_t*> out;
  if (!sup)
    return out;
  // rfind with position 0 tests for a prefix only. A trailing slash in it matters: "AB/" takes
  // "AB/1" but not "ABC/1".
  for (auto* actor : sup->get_alive_actors())
    if (actor != sup && actor->get_identity().rfind(prefix, 0) == 0)
      out.push_back(actor);
  return out;
}

model::device_state_t daemon_t::state_of(const model::device_id_t& peer) const noexcept {
  auto device = cluster().get_devices().by_sha256(peer.get_sha256());
  return device ? device->get_state() : model::device_state_t::offline;
}

std::vector<std::string> daemon_t::files_of(const model::device_id_t& peer, const std::string& folder) const {
  std::vector<std::string> names;
  auto f = cluster().get_folders().by_id(folder);
  auto info = f ? f->get_folder_infos().by_device_id(peer.get_sha256()) : model::folder_info_ptr_t{};
  if (info)
    for (auto& file : info->get_file_infos())
      names.emplace_back(file->get_name());
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string>& daemon_t::errors() const noexcept { return ctx_->errors; }

// -- two daemons -------------------------------------------------------------------

pair_t::pair_t(std::uint32_t hasher_threads) {
  auto cfg_a = coord::quiet_config(dir_a.path());
  auto cfg_b = coord::quiet_config(dir_b.path());
  cfg_a.hasher_threads = cfg_b.hasher_threads = hasher_threads;
  // Each change committed at once: two stores written from one thread never hold their write
  // locks at the same time (the race detector takes interleaved holds for a lock-order cycle).
  cfg_a.db_config.uncommitted_threshold = cfg_b.db_config.uncommitted_threshold = 1;
  cfg_a.device_name = "daemon-a";
  cfg_b.device_name = "daemon-b";
  // As members declared after the directories and the io_context, the daemons are destroyed first,
  // which they need: their destructors still run the loop and their stores lie in those
  // directories.
  a = std::make_unique<daemon_t>(io, cfg_a);
  b = std::make_unique<daemon_t>(io, cfg_b);
}

void pair_t::befriend() {
  a->befriend(b->id(), "b", "f");
  b->befriend(a->id(), "a", "f");
}

bool pair_t::connect() {
  if (!a->launch() || !b->launch())
    return false;
  befriend();
  if (::testing::Test::HasFatalFailure())
    return false;
  a->introduce(*b);
  return !::testing::Test::HasFatalFailure() && run_until([&] { return connected(); });
}

namespace {
// Leaves out actors that are still starting or already shutting down; connected() thus waits for
// finished starts.
std::size_t operational(const std::vector<trellis::actor_base_t*>& actors) {
  return static_cast<std::size_t>(std::count_if(actors.begin(), actors.end(), [](auto* actor) {
    return actor->get_state() == trellis::state_t::operational;
  }));
}
} // namespace

std::size_t sessions_for(const daemon_t& d, const model::device_id_t& peer) {
  return operational(daemon_t::children(d.peers(), std::string(peer.get_short()) + "/"));
}

std::size_t controllers_for(const daemon_t& d, const model::device_id_t& peer) {
  return operational(daemon_t::children(d.controllers(), "controller/" + std::string(peer.get_short())));
}

bool pair_t::connected() const {
  using model::device_state_t;
  return a->state_of(b->id()) == device_state_t::online && b->state_of(a->id()) == device_state_t::online &&
         sessions_for(*a, b->id()) == 1 && sessions_for(*b, a->id()) == 1 && controllers_for(*a, b->id()) == 1 &&
         controllers_for(*b, a->id()) == 1;
}

bool pair_t::apart() const {
  using model::device_state_t;
  // Asks for no live children at all, where connected() counts operational ones: a session still
  // shutting down keeps this false.
  return a->state_of(b->id()) == device_state_t::offline && b->state_of(a->id()) == device_state_t::offline &&
         daemon_t::children(a->peers(), std::string(b->id().get_short()) + "/").empty() &&
         daemon_t::children(b->peers(), std::string(a->id().get_short()) + "/").empty();
}

} // namespace tallowmere::test::pair
