// One peer session's receive path: 128 KiB Response frames over loopback TLS, next to the
// openssl command-line tools moving the same bytes with the same cipher in the same run.
//
// BM_SessionReceive: the session on the network loop of this thread, its controller stand-in
// keeping 16 block requests in flight (as many as bep's blocks_max_requested); a sender thread
// (the peer: a TLS server of its own) answers each Request with a Response of 128 KiB. Timed
// from the 64th answer to the last, so the figure is the steady state of reading, framing,
// matching and answering. Each iteration first measures two references with the cipher suite
// and protocol version the session negotiated:
//   - "openssl_MBps": `openssl s_server` sends the same stream of Response frames (from its
//     standard input) to `openssl s_client`, timed the same way over what s_client writes out;
//     "vs_openssl" is the session's rate over it. The tools move data through a select loop
//     (s_client writes its output 1 KiB at a time), so this is no ceiling;
//   - "tls_read_MBps": a blocking TLS reader of the same sender that only decrypts and counts
//     the frames; "vs_tls_read" is the session's rate over that ceiling.

#include "net/support/session_rig.h"
#include "transport/support/process.h"

#include <benchmark/benchmark.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace {

using namespace tallowmere;
using namespace tallowmere::test::session;
namespace asio = boost::asio;

constexpr std::int32_t block_size = 128 * 1024;
constexpr std::size_t frames_per_run = 2048; // 256 MiB of block data
constexpr std::size_t warm_frames = 64;
constexpr std::size_t in_flight = 16;

/// Block data without line ends: s_server reads its standard input as a byte stream, but a
/// chunk that begins with a letter and a line end could read as one of its commands.
std::string block_data() {
  std::mt19937 random{7};
  std::string data(static_cast<std::size_t>(block_size), '\0');
  for (auto& c : data)
    c = static_cast<char>('A' + random() % 26);
  return data;
}

proto::Response response_of(std::int32_t id, const std::string& data) {
  proto::Response response;
  response.set_id(id);
  response.set_data(data);
  return response;
}

/// The peer: accepts one TLS connection on a thread of its own, says Hello, then answers every
/// Request with a Response of 128 KiB until the session closes.
class sender_t {
public:
  explicit sender_t(const utils::key_pair_t& own)
      : ctx_{peer_context(own)}, acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}}, data_{block_data()} {
    thread_ = std::thread([this] { run(); });
  }
  ~sender_t() {
    if (thread_.joinable())
      thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  /// "suite version" as negotiated; waits for the handshake.
  std::string cipher() const { return cipher_future_.get(); }

private:
  void run() {
    boost::system::error_code ec;
    auto sock = acceptor_.accept(ec);
    if (ec)
      return cipher_.set_value({});
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::ssl::stream<asio::ip::tcp::socket> stream{std::move(sock), ctx_};
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec)
      return cipher_.set_value({});
    cipher_.set_value(std::string(SSL_get_cipher_name(stream.native_handle())) + " " +
                      SSL_get_version(stream.native_handle()));
    asio::write(stream, asio::buffer(hello_bytes("sender")), ec);
    auto response = response_of(0, data_);
    fmt::memory_buffer out;
    std::string in;
    std::vector<char> chunk(256 * 1024);
    while (!ec) {
      auto n = stream.read_some(asio::buffer(chunk), ec);
      if (ec)
        break;
      in.append(chunk.data(), n);
      std::size_t used = 0;
      while (!ec) {
        auto frame = proto::read_bep_frame(std::string_view(in).substr(used));
        if (!frame || frame.value().consumed == 0)
          break;
        used += frame.value().consumed;
        auto& message = frame.value().message;
        if (std::holds_alternative<std::unique_ptr<proto::Close>>(message))
          return;
        if (auto* request = std::get_if<std::unique_ptr<proto::Request>>(&message)) {
          response.set_id((*request)->id());
          proto::write_frame(out, response);
          asio::write(stream, asio::buffer(out.data(), out.size()), ec);
        }
      }
      in.erase(0, used);
    }
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::string data_;
  std::promise<std::string> cipher_;
  std::shared_future<std::string> cipher_future_{cipher_.get_future().share()};
  std::thread thread_;
};

/// The session, its sender and the requests kept in flight.
struct receiver_t : session_rig_t {
  receiver_t() {
    file = peer_file("blocks.bin", block_size, 64);
    // The session idles while the tools run; their time must not count against it.
    bep.rx_timeout = bep.tx_timeout = 600000;
    sender = std::make_unique<sender_t>(remote.pair);
    if (!dial(sender->port(), [] { return true; }).empty() || !start_session())
      throw std::runtime_error("no session");
    // As a controller would: made for a peer reported online, that is, after its Hello.
    if (!run_until([&] { return !coordinator->reports.empty(); }))
      throw std::runtime_error("no Hello from the sender");
    controller->start_reading(session->get_address());
    controller->on_answer = [this](controller_t::answer_t& answer) { return on_answer(answer); };
    deliver();
    cipher = sender->cipher();
  }
  ~receiver_t() {
    end_session();
    sender.reset();
  }

