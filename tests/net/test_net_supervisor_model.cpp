// The network coordinator and the model: the stored cluster loaded through the real db actor and
// handed to the fs side's copy in either order of events, updates applied before anyone else
// sees them, a diff that fails to apply, and the store across two lives of the coordinator. The
// fs side is the real fs supervisor, or a replica that counts what it is shown, on a thread of
// its own; every network service is off.

#include "net/support/net_coordinator.h"

#include "db/support/store.h"
#include "model/diff/support/diff.h"
#include "net/support/db_builders.h"

#include "db/version.h"
#include "fs/fs_supervisor.h"
#include "model/diff/aggregate.h"
#include "model/diff/modify/block_diffs.h"
#include "model/diff/modify/create_folder.h"
#include "model/diff/modify/local_update.h"
#include "model/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tallowmere::test::coord {
namespace {

namespace mdiff = model::diff;
using records_t = test::db::records_t;

std::string joined(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

/// The position of the first line holding the text, or npos.
std::size_t line_of(const conn::log_capture_t& log, const std::string& text) {
  auto lines = log.lines();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos)
      return i;
  return std::string::npos;
}

/// What the store would hold for the cluster, the local device aside: only the coordinator's
/// copy carries the certificate's name.
records_t shared_form(const model::cluster_t& cluster) {
  auto form = test::db::stored_form(cluster);
  auto local = cluster.get_device()->get_key();
  form.erase(std::remove_if(form.begin(), form.end(), [&](auto& r) { return r.first == local; }), form.end());
  return form;
}

/// This device's file of folder "f" (the local device's id comes from our certificate).
model::file_info_ptr_t local_file(const model::cluster_t& cluster, std::string_view name) {
  auto folder = cluster.get_folders().by_id("f");
  auto info = folder ? folder->get_folder_infos().by_device_id(cluster.get_device()->get_sha256()) : nullptr;
  return info ? info->get_file_infos().by_name(name) : nullptr;
}

bool has_folder(const model::cluster_t& cluster, std::string_view id) {
  return static_cast<bool>(cluster.get_folders().by_id(id));
}

/// A peer, a folder shared with it and one scanned local file of three blocks, each diff
/// applied before the next is made.
void populate(network_t& net) {
  auto& cluster = *net.sup->get_cluster();
  net.update(new mdiff::modify::update_peer_t(device_record("peer", {"tcp://127.0.0.1:22000"}), digest('P')));
  net.update(new mdiff::modify::create_folder_t(folder_record("f", "docs")));
  net.update(new mdiff::modify::share_folder_t(digest('P'), "f"));
  ASSERT_TRUE(net.run_until([&] {
    auto folder = cluster.get_folders().by_id("f");
    return folder && folder->get_folder_infos().size() == 2;
  }));
  net.update(new mdiff::modify::local_update_t(cluster, "f", peer_file("a.txt", 0, {1, 2, 3})));
  ASSERT_TRUE(net.run_until([&] { return cluster.get_blocks().size() == 3; }));
}

/// The real fs side on a thread of its own; its replica is kept once it has it.
struct real_fs_t {
  explicit real_fs_t(network_t& net, const config::main_t& cfg) : ctx{new trellis::thread::system_context_thread_t()} {
    sup = ctx->create_supervisor<fs::fs_supervisor_t>()
              .timeout(std::chrono::milliseconds(cfg.timeout / 2))
              .registry_address(net.sup->get_registry_address())
              .fs_config(cfg.fs_config)
              .hasher_threads(cfg.hasher_threads)
              .finish();
    sup->add_launcher([this](model::cluster_ptr_t& cluster) { replica = cluster; });
    std::promise<void> p;
    done = p.get_future();
    thread = std::thread([c = ctx, p = std::move(p)]() mutable {
      c->run();
      p.set_value();
    });
  }
  ~real_fs_t() {
    if (thread.joinable()) {
      sup->shutdown();
      if (done.wait_for(30s) != std::future_status::ready)
        std::abort(); // a hang must fail, not stall the run
      thread.join();
    }
  }
  /// Runs the network side until the fs side's scanner is up: an actor shut down while it
  /// still initialises may never finish its shutdown (the runtime's limit, not the fs side's).
  bool run_until_up(network_t& net, const conn::log_capture_t& log) {
    return net.run_until([&] { return log.contains("fs::scan_actor, on_start"); });
  }
  /// Runs the network side until the fs thread has ended (it follows the coordinator).
  bool join(network_t& net) {
    auto ended = net.run_until([&] { return done.wait_for(0s) == std::future_status::ready; });
    if (ended)
      thread.join();
    return ended;
  }

