// A whole daemon (real coordinator, store, sessions, controllers, fs side and hashing threads)
// against a scripted peer that speaks raw BEP over TLS: what the daemon pulls from it stays
// within the request bounds and is verified before it reaches a file, and what the peer asks
// of the daemon is checked before anything is read.

#include "net/support/bep_peer.h"
#include "net/support/connection_stand_ins.h"
#include "net/support/daemon_pair.h"

#include "hasher/digest.h"
#include "model/diff/modify/update_contact.h"
#include "model/folder.h"
#include "model/folder_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace tallowmere::test::pair {
namespace {

namespace sfs = std::filesystem;
constexpr std::int32_t block = 128 << 10;
constexpr int big_blocks = 40;

std::string read_all(const sfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// A file of the scripted peer: its blocks' contents, by index.
struct remote_file_t {
  std::string name;
  std::vector<std::string> blocks;
  std::string content() const {
    std::string out;
    for (auto& b : blocks)
      out += b;
    return out;
  }
};

proto::FileInfo record_of(const remote_file_t& file, std::int64_t sequence) {
  return session::peer_file_record(file.name, file.blocks, block, sequence, 1700000000);
}

struct Hostile : ::testing::Test {
  Hostile() {
    EXPECT_TRUE(p.a->launch());
    p.a->befriend(hostile.id, "hostile", "f");
    root = p.a->folder_path("f");
    sfs::create_directories(root);
  }

  /// Connects the daemon to the scripted peer, which announces the files (after `extra`).
  void connect(const std::vector<remote_file_t>& files, const std::vector<proto::FileInfo>& extra = {}) {
    auto uri = *utils::parse("tcp://127.0.0.1:" + std::to_string(peer.port()) + "/");
    p.a->contact(new model::diff::modify::update_contact_t(p.a->cluster(), hostile.id, {uri}));
    ASSERT_TRUE(p.run_until([&] { return peer.ready(); }));
    proto::ClusterConfig config;
    auto* folder = config.add_folders();
    folder->set_id("f");
    folder->set_label("docs");
    auto* own = folder->add_devices();
    own->set_id(std::string(hostile.id.get_sha256()));
    own->set_index_id(7);
    own->set_max_sequence(static_cast<std::int64_t>(files.size() + extra.size()));
    auto* theirs = folder->add_devices();
    theirs->set_id(std::string(p.a->id().get_sha256()));
    proto::Index index;
    index.set_folder("f");
    std::int64_t sequence = 0;
    for (auto record : extra) {
      record.set_sequence(++sequence);
      record.mutable_version()->add_counters()->set_id(42);
      record.mutable_version()->mutable_counters(0)->set_value(static_cast<std::uint64_t>(sequence));
      *index.add_files() = record;
    }
    for (auto& file : files)
      *index.add_files() = record_of(file, ++sequence);
    peer.write(session::hello_bytes("hostile") + session::frame_bytes(config) + session::frame_bytes(index));
  }

  /// Answers the daemon's new Requests: the block's bytes, or what `answer` makes of them.
  void serve(const std::vector<remote_file_t>& files,
             const std::function<bool(const proto::Request&, proto::Response&)>& answer = {}) {
    auto requests = peer.all<proto::Request>();
    for (; answered < requests.size(); ++answered) {
      auto& r = *requests[answered];
      proto::Response response;
      response.set_id(r.id());
      if (answer && answer(r, response)) {
        peer.write(session::frame_bytes(response));
        continue;
      }
      for (auto& f : files)
        if (f.name == r.name())
          response.set_data(f.blocks[static_cast<std::size_t>(r.offset() / block)]);
      peer.write(session::frame_bytes(response));
    }
  }

  model::file_info_ptr_t peer_file(const std::string& name) const {
    auto info = p.a->cluster().get_folders().by_id("f")->get_folder_infos().by_device_id(hostile.id.get_sha256());
    return info ? info->get_file_infos().by_name(name) : model::file_info_ptr_t{};
  }

  pair_t p{2};
  conn::identity_t hostile{"hostile"};
  session::bep_peer_t peer{p.io, hostile.pair};
  sfs::path root;
  std::size_t answered = 0;
};

TEST_F(Hostile, RequestsInFlightStayBoundedAndEveryBlockIsVerified) {
  remote_file_t big{"big", {}};
  for (int i = 0; i < big_blocks; ++i)
    big.blocks.push_back(random_bytes(block, static_cast<unsigned>(i)));
  big.blocks.back().resize(1000);
  remote_file_t good{"good", {random_bytes(5000, 100)}};
  remote_file_t bad{"bad", {random_bytes(block, 101), random_bytes(10, 102)}};
  remote_file_t missing{"missing", {random_bytes(70, 103)}};
  remote_file_t temporary{"x.tallowmere-tmp", {random_bytes(60, 104)}};
  std::vector<remote_file_t> files{big, good, bad, missing, temporary};
  connect(files);

  // Unanswered, the requests stop at one more than blocks_max_requested.
  auto limit = p.a->cfg.bep_config.blocks_max_requested + 1;
  ASSERT_TRUE(p.run_until([&] { return peer.all<proto::Request>().size() >= limit; }));
  run_for(p.io, 300ms);
  EXPECT_EQ(peer.all<proto::Request>().size(), limit);

  // Then: wrong bytes for one block of "bad", an error for "missing", the truth for the rest.
  std::size_t most_in_flight = 0;
  auto done = p.run_until([&] {
    most_in_flight = std::max(most_in_flight, peer.all<proto::Request>().size() - answered);
    serve(files, [&](const proto::Request& r, proto::Response& response) {
      if (r.name() == "bad" && r.offset() == 0) {
        response.set_data(random_bytes(block, 999));
        return true;
      }
      if (r.name() == "missing") {
        response.set_code(proto::NO_SUCH_FILE);
        return true;
      }
      return false;
    });
    return read_all(root / "big") == big.content() && read_all(root / "good") == good.content() &&
           peer_file("bad") && peer_file("bad")->is_unreachable() && peer_file("missing") &&
           peer_file("missing")->is_unreachable();
  });
  ASSERT_TRUE(done);
  run_for(p.io, 300ms);
  EXPECT_LE(most_in_flight, limit);
  // Nothing of the bad data, nothing of the refused answer, nothing under our temporary suffix.
  EXPECT_FALSE(sfs::exists(root / "bad"));
  EXPECT_FALSE(sfs::exists(root / "missing"));
  EXPECT_FALSE(sfs::exists(root / "x.tallowmere-tmp"));
  EXPECT_FALSE(peer.closed());
  EXPECT_EQ(controllers_for(*p.a, hostile.id), 1u);
  // Every write slot is back.
  EXPECT_EQ(p.a->cluster().get_write_requests(),
            static_cast<std::int32_t>(p.a->cfg.bep_config.blocks_simultaneous_write));
}

namespace {
/// A peer's record of "lnk", a link to `outside`, a directory made beside the folder.
proto::FileInfo link_out_of_the_folder(const sfs::path& outside) {
  sfs::create_directories(outside);
  proto::FileInfo link;
  link.set_name("lnk");
  link.set_type(proto::SYMLINK);
  link.set_symlink_target(outside.string());
  link.set_modified_s(1700000000);
  return link;
}
} // namespace

TEST_F(Hostile, ASymlinkOutOfTheFolderLeadsNoFileOutOfIt) {
  auto outside = root.parent_path() / "outside";
  auto link = link_out_of_the_folder(outside);
  connect({}, {link});
  // The link is made as the peer has it (and never followed)...
  ASSERT_TRUE(p.run_until([&] { return sfs::is_symlink(root / "lnk"); }));
  // ...then a file under it.
  remote_file_t under{"lnk/evil", {random_bytes(300, 5)}};
  remote_file_t fine{"fine", {random_bytes(200, 6)}};
  std::vector<remote_file_t> files{under, fine};
  proto::IndexUpdate update;
  update.set_folder("f");
  *update.add_files() = record_of(under, 2);
  *update.add_files() = record_of(fine, 3);
  peer.write(session::frame_bytes(update));
  ASSERT_TRUE(p.run_until([&] {
    serve(files);
    return read_all(root / "fine") == fine.content() && peer_file("lnk/evil") &&
           peer_file("lnk/evil")->is_unreachable();
  }));
  run_for(p.io, 300ms);
  serve(files);
  EXPECT_TRUE(sfs::is_empty(outside)) << sfs::directory_iterator(outside)->path();
  EXPECT_FALSE(peer.closed());
}

TEST_F(Hostile, ALinkListedAfterAFileUnderItsNameIsRefusedAndTheSessionGoesOn) {
  auto outside = root.parent_path() / "outside";
  auto link = link_out_of_the_folder(outside);
  remote_file_t under{"lnk/evil", {random_bytes(300, 5)}};
  remote_file_t fine{"fine", {random_bytes(200, 6)}};
  std::vector<remote_file_t> files{under, fine};
  // One index: the file under "lnk" first, then "lnk" as a link out of the folder. Which of the
  // two the file actor takes up first is not fixed: either the file lands in a directory and the
  // link is refused, or the link is made and the file under it is refused.
  connect({fine}, {record_of(under, 0), link});
  auto settled = [&] {
    auto lnk = sfs::symlink_status(root / "lnk");
    if (sfs::is_directory(lnk))
      return read_all(root / "lnk" / "evil") == under.content();
    return sfs::is_symlink(lnk);
  };
  ASSERT_TRUE(p.run_until([&] {
    serve(files);
    return read_all(root / "fine") == fine.content() && settled();
  }));
  run_for(p.io, 300ms);
  serve(files);
  EXPECT_TRUE(settled());
  EXPECT_TRUE(sfs::is_empty(outside)) << sfs::directory_iterator(outside)->path();
  EXPECT_FALSE(peer.closed());
  EXPECT_EQ(controllers_for(*p.a, hostile.id), 1u);
}

TEST_F(Hostile, ItsRequestsAreCheckedBeforeAnythingIsRead) {
  auto data = random_bytes(3 * block + 10, 7);
  std::ofstream(root / "served", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(p.a->scan("f"));
  connect({});
  ASSERT_TRUE(p.run_until([&] { return !peer.all<proto::IndexUpdate>().empty() || !peer.all<proto::Index>().empty(); }));

  struct case_t {
    const char* name;
    std::string folder;
    std::string file;
    std::int64_t offset;
    std::int32_t size;
    proto::ErrorCode code;
  } cases[] = {
      {"a block", "f", "served", block, block, proto::NO_BEP_ERROR},
      {"the short last block", "f", "served", 3 * block, 10, proto::NO_BEP_ERROR},
      {"the largest size", "f", "served", 0, 2147483647, proto::GENERIC},
      {"a negative size", "f", "served", 0, -1, proto::GENERIC},
      {"past the end", "f", "served", 3 * block, 11, proto::GENERIC},
      {"an offset far past the end", "f", "served", std::int64_t{1} << 40, 10, proto::GENERIC},
      {"a negative offset", "f", "served", -block, block, proto::GENERIC},
      {"an escaping name", "f", "../x", 0, 10, proto::NO_SUCH_FILE},
      {"an absolute name", "f", "/etc/x", 0, 10, proto::NO_SUCH_FILE},
      {"a name with NUL", "f", std::string("a\0b", 3), 0, 10, proto::NO_SUCH_FILE},
      {"our temporary", "f", "served.tallowmere-tmp", 0, 10, proto::NO_SUCH_FILE},
      {"an unknown folder", "nope", "served", 0, 10, proto::NO_SUCH_FILE},
  };
  std::int32_t id = 1000;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Request r;
    r.set_id(++id);
    r.set_folder(c.folder);
    r.set_name(c.file);
    r.set_offset(c.offset);
    r.set_size(c.size);
    peer.write(session::frame_bytes(r));
    const proto::Response* response = nullptr;
    ASSERT_TRUE(p.run_until([&] {
      for (auto* got : peer.all<proto::Response>())
        if (got->id() == id)
          response = got;
      return response != nullptr;
    }));
    EXPECT_EQ(response->code(), c.code);
    if (c.code == proto::NO_BEP_ERROR)
      EXPECT_EQ(response->data(), data.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.size)));
    else
      EXPECT_TRUE(response->data().empty());
  }
  EXPECT_FALSE(peer.closed());
  EXPECT_EQ(controllers_for(*p.a, hostile.id), 1u);
}

} // namespace
} // namespace tallowmere::test::pair
