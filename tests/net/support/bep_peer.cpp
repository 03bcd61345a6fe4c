/*
 * Runs the far end of a BEP connection for session tests, together with recording actors and a log
 * capture. The peer is driven by completion handlers on the test's io_context: accept, handshake,
 * then a read loop that cuts the input into frames, beside a write queue that sends one piece at a
 * time. The handlers share ownership of the peer's state and stop once the connection is marked
 * closed. The actors send messages to a session and keep what comes back in plain vectors for the
 * test to inspect.
 */
#include "net/support/bep_peer.h"

#include "model/diff/peer/peer_state.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace tallowmere::test::session {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

std::string hello_bytes(std::string_view device_name) {
  fmt::memory_buffer buffer;
  if (!proto::write_hello(buffer, device_name))
    throw std::runtime_error("hello does not fit");
  return std::string(buffer.data(), buffer.size());
}

// -- the peer ----------------------------------------------------------------

ssl::context peer_context(const utils::key_pair_t& own) {
  ssl::context ctx{ssl::context::tls};
  auto native = ctx.native_handle();
  // The d2i functions advance the pointer they are given, so they get local copies and not the key
  // pair's own data pointers.
  auto cert_bytes = reinterpret_cast<const unsigned char*>(own.cert_data.data());
  auto cert = d2i_X509(nullptr, &cert_bytes, static_cast<long>(own.cert_data.size()));
  auto key_bytes = reinterpret_cast<const unsigned char*>(own.key_data.data());
  auto key = d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(own.key_data.size()));
  // The && chain stops at a null certificate or key before OpenSSL is asked to use it. The context
  // takes its own references, so both objects are freed here on success and on failure alike, and
  // freeing null does nothing.
  bool loaded = cert && key && SSL_CTX_use_certificate(native, cert) == 1 && SSL_CTX_use_PrivateKey(native, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded)
    throw std::runtime_error("cannot load the peer's key pair");
  // Self-signed on both sides: the other side must show a certificate; whose it is, is not
  // the scripted peer's concern.
  ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  ctx.set_verify_callback([](bool, ssl::verify_context&) { return true; });
  return ctx;
}

namespace {

// One entry of the write queue. A zero gap lets the next piece follow at once.
struct piece_t {
  std::string bytes;
  std::chrono::milliseconds gap{0}; ///< waited after this piece is written
};

} // namespace

// Each pending handler holds a shared pointer to this state, so it outlives the bep_peer_t that
// made it until the last handler has run.
struct bep_peer_t::impl_t : std::enable_shared_from_this<impl_t> {
  impl_t(asio::io_context& io_, const utils::key_pair_t& own)
      : io{io_}, ctx{peer_context(own)}, acceptor{io, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}},
        timer{io} {}

  // Kept apart from the constructor because shared_from_this() needs a shared_ptr that already
  // owns the object. One connection is accepted; there is no second async_accept.
  void start() {
    acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& ec, tcp::socket sock) {
      if (ec)
        return self->end();
      self->stream.emplace(std::move(sock), self->ctx);
      self->stream->async_handshake(ssl::stream_base::server, [self](const boost::system::error_code& ec) {
        if (ec)
          return self->end();
        // Set before write_next(), which refuses to write until the handshake is done. Whatever
        // the test queued earlier goes out now.
        self->ready = true;
        self->read();
        self->write_next();
      });
    });
  }

  void read() {
    // Pausing takes effect between reads: a pending read still completes and is parsed, then its
    // handler comes here and stops. Clearing `reading` tells resume_reading() that it has to start
    // the loop again.
    if (paused) {
      reading = false;
      return;
    }
    reading = true;
    stream->async_read_some(asio::buffer(buffer), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                              std::size_t bytes) {
      if (ec)
        return self->end();
      self->in.append(self->buffer.data(), bytes);
      self->parse();
      self->read();
    });
  }

  // Takes as many whole frames as the input holds and leaves the rest for the next read. With 10
  // bytes holding a frame of 6 and the first 4 of another, `used` ends at 6 and 4 bytes stay in
  // `in`. After a frame that fails to parse, `garbled` stays set and later bytes are collected but
  // not parsed.
  void parse() {
    std::size_t used = 0;
    while (!garbled) {
      auto frame = proto::read_bep_frame(std::string_view(in).substr(used));
      if (!frame) {
        garbled = true;
        break;
      }
      // Zero consumed bytes means that the frame is still incomplete, which is not an error.
      if (frame.value().consumed == 0)
        break;
      used += frame.value().consumed;
      received.push_back(std::move(frame.value().message));
      // Pushed together with the message, so arrivals[i] is the time of received[i].
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    in.erase(0, used);
  }

  // Starts the next write unless one is under way, since writes on one TLS stream must not
  // overlap. The piece stays at the front of the queue while it is written because the buffer
  // points into its string; adding to the end of a deque leaves that reference valid.
  void write_next() {
    if (!ready || writing || closed || out.empty())
      return;
    writing = true;
    asio::async_write(*stream, asio::buffer(out.front().bytes),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        // The failed piece is not removed, so idle() stays false after a write
                        // error.
                        if (ec) {
                          self->writing = false;
                          return self->end();
                        }
                        auto gap = self->out.front().gap;
                        if (gap.count() == 0) {
                          self->out.pop_front();
                          self->writing = false;
                          return self->write_next();
                        }
                        self->timer.expires_after(gap);
                        // The error code is not needed: when end() cancels the wait, this handler
                        // still runs, and write_next() returns at once because `closed` is set.
                        self->timer.async_wait([self](const boost::system::error_code&) {
                          self->out.pop_front();
                          self->writing = false;
                          self->write_next();
                        });
                      });
  }

  // May run several times, since closing the sockets makes pending operations fail and their
  // handlers call it again. Errors from closing what is already closed are dropped. `closed` is
  // set first so that no further write starts.
  void end() {
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (stream)
      stream->lowest_layer().close(ignored);
    timer.cancel();
  }

  asio::io_context& io;
  ssl::context ctx;
  tcp::acceptor acceptor;
  asio::steady_timer timer;
  // Empty until a connection is accepted, because the TLS stream is built around the accepted
  // socket.
  std::optional<ssl::stream<tcp::socket>> stream;
  std::array<char, 64 * 1024> buffer;
  std::string in;
  std::deque<piece_t> out;
  std::vector<proto::bep_message_t> received;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  bool ready = false;
  bool writing = false;
  bool closed = false;
  bool garbled = false;
  bool paused = false;
  bool reading = false;
};

