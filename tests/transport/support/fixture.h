#pragma once
// A real asio loop on the test thread with one started supervisor, loopback sockets, fresh
// device identities and a capture of the default logger.

#include "transport/base.h"
#include "transport/http.h"
#include "trellis/asio/supervisor_asio.h"

#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transport_test {

namespace transport = tallowmere::transport;
namespace utils = tallowmere::utils;
namespace model = tallowmere::model;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

class context_t : public trellis::asio::system_context_asio_t {
public:
  using system_context_asio_t::system_context_asio_t;
  void on_error(trellis::actor_base_t*, const trellis::extended_error_ptr_t&) noexcept override { failed = true; }
  bool failed = false;
};

/// Keeps the default logger's lines while alive (trace level), then restores the old logger.
struct log_capture_t {
  log_capture_t();
  ~log_capture_t();
  std::vector<std::string> lines() const;
  /// Lines at warning level or above.
  std::vector<std::string> warnings() const;

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::shared_ptr<spdlog::logger> previous;
};

struct loop_t {
  loop_t();
  ~loop_t();

  /// Runs the loop until the predicate holds; false when the deadline passed first.
  bool run_until(const std::function<bool()>& predicate, std::chrono::milliseconds deadline = 10s);
  /// Runs whatever is ready now.
  void poll();

  /// A listening acceptor on 127.0.0.1 with a system-chosen port.
  tcp::acceptor listen();
  /// The resolver's list for 127.0.0.1 and a port.
  transport::resolved_hosts_t loopback(std::uint16_t port);
  /// A connected pair of sockets: (accepted, connected).
  std::pair<tcp::socket, tcp::socket> socket_pair();

  /// false: the destructor tears the loop down with whatever is still queued, running nothing.
  bool run_at_exit = true;
  boost::asio::io_context io;
  trellis::asio::strand_ptr_t strand;
  boost::intrusive_ptr<context_t> ctx;
  boost::intrusive_ptr<trellis::asio::supervisor_asio_t> sup;
};

/// A fresh device identity and its id.
struct identity_t {
  explicit identity_t(const char* name = "tallowmere");
  utils::key_pair_t pair;
  model::device_id_t id;
};

/// Collects the outcome of one operation.
template <typename T> struct outcome_t {
  std::optional<T> value;
  std::optional<boost::system::error_code> error;
  bool done() const { return value || error; }
};

struct handshake_result_t {
  bool valid = false;
  bool has_cert = false;
  tcp::endpoint endpoint;
  std::optional<model::device_id_t> peer; ///< absent: null pointer
};

/// Starts a handshake whose outcome lands in `out`.
void handshake(transport::stream_interface_t& stream, outcome_t<handshake_result_t>& out);
void connect(transport::stream_interface_t& stream, const transport::resolved_hosts_t& hosts, outcome_t<tcp::endpoint>& out);
void send(transport::stream_interface_t& stream, const std::string& data, outcome_t<std::size_t>& out);
void recv(transport::stream_interface_t& stream, std::string& buffer, outcome_t<std::size_t>& out);
void read(transport::http_base_t& http, boost::beast::flat_buffer& buffer, transport::http_response_t& response,
          outcome_t<std::size_t>& out);

} // namespace transport_test