  void ask() {
    auto index = static_cast<std::uint32_t>(asked++ % file->get_blocks_count());
    controller->ask(session->get_address(), file, block_of(file, index), 60s);
  }

  bool on_answer(controller_t::answer_t& answer) {
    if (answer.error || answer.data.size() != static_cast<std::size_t>(block_size)) {
      failure = answer.error ? answer.error->message() : "a block of " + std::to_string(answer.data.size()) + " bytes";
      failed = true;
      return false;
    }
    if (++answered == warm_frames)
      from = std::chrono::steady_clock::now();
    if (answered == frames_per_run) {
      to = std::chrono::steady_clock::now();
    } else if (asked < frames_per_run) {
      ask();
    }
    return false;
  }

  /// Seconds of one run's timed part.
  double run() {
    asked = answered = 0;
    for (std::size_t i = 0; i < in_flight; ++i)
      ask();
    deliver();
    loop.io.restart();
    while (!failed && answered < frames_per_run)
      if (loop.io.run_one_for(1s) == 0 && loop.io.stopped())
        loop.io.restart();
    if (failed || answered != frames_per_run)
      throw std::runtime_error("the session did not deliver every block: " + failure);
    return std::chrono::duration<double>(to - from).count();
  }

  model::file_info_ptr_t file;
  std::unique_ptr<sender_t> sender;
  std::string cipher;
  std::size_t asked = 0;
  std::size_t answered = 0;
  bool failed = false;
  std::string failure;
  std::chrono::steady_clock::time_point from, to;
};

/// The ceiling of the receive path: a plain blocking TLS reader of the same sender's Responses,
/// which only decrypts and counts them (one Request out for each Response in, 16 in flight);
/// seconds over the same frames as a session run.
double tls_read_seconds(const utils::key_pair_t& own, const utils::key_pair_t& remote) {
  sender_t sender{remote};
  asio::io_context io;
  auto ctx = peer_context(own);
  asio::ssl::stream<asio::ip::tcp::socket> stream{io, ctx};
  boost::system::error_code ec;
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), sender.port()}, ec);
  stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ec)
    stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec)
    return 0;
  proto::Request request;
  request.set_id(1);
  request.set_size(block_size);
  auto request_frame = frame_bytes(request);
  std::string requests;
  for (std::size_t i = 0; i < in_flight; ++i)
    requests += request_frame;
  asio::write(stream, asio::buffer(requests), ec);

  auto hello = hello_bytes("sender").size();
  auto frame = frame_bytes(response_of(1, block_data())).size();
  std::vector<char> chunk(256 * 1024);
  std::size_t got = 0;
  std::size_t asked = in_flight;
  std::chrono::steady_clock::time_point from, to;
  while (!ec && got < hello + frame * frames_per_run) {
    got += stream.read_some(asio::buffer(chunk), ec);
    auto frames = got > hello ? (got - hello) / frame : 0;
    if (frames >= warm_frames && from == std::chrono::steady_clock::time_point{})
      from = std::chrono::steady_clock::now();
    for (; asked < frames + in_flight && asked < frames_per_run && !ec; ++asked)
      asio::write(stream, asio::buffer(request_frame), ec);
  }
  to = std::chrono::steady_clock::now();
  if (ec)
    return 0;
  proto::Close close;
  asio::write(stream, asio::buffer(frame_bytes(close)), ec);
  return std::chrono::duration<double>(to - from).count();
}

/// Something listens on 127.0.0.1:port (from the kernel's table: a probe would take the
/// server's one connection).
bool listening(unsigned short port) {
  auto file = std::fopen("/proc/net/tcp", "r");
  if (!file)
    return false;
  char line[512];
  char wanted[32];
  std::snprintf(wanted, sizeof(wanted), "0100007F:%04X 00000000:0000 0A", port);
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), file))
    found = std::strstr(line, wanted) != nullptr;
  std::fclose(file);
  return found;
}

