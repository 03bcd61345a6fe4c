#pragma once
// The file actor on a real fs thread, driven by real diffs: a network thread with a coordinator
// stand-in that applies every update to its cluster and relays it, and a small fs supervisor
// that applies the same updates to its replica before the file actor visits them and spawns the
// file actor through the runtime's spawner. Files go to a temporary folder with a sentinel
// directory beside it that nothing may touch. Every wait has a deadline.

#include "fs/file_actor.h"
#include "model/diff/modify/block_diffs.h"
#include "model/version.h"

#include "trellis/builder.h"
#include "trellis/thread/supervisor_thread.h"
#include "trellis/trellis.h"

#include <boost/filesystem/path.hpp>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallowmere::test::file_actor {

namespace bfs = boost::filesystem;
using namespace std::chrono_literals;

inline constexpr std::int32_t block = 128 << 10;
inline constexpr std::int64_t mtime = 1500000000;

boost::system::error_code sys(int value);
std::string digest(char fill);
std::string slurp(const bfs::path& path);
/// Writes the bytes, making the parent directories.
void spill(const bfs::path& path, const std::string& bytes);
bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds deadline = 60s);

/// The bytes of block `index` of a test file: distinct per file and per block.
std::string block_data(char file, std::size_t index, std::int32_t size = block);
/// A regular file of the peer with `blocks` blocks of `block_size`, the last `tail` bytes long
/// when not 0; the blocks' hashes are made from `id` (else the name's first letter); modified at
/// `mtime` + `version`.
proto::FileInfo peer_file(std::string name, std::size_t blocks, std::int32_t tail = 0, char id = 0,
                          std::uint64_t version = 1, std::int32_t block_size = block);
/// A record without blocks: an empty file, a directory or a link, deleted or not.
proto::FileInfo peer_entry(std::string name, proto::FileInfoType type, std::string target = {}, bool deleted = false);

/// Keeps every line logged through it; lookups take the sink's own lock.
class journal_t : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::size_t count(const std::string& text);

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

private:
  std::vector<std::string> lines_;
};

struct call_t {
  std::function<void()> fn;
};
struct settle_t {
  int round;
  /// When set, the fs thread waits for it on arrival: what is relayed behind waits too.
  std::shared_future<void> hold = {};
};
struct response_t {
  boost::system::error_code ec;
  std::string data;
};
/// A refusal the file actor sent: the peer's record it names and why.
struct refusal_t {
  std::string name;
  std::string device_id;
  model::version_t version;
  boost::system::error_code ec;
};

/// The network side: applies each update to its cluster before relaying it, runs test code on
/// its thread, and keeps the acknowledgements and block responses it gets.
class coordinator_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void publish(model::diff::cluster_diff_ptr_t diff);
  void publish(model::diff::block_diff_ptr_t diff);
  /// A block request as a controller hands it on; the answer is kept under the request's id.
  void ask(const trellis::address_ptr_t& file_actor, std::string name, std::int64_t offset, std::int32_t size);

  model::cluster_ptr_t cluster;
  trellis::address_ptr_t fs_supervisor;
  std::atomic<int> failures{0};
  int requests = 0;

  std::mutex mutex; // guards what the test thread reads below
  std::vector<std::string> acks;
  std::vector<refusal_t> refusals;
  std::map<int, response_t> responses;

private:
  void on_model_update(trellis::message_t<model::payload::model_update_t>& message) noexcept;
  void on_block_update(trellis::message_t<model::payload::block_update_t>& message) noexcept;
  void on_call(trellis::message_t<call_t>& message) noexcept;
  void on_settle(trellis::message_t<settle_t>& message) noexcept;
  void on_block_response(fs::message::block_response_t& message) noexcept;
};

struct fs_supervisor_config_t : trellis::supervisor_config_t {
  using trellis::supervisor_config_t::supervisor_config_t;
  model::cluster_ptr_t cluster;
  std::uint32_t mru_size = 128;
  std::function<int(int)> sync;
};

template <typename Supervisor>
class fs_supervisor_config_builder_t : public trellis::supervisor_config_builder_t<Supervisor> {
  using parent_t = trellis::supervisor_config_builder_t<Supervisor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;
  builder_t&& replica(model::cluster_ptr_t cluster, std::uint32_t mru_size) && {
    this->config.cluster = std::move(cluster);
    this->config.mru_size = mru_size;
    return std::move(this->self());
  }
  builder_t&& sync(std::function<int(int)> value) && {
    this->config.sync = std::move(value);
    return std::move(this->self());
  }
};

/// The fs side as the fs supervisor sets it up: subscribed at the coordinator before any file
/// actor exists, so each update is applied to the replica before the file actor visits it; the
/// file actor is spawned with a restart period of 1 s, again only after a failure.
class fs_supervisor_t : public trellis::thread::supervisor_thread_t {
public:
  using config_t = fs_supervisor_config_t;
  template <typename Supervisor> using config_builder_t = fs_supervisor_config_builder_t<Supervisor>;