  boost::intrusive_ptr<trellis::thread::system_context_thread_t> ctx;
  boost::intrusive_ptr<fs::fs_supervisor_t> sup;
  model::cluster_ptr_t replica; ///< the fs thread's; read once that thread has ended
  std::thread thread;
  std::future<void> done;
};

// -- load and the fs side's copy -----------------------------------------------------

TEST(NetSupervisorModel, LoadIsPublishedOnceWhicheverComesFirst) {
  for (bool request_first : {true, false}) {
    SCOPED_TRACE(request_first ? "model request before the load" : "load before the model request");
    temp_dir_t dir;
    auto cfg = quiet_config(dir.path());
    {
      network_t net(cfg);
      ASSERT_TRUE(net.run_until_launched());
      populate(net);
      ASSERT_TRUE(net.stop());
    }
    conn::log_capture_t log;
    network_t net(cfg, 1, request_first);
    ASSERT_TRUE(net.sup);
    std::optional<fs_side_t> fs;
    if (request_first) {
      // The db actor is up, its load request held back: the fs side asks first.
      fs.emplace(net);
      ASSERT_TRUE(net.run_until([&] { return fs->replica->holds_cluster.load() && net.sup->count("net::db"); }));
      EXPECT_TRUE(log.contains("on_cluster_seed, left = 0"));
      EXPECT_FALSE(log.contains("on_load_cluster"));
      net.sup->release_load();
    } else {
      ASSERT_TRUE(net.run_until([&] { return log.contains("on_load_cluster"); }));
      net.run_until([] { return false; }, 50ms);
      // Held until the copy exists: nothing is launched before.
      EXPECT_FALSE(log.contains("launching network services"));
      fs.emplace(net);
    }
    ASSERT_TRUE(net.run_until_launched());
    auto seed_line = line_of(log, "on_cluster_seed, left = 0");
    auto load_line = line_of(log, "on_load_cluster");
    ASSERT_NE(seed_line, std::string::npos);
    ASSERT_NE(load_line, std::string::npos);
    EXPECT_EQ(seed_line < load_line, request_first);
    auto coordinator_form = shared_form(*net.sup->get_cluster());
    ASSERT_TRUE(net.stop());
    ASSERT_TRUE(fs->join(net));

    auto& replica = *fs->replica;
    EXPECT_TRUE(replica.errors.empty()) << joined(replica.errors);
    EXPECT_EQ(replica.loads.load(), 1u);
    EXPECT_EQ(log.count("launching network services"), 1u);
    ASSERT_TRUE(replica.cluster);
    EXPECT_EQ(shared_form(*replica.cluster), coordinator_form);
    EXPECT_TRUE(has_folder(*replica.cluster, "f"));
    EXPECT_EQ(replica.cluster->get_blocks().size(), 3u);
  }
}

TEST(NetSupervisorModel, FreshClusterHoldsOnlyTheLocalDeviceWithoutCertificateName) {
  temp_dir_t dir;
  network_t net(quiet_config(dir.path()), 1, true);
  ASSERT_TRUE(net.sup);
  fs_side_t fs(net);
  ASSERT_TRUE(net.run_until([&] { return fs.replica->holds_cluster.load(); }));
  auto& own = *net.sup->get_cluster()->get_device();
  ASSERT_TRUE(net.stop());
  ASSERT_TRUE(fs.join(net));
  // Never released: the replica got its cluster and nothing else.
  auto& copy = *fs.replica->cluster;
  EXPECT_EQ(copy.get_device()->device_id(), own.device_id());
  EXPECT_EQ(copy.get_device()->get_name(), own.get_name());
  EXPECT_EQ(copy.get_device()->get_cert_name().value_or(""), "");
  EXPECT_EQ(own.get_cert_name(), "tallowmere");
  EXPECT_EQ(copy.get_devices().size() + copy.get_folders().size() + copy.get_blocks().size(), 0u);
  EXPECT_EQ(fs.replica->updates, 0u);
}

TEST(NetSupervisorModel, ExtraModelRequestKeepsTheLoadHeld) {
  temp_dir_t dir;
  conn::log_capture_t log;
  network_t net(quiet_config(dir.path()), 1, true);
  ASSERT_TRUE(net.sup);
  // Two copies ask where one was configured: the count is not 0 when the load arrives.
  fs_side_t first(net);
  fs_side_t second(net);
  ASSERT_TRUE(net.run_until(
      [&] { return first.replica->holds_cluster.load() && second.replica->holds_cluster.load(); }));
  net.sup->release_load();
  ASSERT_TRUE(net.run_until([&] { return log.contains("on_load_cluster"); }));
  net.run_until([] { return false; }, 100ms);
  EXPECT_FALSE(log.contains("launching network services"));
  EXPECT_EQ(net.sup->count("net::cluster"), 0u);
  ASSERT_TRUE(net.stop());
  ASSERT_TRUE(first.join(net));
  ASSERT_TRUE(second.join(net));
  EXPECT_EQ(first.replica->loads.load() + second.replica->loads.load(), 0u);
}

// -- updates -----------------------------------------------------------------------

TEST(NetSupervisorModel, BlockUpdatesReachBothCopiesContactUpdatesOnlyOurs) {
  temp_dir_t dir;
  network_t net(quiet_config(dir.path()), 1);
  fs_side_t fs(net);
  ASSERT_TRUE(net.run_until_launched());
  populate(net);
  auto& cluster = *net.sup->get_cluster();
  net.update(test::db::index(cluster, 'P', {peer_file("b.bin", 1, {7, 8})}));
  ASSERT_TRUE(net.run_until([&] { return test::db::file_of(cluster, 'P', "b.bin") != nullptr; }));
  net.update(test::db::clone(cluster, 'P', "b.bin"));
  ASSERT_TRUE(net.run_until([&] { return local_file(cluster, "b.bin") != nullptr; }));
  // A block written: its acknowledgement comes as a block update.
  auto local = local_file(cluster, "b.bin");
  mdiff::block_diff_ptr_t ack(new mdiff::modify::block_ack_t(mdiff::modify::append_block_t(*local, 0, "x", {})));
  net.sup->enqueue(
      trellis::make_message<model::payload::block_update_t>(net.sup->get_address(), std::move(ack), nullptr));
  // The acceptor's own addresses come as a contact update.
  ASSERT_TRUE(
      net.run_until([&] { return local->is_locally_available(0) && !cluster.get_device()->get_uris().empty(); }));
  EXPECT_FALSE(local->is_locally_available(1));
  ASSERT_TRUE(net.stop());
  ASSERT_TRUE(fs.join(net));

  auto& replica = *fs.replica->cluster;
  EXPECT_TRUE(fs.replica->errors.empty()) << joined(fs.replica->errors);
  auto copy = local_file(replica, "b.bin");
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->is_locally_available(0));
  EXPECT_FALSE(copy->is_locally_available(1));
  EXPECT_TRUE(replica.get_device()->get_uris().empty());
}

