// The daemon program, in a network namespace the test makes, against a scripted peer in the
// same namespace that speaks raw BEP over TLS and is found by local discovery: the peer's
// oversized, out-of-range and bad-named requests get refused answers, a flood of requests is
// answered, corrupt blocks and bad names in its index leave nothing outside the folder (entries
// refused on disk are given up at once), and
// the daemon's resident memory stays under twice what it was before the attack.

#include "ui-daemon/support/daemon_process.h"

#include "net/support/bep_peer.h"
#include "net/support/connection_stand_ins.h"
#include "net/support/netns.h"

#include "hasher/digest.h"
#include "proto/local_announce.h"
#include "utils/tls.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include <fmt/ranges.h>

namespace tallowmere::test::daemon {
namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
constexpr std::int32_t block = 128 << 10;

#if defined(TALLOWMERE_SANITIZED)
constexpr int flood = 2000;
constexpr int comebacks = 3;
#else
constexpr int flood = 20000;
constexpr int comebacks = 6;
#endif

std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out)
    c = static_cast<char>(rng());
  return out;
}

/// A file of the scripted peer, by its blocks.
proto::FileInfo record_of(const std::string& name, const std::vector<std::string>& blocks, std::int64_t sequence) {
  return session::peer_file_record(name, blocks, block, sequence, std::time(nullptr));
}

struct DaemonHostile : ::testing::Test {
  DaemonHostile() {
    static int serial = 0;
    base = stdfs::temp_directory_path() /
           ("tallowmere-hostile-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    config = base / "config";
    folder = base / "folder";
    outside = base / "outside";
    for (auto& dir : {config, folder, outside})
      stdfs::create_directories(dir);
    auto cfg = quiet_config(config);
    cfg.local_discovery_config = {true, 21027, 1000};
    write_config(cfg);
    auto pair =
        utils::load_pair(cfg.global_discovery_config.cert_file.c_str(), cfg.global_discovery_config.key_file.c_str());
    EXPECT_TRUE(pair);
    if (pair)
      id = model::device_id_t::from_cert(pair.value().cert_data);
  }
  ~DaemonHostile() override {
    peer.reset();
    if (daemon)
      stop_normally(*daemon, SIGTERM);
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }

  /// Runs the peer's side until `done` holds; false after the deadline.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds deadline = 180s) {
    auto end = steady_t::now() + deadline;
    while (steady_t::now() < end) {
      // A loop that ran out of work (the last peer closed) runs nothing more until restarted.
      io.restart();
      io.run_for(10ms);
      sample();
      if (done())
        return true;
    }
    return false;
  }
  void sample() {
    if (daemon)
      most_resident = std::max(most_resident, daemon->memory_kib().second);
  }

  /// Starts the daemon (once) and a new peer in the namespace; the peer announces itself by
  /// local discovery until the daemon has dialled it, then sends its hello, its config (with
  /// `max_sequence`) and `frames`.
  void connect(std::int64_t max_sequence, const std::string& frames) {
    if (!daemon) {
      options_t o;
      o.home = base;
      o.netns_fd = ns.fd;
      auto peer_id = std::string(hostile.id.get_value());
      o.args = {"--config_dir", config.string(), "--command", "add_peer:hostile:" + peer_id, "--command",
                "add_folder:label=docs:id=f:path=" + folder.string(), "--command",
                "share:folder=f:device=" + peer_id, "--command", "rescan_dirs:1"};
      daemon = std::make_unique<process_t>(o);
    }
    asio::ip::udp::socket announcer(io);
    {
      netns::enter_t inside(ns.fd);
      ASSERT_TRUE(inside.ok) << "cannot enter the test's network namespace";
      peer = std::make_unique<session::bep_peer_t>(io, hostile.pair);
      announcer.open(asio::ip::udp::v4());
    }
    answered = 0;
    auto uri = utils::parse("tcp://127.0.0.1:" + std::to_string(peer->port()));
    ASSERT_TRUE(uri);
    std::vector<utils::URI> uris{*uri};
    fmt::memory_buffer packet;
    auto length = proto::write_local_announce(packet, hostile.id.get_sha256(), uris, 1);
    asio::ip::udp::endpoint to{asio::ip::make_address("127.0.0.1"), 21027};
    auto next = steady_t::now();
    ASSERT_TRUE(run_until([&] {
      if (steady_t::now() >= next) {
        boost::system::error_code ec;
        announcer.send_to(asio::buffer(packet.data(), length), to, 0, ec);
        next = steady_t::now() + 500ms;
      }
      return peer->ready();
    })) << daemon->output();

    proto::ClusterConfig cc;
    auto* f = cc.add_folders();
    f->set_id("f");
    f->set_label("docs");
    auto* own = f->add_devices();
    own->set_id(std::string(hostile.id.get_sha256()));
    own->set_index_id(7);
    own->set_max_sequence(max_sequence);
    f->add_devices()->set_id(std::string(id->get_sha256()));
    peer->write(session::hello_bytes("hostile") + session::frame_bytes(cc) + frames);
  }

