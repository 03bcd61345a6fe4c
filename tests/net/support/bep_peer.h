#pragma once
// Helpers of the peer session tests: the peer's side of one BEP connection (a TLS server with
// a certificate of its own, on the test's event loop, speaking raw frames written with our
// codec), the controller and coordinator stand-ins a session talks to, and a capture of the
// log lines.

#include "hasher/digest.h"
#include "model/messages.h"
#include "net/messages.h"
#include "proto/bep_support.h"
#include "utils/tls.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::test::session {

/// A scripted peer's file record by its blocks: one version counter of the peer (id 42) at
/// `sequence`, blocks of `block_size` hashed as our hashers do.
inline proto::FileInfo peer_file_record(const std::string& name, const std::vector<std::string>& blocks,
                                        std::int32_t block_size, std::int64_t sequence, std::int64_t modified_s) {
  proto::FileInfo f;
  f.set_name(name);
  f.set_type(proto::FILE);
  f.set_block_size(block_size);
  f.set_modified_s(modified_s);
  f.set_sequence(sequence);
  auto* counter = f.mutable_version()->add_counters();
  counter->set_id(42);
  counter->set_value(static_cast<std::uint64_t>(sequence));
  std::int64_t offset = 0;
  for (auto& data : blocks) {
    auto* b = f.add_blocks();
    b->set_offset(offset);
    b->set_size(static_cast<std::int32_t>(data.size()));
    b->set_hash(hasher::digest_block(data).digest);
    offset += static_cast<std::int64_t>(data.size());
  }
  f.set_size(offset);
  return f;
}

/// The bytes of a hello or of one frame, as our codec writes them.
std::string hello_bytes(std::string_view device_name);
template <typename T> std::string frame_bytes(const T& message) {
  fmt::memory_buffer buffer;
  proto::write_frame(buffer, message);
  return std::string(buffer.data(), buffer.size());
}

/// A TLS context (either role) with the key pair, asking for the other side's certificate and
/// taking any.
boost::asio::ssl::context peer_context(const utils::key_pair_t& own);

/// An Index of a folder and no files: the frame tests use its name as a payload.
inline proto::Index index_named(const std::string& folder) {
  proto::Index index;
  index.set_folder(folder);
  return index;
}

/// Accepts one connection on 127.0.0.1 (a system-chosen port) and shakes hands as the TLS
/// server with its own certificate, asking for the client's. Then it reads and parses
/// everything the other side sends, and writes what the test gives it, in order.
class bep_peer_t {
public:
  bep_peer_t(boost::asio::io_context& io, const utils::key_pair_t& own);
  ~bep_peer_t();
  bep_peer_t(const bep_peer_t&) = delete;
  bep_peer_t& operator=(const bep_peer_t&) = delete;

  std::uint16_t port() const noexcept;
  bool ready() const noexcept;
  /// The connection has ended: end of stream, an error, or close().
  bool closed() const noexcept;
  /// Nothing the test gave is still waiting to be written.
  bool idle() const noexcept;

  /// Writes after everything given before.
  void write(std::string bytes);
  /// Writes `bytes` in pieces of `piece` bytes, each after the previous one was written and
  /// `gap` has passed, so that the other side receives them in separate reads.
  void write_pieces(const std::string& bytes, std::size_t piece, std::chrono::milliseconds gap);
  /// Closes the TCP connection at once, without a TLS close-notify.
  void close();
  /// Stops taking bytes from the connection (a receive already pending still completes), so
  /// that what the other side writes waits in TCP; `resume_reading` takes them again.
  void pause_reading();
  void resume_reading();

  /// Every message received so far, in order, and when each one was complete.
  const std::vector<proto::bep_message_t>& received() const noexcept;
  const std::vector<std::chrono::steady_clock::time_point>& arrivals() const noexcept;
  std::size_t count(std::size_t alternative) const noexcept;
  /// The received messages of one kind.
  template <typename T> std::vector<const T*> all() const {
    std::vector<const T*> out;
    for (auto& message : received())
      if (auto* held = std::get_if<std::unique_ptr<T>>(&message))
        out.push_back(held->get());
    return out;
  }
  /// Received bytes that did not parse (none for a well-behaved session).
  bool garbled() const noexcept;

private:
  struct impl_t;
  std::shared_ptr<impl_t> impl_;
};

/// Plays the controller: starts the session's reading, asks for blocks, hands frames over and
/// records everything the session sends it.
class controller_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;

  struct answer_t {
    trellis::request_id_t id;
    trellis::extended_error_ptr_t error;
    std::string data;
  };

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  void start_reading(const trellis::address_ptr_t& session, bool start = true, bool paced = false);
  trellis::request_id_t ask(const trellis::address_ptr_t& session, const model::file_info_ptr_t& file,
                            const model::file_block_t& block, trellis::duration_t timeout);
  /// `tail` goes as the frame's rest, after `frame`.
  void transfer(const trellis::address_ptr_t& session, const std::string& frame, bool answer = false,
                std::string tail = {});
  void terminate(const trellis::address_ptr_t& session, const trellis::extended_error_ptr_t& reason);

  const answer_t* answer_of(trellis::request_id_t id) const noexcept;

  std::vector<boost::intrusive_ptr<net::message::forwarded_message_t>> forwarded;
  std::vector<std::uint32_t> pushes;
  std::vector<std::uint32_t> pops;
  std::vector<trellis::extended_error_ptr_t> terminations;
  std::vector<answer_t> answers;
  /// Called with each answer before it is recorded; false: not recorded (its data is dropped).
  std::function<bool(answer_t&)> on_answer;
  /// Called with each forwarded message after it is recorded.
  std::function<void(net::message::forwarded_message_t&)> on_forward;

private:
  void on_forwarded(net::message::forwarded_message_t& message) noexcept;
  void on_push(net::message::transfer_push_t& message) noexcept;
  void on_pop(net::message::transfer_pop_t& message) noexcept;
  void on_termination(net::message::termination_t& message) noexcept;
  void on_block_response(net::message::block_response_t& message) noexcept;
};

/// Plays the coordinator for peer-state diffs: applies each to its cluster and records it.
class coordinator_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;

  struct report_t {
    model::device_state_t state;
    bool known;
    trellis::address_ptr_t session;
    std::string client_name;
    boost::asio::ip::tcp::endpoint endpoint;
    bool custom_empty;
  };

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  model::cluster_ptr_t cluster;
  std::vector<report_t> reports;
  std::size_t other_diffs = 0;

private:
  void on_model_update(trellis::message_t<model::payload::model_update_t>& message) noexcept;
};

/// Keeps every log line of the default logger (pattern "level text") while alive, at the given
/// level; the logger it replaced comes back at the end. Install it before the actors it
/// watches are made: they take their logger when made.
class log_lines_t {
public:
  explicit log_lines_t(spdlog::level::level_enum level = spdlog::level::trace);
  ~log_lines_t();
  std::vector<std::string> lines() const;
  std::vector<std::string> warnings() const;
  /// The number of lines that contain `text`.
  std::size_t count(std::string_view text) const;
  bool has(std::string_view text) const { return count(text) > 0; }

private:
  struct sink_t;
  std::shared_ptr<sink_t> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

} // namespace tallowmere::test::session