// -- the store across lives ---------------------------------------------------------

TEST(NetSupervisorModel, StoredClusterComesBackInTheNextLife) {
  temp_dir_t dir;
  auto cfg = quiet_config(dir.path());
  records_t first_form;
  {
    conn::log_capture_t log;
    network_t net(cfg, 1);
    real_fs_t fs(net, cfg);
    ASSERT_TRUE(net.run_until_launched());
    ASSERT_TRUE(fs.run_until_up(net, log));
    populate(net);
    first_form = shared_form(*net.sup->get_cluster());
    ASSERT_TRUE(net.stop());
    ASSERT_TRUE(fs.join(net));
    ASSERT_TRUE(fs.replica);
    EXPECT_EQ(shared_form(*fs.replica), first_form);
  }
  // Ignored entries come only from the store: add one of each as our own writers make them.
  records_t ignored;
  {
    auto device = model::ignored_device_t::create(*model::device_id_t::from_sha256(digest('I'))).value();
    auto folder = model::ignored_folder_t::create("ignored-id", "ignored label").value();
    ignored = {{std::string(device->get_key()), device->serialize()},
               {std::string(folder->get_key()), folder->serialize()}};
    auto env = open_store(dir.path() / "mbdx-db", cfg.db_config.upper_limit);
    store_records(env, owned_records_t(ignored.begin(), ignored.end()));
  }
  conn::log_capture_t log;
  network_t net(cfg, 1);
  real_fs_t fs(net, cfg);
  ASSERT_TRUE(net.run_until_launched());
  ASSERT_TRUE(fs.run_until_up(net, log));
  EXPECT_TRUE(log.contains("debug net::coordinator, load cluster, devices = 2, folders = 1, local files = 1, "
                           "blocks = 3, ignored devices = 1, ignored folders = 1"))
      << joined(log.lines());
  auto expected = first_form;
  expected.insert(expected.end(), ignored.begin(), ignored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shared_form(*net.sup->get_cluster()), expected);
  ASSERT_TRUE(net.stop());
  ASSERT_TRUE(fs.join(net));
  ASSERT_TRUE(fs.replica);
  EXPECT_EQ(shared_form(*fs.replica), expected);
}