  /// Answers the daemon's new Requests: with `answer` when it takes them, else NO_SUCH_FILE.
  void serve(const std::function<bool(const proto::Request&, proto::Response&)>& answer) {
    auto requests = peer->all<proto::Request>();
    for (; answered < requests.size(); ++answered) {
      proto::Response response;
      response.set_id(requests[answered]->id());
      if (!answer(*requests[answered], response))
        response.set_code(proto::NO_SUCH_FILE);
      peer->write(session::frame_bytes(response));
    }
  }

  /// The daemon's answers by request id.
  std::map<std::int32_t, const proto::Response*> responses() const {
    std::map<std::int32_t, const proto::Response*> out;
    for (auto* r : peer->all<proto::Response>())
      out[r->id()] = r;
    return out;
  }

  /// Every name under the folder and beside it.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (auto& entry : stdfs::recursive_directory_iterator(base))
      out.insert(stdfs::relative(entry.path(), base).generic_string());
    return out;
  }

  // The daemon and the peer share "a"; the veth pair gives the daemon's broadcasts a route.
  netns::pair_t pair{"tho", "10.232.0.1", "10.232.0.2"};
  const netns::namespace_t& ns = pair.a;
  stdfs::path base, config, folder, outside;
  std::optional<model::device_id_t> id;
  conn::identity_t hostile{"hostile"};
  asio::io_context io;
  std::unique_ptr<session::bep_peer_t> peer;
  std::unique_ptr<process_t> daemon;
  std::size_t answered = 0;
  long most_resident = 0;
  long resident_before = 0, resident_after = 0;

  /// The whole attack, checking the daemon's answers and its folder; the resident figures
  /// (KiB) before, most during and after go into the members.
  void attack();
};

