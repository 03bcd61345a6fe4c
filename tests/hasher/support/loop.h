#pragma once
// Real hashing-thread loops for tests, and a requester actor that records the answers it gets.
// Every wait has a deadline.

#include "hasher/messages.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "trellis/builder.h"
#include "trellis/thread/supervisor_thread.h"
#include "trellis/trellis.h"

#include <atomic>
#include <deque>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace hasher_test {

using namespace tallowmere;

/// Keeps every line logged through it; lookups take the sink's own lock, so a line seen by the
/// test happened before whatever the test does next.
class journal_sink_t : public spdlog::sinks::base_sink<std::mutex> {
public:
  bool contains(const std::string& text);
  std::size_t count(const std::string& text);

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

private:
  std::vector<std::string> lines_;
};

/// Installs trace-level loggers "hasher" and "net" writing into one journal.
std::shared_ptr<journal_sink_t> install_journal();

/// Reproducible random bytes.
std::string random_block(std::size_t size, std::uint32_t seed);

/// Waits for the predicate; false when the deadline passed first.
bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds deadline = std::chrono::seconds(30));

/// A thread context with its root supervisor of type Sup, run on a thread of its own.
struct thread_loop_t {
  boost::intrusive_ptr<trellis::thread::system_context_thread_t> ctx{new trellis::thread::system_context_thread_t()};
  std::thread thread;
  std::future<void> done;

  void start();
  /// Aborts the program when the loop does not end before the deadline (a hang must fail fast).
  void join(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  ~thread_loop_t() { join(); }
};

/// An actor registered under a name: the coordinator for the hashing threads' supervisors, or a
/// hasher that never answers (it keeps the digest requests it gets).
struct stand_in_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  std::string name;
  bool swallow = false;
};

template <typename Actor> class stand_in_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;
  builder_t&& name(std::string value, bool swallow = false) && {
    this->config.name = std::move(value);
    this->config.swallow = swallow;
    return std::move(this->self());
  }
};

class stand_in_t : public trellis::actor_base_t {
public:
  using config_t = stand_in_config_t;
  template <typename Actor> using config_builder_t = stand_in_config_builder_t<Actor>;
  explicit stand_in_t(config_t& config) : trellis::actor_base_t(config), name_{config.name}, swallow_{config.swallow} {}
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;
  std::atomic<std::size_t> swallowed{0};

private:
  void on_digest(hasher::message::digest_request_t& request) noexcept;
  std::string name_;
  bool swallow_;
  std::vector<trellis::message_ptr_t> kept_;
};

/// Sends requests when told to and keeps every response it receives.
class requester_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  struct digest_t {
    trellis::extended_error_ptr_t error;
    std::string data;
    std::uint32_t block_index;
    trellis::message_ptr_t custom;
    std::string digest;
    std::uint32_t weak;
    boost::system::error_code read_error;
    std::vector<hasher::block_digest_t> run;
  };
  /// Where a block lies in a file, for a hasher to read; with `count` above 1 a run of blocks
  /// from there.
  struct place_t {
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t count = 1;
    std::uint32_t last_size = 0;
  };
  struct validation_t {
    trellis::extended_error_ptr_t error;
    bool valid;
  };

  /// Asks, from the requester's own thread, for the digest of each block.
  void ask_digests(const trellis::address_ptr_t& to, std::vector<std::string> blocks, trellis::duration_t timeout);
  void ask_validation(const trellis::address_ptr_t& to, std::string block, std::string hash,
                      trellis::duration_t timeout);
  /// The same for blocks named by their place in `source`, read by the hasher; block index i
  /// is `places[i]`.
  void ask_reads(const trellis::address_ptr_t& to, hasher::read_source_ptr_t source, std::vector<place_t> places,
                 trellis::duration_t timeout);

  std::mutex mutex;
  std::vector<digest_t> digests;
  std::vector<validation_t> validations;
  std::atomic<std::size_t> answered{0};
  std::deque<std::string> kept_blocks; // owns the bytes that validation requests view; never moved

private:
  struct go_digests_t {
    trellis::address_ptr_t to;
    std::vector<std::string> blocks;
    trellis::duration_t timeout;
  };
  struct go_validation_t {
    trellis::address_ptr_t to;
    std::string block;
    std::string hash;
    trellis::duration_t timeout;
  };
  struct go_reads_t {
    trellis::address_ptr_t to;
    hasher::read_source_ptr_t source;
    std::vector<place_t> places;
    trellis::duration_t timeout;
  };
  void on_go_digests(trellis::message_t<go_digests_t>& message) noexcept;
  void on_go_reads(trellis::message_t<go_reads_t>& message) noexcept;
  void on_go_validation(trellis::message_t<go_validation_t>& message) noexcept;
  void on_digest(hasher::message::digest_response_t& message) noexcept;
  void on_validation(hasher::message::validation_response_t& message) noexcept;
};

} // namespace hasher_test