bep_peer_t::bep_peer_t(asio::io_context& io, const utils::key_pair_t& own)
    : impl_{std::make_shared<impl_t>(io, own)} {
  impl_->start();
}

// Does not wait for the cancelled handlers; they run later on the io_context, which must therefore
// be run again for the state to be released.
bep_peer_t::~bep_peer_t() { impl_->end(); }

// Once the connection has ended the acceptor is closed, the lookup fails and the result is port 0,
// so the port has to be read before that.
std::uint16_t bep_peer_t::port() const noexcept {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

bool bep_peer_t::ready() const noexcept { return impl_->ready; }
bool bep_peer_t::closed() const noexcept { return impl_->closed; }
bool bep_peer_t::idle() const noexcept { return impl_->out.empty(); }
bool bep_peer_t::garbled() const noexcept { return impl_->garbled; }
const std::vector<proto::bep_message_t>& bep_peer_t::received() const noexcept { return impl_->received; }
const std::vector<std::chrono::steady_clock::time_point>& bep_peer_t::arrivals() const noexcept {
  return impl_->arrivals;
}

// `alternative` is the position of the message type in the bep_message_t variant.
std::size_t bep_peer_t::count(std::size_t alternative) const noexcept {
  std::size_t n = 0;
  for (auto& message : impl_->received)
    n += message.index() == alternative;
  return n;
}

void bep_peer_t::write(std::string bytes) {
  impl_->out.push_back({std::move(bytes), {}});
  impl_->write_next();
}

// `piece` must be above zero, or the loop would not advance. Ten bytes in pieces of 4 give 4, 4
// and 2, as substr() stops at the end. The gap also follows the last piece, so idle() turns true
// only after it has passed.
void bep_peer_t::write_pieces(const std::string& bytes, std::size_t piece, std::chrono::milliseconds gap) {
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    impl_->out.push_back({bytes.substr(at, piece), gap});
  impl_->write_next();
}

void bep_peer_t::close() { impl_->end(); }

void bep_peer_t::pause_reading() { impl_->paused = true; }

// Starts a read only when none is pending, as two loops would share one buffer. Before the
// handshake is done there is nothing to start, because its handler calls read() itself.
void bep_peer_t::resume_reading() {
  impl_->paused = false;
  if (impl_->ready && !impl_->reading && !impl_->closed)
    impl_->read();
}

// -- the controller ------------------------------------------------------------

void controller_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&controller_t::on_forwarded);
    starter.subscribe_actor(&controller_t::on_push);
    starter.subscribe_actor(&controller_t::on_pop);
    starter.subscribe_actor(&controller_t::on_termination);
    starter.subscribe_actor(&controller_t::on_block_response);
  }
}

void controller_t::start_reading(const trellis::address_ptr_t& session, bool start, bool paced) {
  send<net::payload::start_reading_t>(session, address, start, paced);
}

