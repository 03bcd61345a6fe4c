#pragma once
// Stand-ins of the network side for the scan and fs-supervisor tests: a coordinator that applies
// and records what reaches its address and answers model requests, and a hasher proxy that keeps
// digest requests until the test lets it answer them, in any order. Both register their names.
// What they record is read under their mutex, so a test thread may look while their loop runs.

#include "hasher/messages.h"
#include "hasher/support/loop.h"
#include "fs/messages.h"
#include "model/diff/modify/local_update.h"
#include "model/messages.h"
#include "proto/bep.pb.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tallowmere::test::scan {

template <typename P> using message_t = trellis::message_t<P>;
using model_update_t = message_t<model::payload::model_update_t>;
using block_update_t = message_t<model::payload::block_update_t>;
using contact_update_t = message_t<model::payload::contact_update_t>;
using io_error_t = message_t<model::payload::io_error_t>;
using model_request_t = trellis::request_message_t<model::payload::model_request_t>;

/// Trace-level loggers "fs", "scan::actor", "hasher" and "net" writing into one journal.
std::shared_ptr<hasher_test::journal_sink_t> install_journal();

/// One diff or message that reached the coordinator, as plain values.
struct update_t {
  std::string kind; ///< "local_update", "file_availability", "lock_file", "blocks_availability", other: the type
  std::string name; ///< the file's name
  proto::FileInfo file; ///< local_update: the record
  std::int64_t index = 0; ///< blocks_availability: the last block; lock_file: 1 locked, 0 unlocked
  bool own = false;       ///< `custom` was set by the sender
  std::optional<model::diff::modify::local_update_t::basis_t> basis; ///< local_update: what it was judged against
};

struct io_error_entry_t {
  std::string path;
  boost::system::error_code ec;
};

struct coordinator_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  model::cluster_ptr_t cluster;                  ///< applies every update to it when set
  std::function<model::cluster_ptr_t()> replica; ///< answers model requests with a fresh one
};

template <typename Actor> class coordinator_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;
  builder_t&& cluster(model::cluster_ptr_t value) && {
    this->config.cluster = std::move(value);
    return std::move(this->self());
  }
  builder_t&& replica(std::function<model::cluster_ptr_t()> value) && {
    this->config.replica = std::move(value);
    return std::move(this->self());
  }
};

/// Registered as "net::coordinator"; its handlers at its own address are the first there.
class coordinator_t : public trellis::actor_base_t {
public:
  using config_t = coordinator_config_t;
  template <typename Actor> using config_builder_t = coordinator_config_builder_t<Actor>;
  enum class answer_t { at_once, hold, with_error };

  explicit coordinator_t(config_t& config);
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  /// How model requests are answered from now on; a held one is answered by `release`.
  void set_answer(answer_t value);
  /// From any thread: answers the held model requests.
  void release();
  /// From any thread: sends the diff to our own address, as an actor sending an update would.
  void post(model::diff::cluster_diff_ptr_t diff);
  void post(model::diff::block_diff_ptr_t diff);
  void post(model::diff::contact_diff_ptr_t diff);

  std::vector<update_t> updates() const;
  std::vector<io_error_entry_t> io_errors() const;
  std::vector<std::string> completed() const;
  std::size_t model_requests() const;
  std::size_t apply_failures() const;
  /// Model update messages received (an aggregate counts once; `updates` lists its children).
  std::size_t model_updates() const;
  /// Scans completed so far; wait on it to learn of the next one.
  std::atomic<std::uint32_t> completions{0};
  /// The cluster it applies to; read it only once its loop has ended.
  const model::cluster_ptr_t& get_cluster() const noexcept { return cluster_; }

private:
  struct release_t {};
  void on_model_update(model_update_t& message) noexcept;
  void on_block_update(block_update_t& message) noexcept;
  void on_contact_update(contact_update_t& message) noexcept;
  void on_io_error(io_error_t& message) noexcept;
  void on_scan_completed(fs::message::scan_completed_t& message) noexcept;
  void on_model_request(model_request_t& message) noexcept;
  void on_release(trellis::message_t<release_t>& message) noexcept;
  void answer(model_request_t& request) noexcept;

  model::cluster_ptr_t cluster_;
  std::function<model::cluster_ptr_t()> replica_;
  mutable std::mutex mutex_;
  answer_t answer_ = answer_t::at_once;
  std::vector<trellis::message_ptr_t> held_;
  std::vector<update_t> updates_;
  std::vector<io_error_entry_t> io_errors_;
  std::vector<std::string> completed_;
  std::size_t model_requests_ = 0;
  std::size_t apply_failures_ = 0;
  std::size_t model_updates_ = 0;
};

/// Registered as "net::hasher_proxy"; keeps digest requests until `answer` (same thread only:
/// for the deterministic back end).
class proxy_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  /// Answers every kept request with its true digests, newest first when `reverse`; a block
  /// whose index is in `wrong` gets a digest that matches nothing. A block named by its place
  /// in a file is read only now, and a failed read is answered with its error; a run of
  /// blocks is answered as a hasher would, with the digests read before a failed read.
  std::size_t answer(bool reverse, const std::vector<std::uint32_t>& wrong = {});
  std::size_t held() const noexcept { return held_.size(); }
  std::size_t most_held = 0;
  std::size_t received = 0;
  std::vector<const char*> buffers; ///< where each request's bytes were, in answer order

private:
  void on_digest(hasher::message::digest_request_t& request) noexcept;
  void answer_run(hasher::message::digest_request_t& request, const std::vector<std::uint32_t>& wrong);
  std::vector<boost::intrusive_ptr<hasher::message::digest_request_t>> held_;
};

/// The network side as the fs thread sees it: a thread with the registry, the coordinator
/// stand-in and the real hasher proxy, and `hashers` hashing threads; each thread spins `poll`
/// for a message from another before it sleeps.
struct network_t {
  explicit network_t(std::uint32_t hashers, model::cluster_ptr_t cluster = {},
                     std::function<model::cluster_ptr_t()> replica = {},
                     trellis::duration_t poll = trellis::supervisor_config_t{nullptr}.poll_duration);
  ~network_t() { stop(); }
  void start();
  /// Ends the network side; the fs side and the hashers follow it. Joins every loop it runs.
  void stop();
  const trellis::address_ptr_t& registry() const noexcept { return sup->get_registry_address(); }

  hasher_test::thread_loop_t loop;
  std::deque<hasher_test::thread_loop_t> hashing;
  boost::intrusive_ptr<trellis::thread::supervisor_thread_t> sup;
  boost::intrusive_ptr<coordinator_t> coordinator;
  bool stopped = false;
};

} // namespace tallowmere::test::scan