void DaemonHostile::attack() {
  ASSERT_TRUE(pair.ok) << "cannot make network namespaces (needs root and iproute2)";
  ASSERT_TRUE(id);
  auto served = random_text(3 * block + 10, 1);
  std::ofstream(folder / "served", std::ios::binary).write(served.data(), static_cast<std::streamsize>(served.size()));
  proto::Index empty;
  empty.set_folder("f");
  connect(0, session::frame_bytes(empty));
  // Settled: the daemon has announced its file and answers a request.
  ASSERT_TRUE(run_until([&] {
    for (auto* u : peer->all<proto::IndexUpdate>())
      if (u->files_size() > 0)
        return true;
    for (auto* u : peer->all<proto::Index>())
      if (u->files_size() > 0)
        return true;
    return false;
  })) << daemon->output();
  std::int32_t next_id = 0;
  auto request = [&](const std::string& folder_id, const std::string& name, std::int64_t offset, std::int32_t size) {
    proto::Request r;
    r.set_id(++next_id);
    r.set_folder(folder_id);
    r.set_name(name);
    r.set_offset(offset);
    r.set_size(size);
    peer->write(session::frame_bytes(r));
    return next_id;
  };
  // The figure before the attack is that of a daemon serving an honest peer: blocks asked for
  // at most 16 at a time, as many as the flood below gets.
  for (int round = 0; round < 25; ++round) {
    std::int32_t last = 0;
    for (int i = 0; i < 16; ++i)
      last = request("f", "served", std::int64_t{i % 3} * block, block);
    ASSERT_TRUE(run_until([&] { return responses().count(last) > 0; })) << daemon->output();
  }
  run_until([] { return false; }, 2s);
  auto before = daemon->memory_kib().second;
  ASSERT_GT(before, 0);
  most_resident = 0;

  // Requests out of range or naming what the daemon must not read.
  struct case_t {
    const char* what;
    std::string folder;
    std::string file;
    std::int64_t offset;
    std::int32_t size;
    proto::ErrorCode code;
  } cases[] = {
      {"the short last block", "f", "served", 3 * block, 10, proto::NO_BEP_ERROR},
      {"the largest size", "f", "served", 0, 2147483647, proto::GENERIC},
      {"the largest size past the end", "f", "served", 3 * block, 2147483647, proto::GENERIC},
      {"past the end", "f", "served", 3 * block, 11, proto::GENERIC},
      {"an offset far past the end", "f", "served", std::int64_t{1} << 40, 10, proto::GENERIC},
      {"a negative size", "f", "served", 0, -1, proto::GENERIC},
      {"an escaping name", "f", "../config/tallowmere.toml", 0, 10, proto::NO_SUCH_FILE},
      {"an absolute name", "f", "/etc/passwd", 0, 10, proto::NO_SUCH_FILE},
      {"a name with NUL", "f", std::string("served\0x", 8), 0, 10, proto::NO_SUCH_FILE},
      {"our temporary", "f", "served.tallowmere-tmp", 0, 10, proto::NO_SUCH_FILE},
      {"an unknown folder", "nope", "served", 0, 10, proto::NO_SUCH_FILE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto asked = request(c.folder, c.file, c.offset, c.size);
    const proto::Response* response = nullptr;
    ASSERT_TRUE(run_until([&] {
      auto all = responses();
      response = all.count(asked) ? all[asked] : nullptr;
      return response != nullptr;
    })) << daemon->output();
    EXPECT_EQ(response->code(), c.code);
    if (c.code == proto::NO_BEP_ERROR) {
      EXPECT_EQ(response->data(), served.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.size)));
    } else {
      EXPECT_TRUE(response->data().empty());
    }
  }

  std::printf("resident after the refused requests: %ld KiB\n", daemon->memory_kib().second);
  // A flood: every request gets an answer, a block or a refusal.
  auto first = next_id + 1;
  std::string burst;
  for (int i = 0; i < flood; ++i) {
    proto::Request r;
    r.set_id(++next_id);
    r.set_folder("f");
    r.set_name("served");
    r.set_offset(i % 2 ? std::int64_t{i % 3} * block : 0);
    r.set_size(i % 2 ? block : 2147483647);
    burst += session::frame_bytes(r);
  }
  peer->write(std::move(burst));
  ASSERT_TRUE(run_until([&] {
    auto all = responses();
    return all.size() >= static_cast<std::size_t>(next_id) || peer->closed();
  }, 600s)) << daemon->output();
  EXPECT_FALSE(peer->closed());
  auto all = responses();
  for (auto i = first; i <= next_id; ++i)
    if (!all.count(i)) {
      ADD_FAILURE() << "no answer to request " << i;
      break;
    }

  {
    std::size_t with_data = 0;
    for (auto& [at, r] : responses())
      with_data += at >= first && !r->data().empty();
    std::printf("resident after the flood: %ld KiB; %zu of %d requests answered with data\n",
                daemon->memory_kib().second, with_data, flood);
  }
  // Its index: a name under our temporary suffix, a link out of the folder then a file under
  // it, a file whose blocks come corrupt and one it says it lacks.
  auto corrupt = random_text(block, 2), lacking = random_text(70, 3), good = random_text(5000, 4);
  proto::IndexUpdate update;
  update.set_folder("f");
  std::int64_t sequence = 0;
  auto versioned = [&](proto::FileInfo* f) {
    f->set_sequence(++sequence);
    f->mutable_version()->add_counters()->set_id(42);
    f->mutable_version()->mutable_counters(0)->set_value(static_cast<std::uint64_t>(sequence));
  };
  *update.add_files() = record_of("x.tallowmere-tmp", {random_text(50, 5)}, ++sequence);
  auto* link = update.add_files();
  link->set_name("lnk");
  link->set_type(proto::SYMLINK);
  link->set_symlink_target(outside.string());
  link->set_modified_s(std::time(nullptr));
  versioned(link);
  peer->write(session::frame_bytes(update));
  // The link is made as the peer has it (never followed), then comes a file under it.
  ASSERT_TRUE(run_until([&] { return stdfs::is_symlink(folder / "lnk"); })) << daemon->output();
  update.clear_files();
  *update.add_files() = record_of("lnk/evil", {random_text(300, 6)}, ++sequence);
  *update.add_files() = record_of("corrupt", {corrupt}, ++sequence);
  *update.add_files() = record_of("lacking", {lacking}, ++sequence);
  *update.add_files() = record_of("good", {good}, ++sequence);
  peer->write(session::frame_bytes(update));
  std::set<std::string> asked_for;
  auto answer = [&](const proto::Request& r, proto::Response& response) {
    asked_for.insert(r.name());
    if (r.name() == "corrupt")
      response.set_data(random_text(block, 99));
    else if (r.name() == "good")
      response.set_data(good);
    else if (r.name() == "lnk/evil")
      response.set_data(random_text(300, 6)); // as announced, to see where it would land
    else
      return false;
    return true;
  };
  ASSERT_TRUE(run_until([&] {
    serve(answer);
    return stdfs::exists(folder / "good") && asked_for.count("corrupt") && asked_for.count("lacking");
  })) << fmt::format("asked for: {}", fmt::join(asked_for, ", ")) << daemon->output();
  run_until([&] {
    serve(answer);
    return false;
  }, 3s);
  EXPECT_FALSE(peer->closed());
  // Entries the daemon will not put on disk are given up as soon as they are refused, not
  // offered again and again: each block of them is asked for once at most.
  for (auto* name : {"x.tallowmere-tmp", "lnk/evil"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(daemon->wait_for(fmt::format("file 'docs/{}': refused on this device", name), 60s))
        << daemon->output();
    std::size_t asks = 0;
    for (auto* r : peer->all<proto::Request>())
      asks += r->name() == name;
    EXPECT_LE(asks, 1u);
  }

  // Names that escape the folder or cannot be one: the daemon refuses the update and ends the
  // connection.
  proto::IndexUpdate bad;
  bad.set_folder("f");
  for (auto& name : {std::string("../x"), outside.string() + "/x", std::string("a\0b", 3), std::string("x/../../x")})
    *bad.add_files() = record_of(name, {random_text(50, 5)}, ++sequence);
  peer->write(session::frame_bytes(bad));
  EXPECT_TRUE(run_until([&] {
    serve([](const proto::Request&, proto::Response& response) {
      response.set_data(random_text(50, 5));
      return true;
    });
    return peer->closed();
  })) << daemon->output();

  // Temporaries of the files that could not be had stay (without any of the corrupt bytes).
  auto expected_names = std::set<std::string>{"config",         "folder", "folder/served", "folder/good",
                                              "folder/corrupt.tallowmere-tmp", "folder/lacking.tallowmere-tmp",
                                              "outside"};
  if (stdfs::exists(folder / "corrupt.tallowmere-tmp")) {
    std::ifstream in(folder / "corrupt.tallowmere-tmp", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str().find(random_text(block, 99).substr(0, 64)), std::string::npos);
  }
  for (auto& name : names()) {
    if (!name.starts_with("config/") && !name.starts_with(".config") && !name.starts_with("daemon-") &&
        name != "folder/lnk") {
      EXPECT_TRUE(expected_names.count(name)) << name;
    }
  }
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_FALSE(stdfs::exists(folder / "corrupt"));
  EXPECT_EQ(stdfs::file_size(folder / "good"), good.size());

  sample();
  resident_before = before;
  resident_after = daemon->memory_kib().second;
  std::printf("resident: %ld KiB before, %ld KiB most during, %ld KiB after\n", before, most_resident,
              resident_after);
}