trellis::request_id_t controller_t::ask(const trellis::address_ptr_t& session, const model::file_info_ptr_t& file,
                                        const model::file_block_t& block, trellis::duration_t timeout) {
  // The id returned is the one to give to answer_of() later.
  return request<net::payload::block_request_t>(session, file, block).send(timeout);
}

void controller_t::transfer(const trellis::address_ptr_t& session, const std::string& frame, bool answer,
                            std::string tail) {
  net::payload::frame_data_t data;
  data.append(frame.data(), frame.data() + frame.size());
  send<net::payload::transfer_data_t>(session, std::move(data), answer, std::move(tail));
}

void controller_t::terminate(const trellis::address_ptr_t& session, const trellis::extended_error_ptr_t& reason) {
  send<net::payload::termination_t>(session, reason);
}

// The pointer goes into `answers`, so a later answer may invalidate it. Null means that nothing
// was recorded: the response has not come yet, or on_answer refused it.
const controller_t::answer_t* controller_t::answer_of(trellis::request_id_t id) const noexcept {
  for (auto& answer : answers)
    if (answer.id == id)
      return &answer;
  return nullptr;
}

void controller_t::on_forwarded(net::message::forwarded_message_t& message) noexcept {
  // Holding the message itself keeps its payload alive after this handler, and recording it first
  // lets on_forward find it in `forwarded`.
  forwarded.emplace_back(&message);
  if (on_forward)
    on_forward(message);
}
void controller_t::on_push(net::message::transfer_push_t& message) noexcept { pushes.push_back(message.payload.size); }
void controller_t::on_pop(net::message::transfer_pop_t& message) noexcept { pops.push_back(message.payload.size); }

void controller_t::on_termination(net::message::termination_t& message) noexcept {
  terminations.push_back(message.payload.ee);
}

void controller_t::on_block_response(net::message::block_response_t& message) noexcept {
  auto& payload = message.payload;
  // The data is moved out of the response, so the answer holds the block from here on. on_answer
  // gets it by reference and can change it before it is stored.
  answer_t answer{payload.request->payload.id, payload.error, std::move(payload.result.data)};
  if (!on_answer || on_answer(answer))
    answers.push_back(std::move(answer));
}

// -- the coordinator -----------------------------------------------------------

void coordinator_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
    static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&coordinator_t::on_model_update);
}

void coordinator_t::on_model_update(trellis::message_t<model::payload::model_update_t>& message) noexcept {
  auto& diff = message.payload.diff;
  // Any other kind of diff, or a null one, is counted and not applied to the cluster.
  auto* state = dynamic_cast<const model::diff::peer::peer_state_t*>(diff.get());
  if (!state) {
    ++other_diffs;
    return;
  }
  reports.push_back({state->state, state->known, state->peer_addr, state->client_name, state->endpoint,
                     message.payload.custom == nullptr});
  if (cluster)
    (void)diff->apply(*cluster);
}

// -- log lines -----------------------------------------------------------------

struct log_lines_t::sink_t : spdlog::sinks::base_sink<std::mutex> {
  // Takes the mutex that base_sink holds around sink_it_() and returns a copy, so callers can go
  // through the lines while logging goes on.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return kept;
  }

protected:
  // Runs with mutex_ already held by base_sink; locking it here again would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    // The formatter ends each line with the platform's line break, which would get in the way of
    // comparing text.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    kept.push_back(std::move(line));
  }
  void flush_() override {}

private:
  std::vector<std::string> kept;
};

// The current default logger is saved in the initializer list, before it is replaced. Nested
// captures must therefore end in reverse order, or an inner one's logger would be put back.
log_lines_t::log_lines_t(spdlog::level::level_enum level)
    : sink_{std::make_shared<sink_t>()}, previous_{spdlog::default_logger()} {
  auto logger = std::make_shared<spdlog::logger>("", sink_);
  logger->set_level(level);
  logger->set_pattern("%l %v");
  spdlog::set_default_logger(logger);
}

log_lines_t::~log_lines_t() { spdlog::set_default_logger(previous_); }

std::vector<std::string> log_lines_t::lines() const { return sink_->lines(); }

std::vector<std::string> log_lines_t::warnings() const {
  std::vector<std::string> out;
  // Relies on the "%l %v" pattern, which puts the level name first; rfind at position 0 tests for
  // a prefix. Lines at critical level are not included.
  for (auto& line : lines())
    if (line.rfind("warning ", 0) == 0 || line.rfind("error ", 0) == 0)
      out.push_back(line);
  return out;
}

std::size_t log_lines_t::count(std::string_view text) const {
  std::size_t n = 0;
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  for (auto& line : lines())
    n += line.find(text) != std::string::npos;
  return n;
}

} // namespace tallowmere::test::session