/// The same stream of Response frames from s_server's standard input to s_client's standard
/// output, timed from the end of the 64th frame to the last; seconds, or 0 when the tools fail.
double openssl_seconds(const utils::key_pair_t& pair, const std::string& cipher) {
  auto space = cipher.find(' ');
  auto suite = cipher.substr(0, space);
  auto version = cipher.substr(space + 1);
  std::string version_flag = version == "TLSv1.3" ? "-tls1_3" : "-tls1_2";
  std::string suite_flag = version == "TLSv1.3" ? "-ciphersuites" : "-cipher";

  transport_test::temp_dir_t dir;
  if (!pair.save((dir / "cert.pem").c_str(), (dir / "key.pem").c_str()))
    return 0;
  auto port_number = transport_test::free_port();
  auto port = std::to_string(port_number);
  transport_test::child_t server({"openssl", "s_server", "-quiet", "-naccept", "1", "-accept", "127.0.0.1:" + port,
                                  "-cert", dir / "cert.pem", "-key", dir / "key.pem", version_flag, suite_flag, suite});
  auto ready_by = std::chrono::steady_clock::now() + 10s;
  while (!listening(port_number) && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::sleep_for(10ms);
  transport_test::child_t client(
      {"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + port, version_flag, suite_flag, suite});

  std::string frame;
  {
    // A fixed id keeps every byte of the stream off the line ends (checked below).
    fmt::memory_buffer out;
    proto::write_frame(out, response_of(0x00404040, block_data()));
    frame.assign(out.data(), out.size());
  }
  if (frame.find_first_of("\r\n") != std::string::npos)
    return 0;
  auto total = frame.size() * frames_per_run;
  auto warm = frame.size() * warm_frames;
  std::atomic_bool stop{false};
  std::thread feeder([&] {
    for (std::size_t i = 0; i < frames_per_run + 16 && !stop; ++i)
      for (std::size_t at = 0; at < frame.size() && !stop;) {
        auto n = ::write(server.in_fd, frame.data() + at, frame.size() - at);
        if (n <= 0)
          return;
        at += static_cast<std::size_t>(n);
      }
  });

  std::vector<char> chunk(1 << 20);
  std::size_t got = 0;
  std::chrono::steady_clock::time_point from, to;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got < total && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{client.out_fd, POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0)
      continue;
    auto n = ::read(client.out_fd, chunk.data(), chunk.size());
    if (n == 0)
      break;
    if (n < 0)
      continue;
    // What the tool prints before the data (a line about the certificate) counts as data too;
    // it is a few hundred bytes of hundreds of megabytes.
    bool was_cold = got < warm;
    got += static_cast<std::size_t>(n);
    if (was_cold && got >= warm)
      from = std::chrono::steady_clock::now();
    if (got >= total)
      to = std::chrono::steady_clock::now();
  }
  stop = true;
  client.kill();
  server.kill();
  feeder.join();
  if (got < total)
    return 0;
  return std::chrono::duration<double>(to - from).count();
}

void BM_SessionReceive(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  // Only what went wrong: the session logs through the default logger.
  log_lines_t log{spdlog::level::warn};
  receiver_t receiver;
  double timed_bytes = static_cast<double>(block_size) * (frames_per_run - warm_frames);
  double session_seconds = 0;
  double tool_seconds = 0;
  double tls_read_seconds_total = 0;
  for (auto _ : state) {
    auto tls_read = tls_read_seconds(receiver.own.pair, receiver.remote.pair);
    double tools = 0;
    for (int attempt = 0; attempt < 3 && tools == 0; ++attempt)
      tools = openssl_seconds(receiver.own.pair, receiver.cipher);
    double seconds = 0;
    try {
      seconds = receiver.run();
    } catch (const std::exception& e) {
      for (auto& line : log.lines())
        std::fprintf(stderr, "%s\n", line.c_str());
      state.SkipWithError(e.what());
      break;
    }
    state.SetIterationTime(seconds);
    session_seconds += seconds;
    tool_seconds += tools;
    tls_read_seconds_total += tls_read;
  }
  auto iterations = static_cast<double>(state.iterations());
  auto session_rate = timed_bytes * iterations / session_seconds;
  auto tool_rate = tool_seconds > 0 ? timed_bytes * iterations / tool_seconds : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(timed_bytes * iterations));
  state.counters["session_MBps"] = session_rate / 1e6;
  state.counters["openssl_MBps"] = tool_rate / 1e6;
  state.counters["vs_openssl"] = tool_rate > 0 ? session_rate / tool_rate : 0;
  auto tls_read_rate = tls_read_seconds_total > 0 ? timed_bytes * iterations / tls_read_seconds_total : 0;
  state.counters["tls_read_MBps"] = tls_read_rate / 1e6;
  state.counters["vs_tls_read"] = tls_read_rate > 0 ? session_rate / tls_read_rate : 0;
  state.SetLabel(receiver.cipher);
}

BENCHMARK(BM_SessionReceive)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