// -- failures ----------------------------------------------------------------------

TEST(NetSupervisorModel, DiffThatFailsToApplyEndsItAndNothingIsSavedAfter) {
  temp_dir_t dir;
  auto cfg = quiet_config(dir.path());
  conn::log_capture_t log;
  {
    network_t net(cfg, 1);
    fs_side_t fs(net);
    ASSERT_TRUE(net.run_until_launched());
    // One burst: a good change, half a change that fails (its first part applies), and a good
    // change that comes after it.
    int marker = 0;
    net.update(new mdiff::modify::create_folder_t(folder_record("before")));
    mdiff::aggregate_t::diffs_t half{new mdiff::modify::create_folder_t(folder_record("half")),
                                     new mdiff::modify::share_folder_t(digest('X'), "half")};
    net.update(new mdiff::aggregate_t(std::move(half)), &marker);
    net.update(new mdiff::modify::create_folder_t(folder_record("after")));
    ASSERT_TRUE(net.run_until([&] { return net.down(); }));
    auto& cluster = *net.sup->get_cluster();
    EXPECT_TRUE(cluster.is_tainted());
    EXPECT_TRUE(has_folder(cluster, "half"));
    auto& reason = net.sup->get_shutdown_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->root()->ec.category().name(), std::string("model error")) << reason->message();
    ASSERT_TRUE(fs.join(net));
    // The fs side was shown every one of them, the failing one with its sender's custom.
    auto& customs = fs.replica->customs;
    EXPECT_EQ(std::count(customs.begin(), customs.end(), &marker), 1);
    EXPECT_TRUE(has_folder(*fs.replica->cluster, "after"));
    // ... and so was the db actor: the load's update, then the three.
    EXPECT_EQ(log.count("trace net::db, on_model_update"), 4u);
  }
  network_t net(cfg);
  ASSERT_TRUE(net.run_until_launched());
  auto& loaded = *net.sup->get_cluster();
  EXPECT_TRUE(has_folder(loaded, "before"));
  EXPECT_FALSE(has_folder(loaded, "half"));
  EXPECT_FALSE(has_folder(loaded, "after"));
  EXPECT_FALSE(loaded.is_tainted());
}

TEST(NetSupervisorModel, StoredClusterThatFailsToLoadLaunchesNothing) {
  temp_dir_t dir;
  auto cfg = quiet_config(dir.path());
  {
    network_t net(cfg);
    ASSERT_TRUE(net.run_until_launched());
    ASSERT_TRUE(net.stop());
  }
  {
    // A device record that does not parse.
    auto device = model::device_t::create(*model::device_id_t::from_sha256(digest('Q')), "q", "").value();
    auto env = open_store(dir.path() / "mbdx-db", cfg.db_config.upper_limit);
    store_records(env, {{std::string(device->get_key()), std::string("\xff\xff\xff", 3)}});
  }
  conn::log_capture_t log;
  network_t net(cfg, 1);
  fs_side_t fs(net);
  ASSERT_TRUE(net.run_until([&] { return net.down(); }));
  EXPECT_TRUE(net.sup->get_cluster()->is_tainted());
  EXPECT_FALSE(log.contains("launching network services"));
  EXPECT_EQ(net.sup->count("net::cluster") + net.sup->count("acceptor") + net.sup->count("peer_supervisor"), 0u);
  ASSERT_TRUE(fs.join(net));
  // The fs side got the failed load as well.
  EXPECT_EQ(fs.replica->loads.load(), 1u);
}

TEST(NetSupervisorModel, StoreItCannotOpenEndsIt) {
  temp_dir_t dir;
  auto cfg = quiet_config(dir.path());
  {
    // A store of a later schema version than ours: left alone, and we do not start.
    auto env = open_store(dir.path() / "mbdx-db", cfg.db_config.upper_limit);
    auto key = tallowmere::db::make_misc_key(tallowmere::db::version_key_name);
    store_records(env, {{std::string(key.view()), std::string("\0\0\0\x09", 4)}});
  }
  conn::log_capture_t log;
  network_t net(cfg);
  ASSERT_TRUE(net.sup);
  ASSERT_TRUE(net.run_until([&] { return net.down(); }));
  EXPECT_FALSE(log.contains("on_load_cluster"));
  EXPECT_FALSE(log.contains("launching network services"));
  EXPECT_TRUE(net.sup->get_shutdown_reason());
}

} // namespace
} // namespace tallowmere::test::coord