  explicit fs_supervisor_t(config_t& config);
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  void on_start() noexcept override;

  std::atomic<int> settled{0};
  std::atomic<int> failures{0};
  std::mutex mutex; // guards file_actor
  trellis::address_ptr_t file_actor;

private:
  void on_model_update(trellis::message_t<model::payload::model_update_t>& message) noexcept;
  void on_block_update(trellis::message_t<model::payload::block_update_t>& message) noexcept;
  void on_settle(trellis::message_t<settle_t>& message) noexcept;

  model::cluster_ptr_t cluster_;
  std::uint32_t mru_size_;
  std::function<int(int)> sync_;
  trellis::address_ptr_t coordinator_;
};

struct thread_loop_t {
  boost::intrusive_ptr<trellis::thread::system_context_thread_t> ctx{new trellis::thread::system_context_thread_t()};
  std::thread thread;
  std::future<void> done;

  void start();
  /// Aborts when the loop does not end before the deadline: a hang must fail.
  void join();
  ~thread_loop_t() { join(); }
};

/// What the block transactions report: file name and block -> errors counted. Shared with their
/// callbacks, which may run after the rig is gone; nothing is sent once it is closed.
struct outbox_t {
  std::mutex mutex;
  bool open = true;
  std::map<std::pair<std::string, std::uint32_t>, int> outcomes;
};

/// Both threads and the folder "f" at `root`, shared with the peer 'P'. The model helpers run on
/// the network thread, from the coordinator's cluster.
struct rig_t {
  /// `sync` stands in for the disk's fsync(2) of finished downloads when given.
  explicit rig_t(std::uint32_t mru_size = 128, std::function<int(int)> sync = {});
  ~rig_t();

  /// Lines "fs::file_actor, on_start": how many file actors have started.
  std::size_t starts();
  /// Runs `fn` on the network thread and waits for it.
  void on_network(std::function<void()> fn);
  /// Returns once the fs thread has handled everything relayed so far, and what that caused,
  /// finished downloads syncing in the background included.
  void settle();
  /// One pass of a message through the network thread and then the fs thread; syncs in the
  /// background are not waited for.
  void round();
  /// Holds the fs thread once it has handled what is relayed so far, until `release` (or the
  /// end of the returned object): the network side then applies updates the fs side has not
  /// seen and cannot answer yet.
  struct fs_hold_t {
    std::promise<void> gate;
    bool released = false;
    void release() {
      if (!std::exchange(released, true))
        gate.set_value();
    }
    ~fs_hold_t() { release(); }
  };
  std::unique_ptr<fs_hold_t> hold_fs();

  model::folder_info_ptr_t info(char device) const;
  model::file_info_ptr_t peer(std::string_view name) const;
  model::file_info_ptr_t local(std::string_view name) const;

  /// The peer's index update with these records.
  void index(std::vector<proto::FileInfo> files);
  /// The same, on the network thread, between other updates published there.
  void publish_index(const std::vector<proto::FileInfo>& files);
  void clone(std::string name);
  /// What a scan of this device would record (its blocks present locally).
  void scan(proto::FileInfo file);
  /// A transaction reports as the controller would: acknowledged when no write failed, else
  /// rejected.
  model::diff::modify::dispose_callback_t outcome();
  void append(std::string name, std::uint32_t index, std::string data);
  /// Copies block `index` of the peer's file from wherever the model has it locally.
  void clone_block(std::string name, std::uint32_t index, std::string expected_source);
  void finish(std::string name);

  /// The errors counted on a transaction; -1 while it has not reported.
  int errors_of(const std::string& name, std::uint32_t index);
  /// Names of the files the file actor acknowledged as finished.
  std::vector<std::string> acks();
  /// The refusals of peer records the file actor sent, in order.
  std::vector<refusal_t> refusals();
  /// Asks the current file actor for a block and waits for the answer.
  response_t read(std::string name, std::int64_t offset, std::int32_t size);
  /// Names of everything in the sentinel directory, with the size and a hash of each file.
  std::map<std::string, std::string> sentinel_listing() const;

  std::shared_ptr<journal_t> journal = std::make_shared<journal_t>();
  std::shared_ptr<outbox_t> outbox = std::make_shared<outbox_t>();
  bfs::path base;
  bfs::path root;
  bfs::path sentinel;
  thread_loop_t network, files;
  boost::intrusive_ptr<trellis::thread::supervisor_thread_t> net_sup;
  boost::intrusive_ptr<coordinator_t> coordinator;
  boost::intrusive_ptr<fs_supervisor_t> fs_sup;
  int rounds = 0;
};

} // namespace tallowmere::test::file_actor