TEST_F(DaemonHostile, AnAttackIsRefusedAndNothingLeavesTheFolder) { attack(); }

TEST_F(DaemonHostile, TheDaemonsMemoryStaysUnderTwiceItsFigureBeforeAnAttack) {
#if defined(TALLOWMERE_SANITIZED)
  GTEST_SKIP() << "a sanitized daemon's resident set is mostly the sanitizer's shadow memory and its "
                  "quarantine of freed blocks, not what the daemon holds; the attack itself runs in "
                  "AnAttackIsRefusedAndNothingLeavesTheFolder";
#endif
  attack();
  EXPECT_LT(most_resident, 2 * resident_before) << daemon->output();
  EXPECT_LT(resident_after, 2 * resident_before);
}

TEST_F(DaemonHostile, APeerThatEndsItsSessionAndComesBackIsDialledAgainEachTime) {
  ASSERT_TRUE(pair.ok) << "cannot make network namespaces (needs root and iproute2)";
  ASSERT_TRUE(id);
  proto::Index empty;
  empty.set_folder("f");
  for (int round = 0; round < comebacks; ++round) {
    SCOPED_TRACE(round);
    // Each time a new listener announced by local discovery: dialled, shaken hands with.
    ASSERT_NO_FATAL_FAILURE(connect(0, session::frame_bytes(empty)));
    ASSERT_TRUE(run_until([&] { return !peer->all<proto::ClusterConfig>().empty(); })) << daemon->output();
    peer->close();
  }
}

} // namespace
} // namespace tallowmere::test::daemon
