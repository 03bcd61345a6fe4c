#pragma once

// A TLS stream over one TCP socket: an OpenSSL engine behind a memory BIO pair of fixed,
// large buffers, so that one system call carries many records. A write encrypts as many
// records as the caller's buffer gives and the outgoing buffer takes, and sends them in one
// whole write; a read takes what the socket has, up to the incoming buffer, and decrypts every
// whole record into the caller's buffer. The socket reads into and writes from the pair's own
// buffers, so no byte is copied between the engine and the socket. Nothing from the wire sizes
// an allocation.
//
// Errors are those of the asio TLS stream: engine failures in the SSL category, a clean
// close_notify as eof, an end of the connection without one as stream_truncated. An alert the
// engine produced on failure is sent before the failure is reported. Used from one thread at a
// time (the socket's executor); at most one read and one write pending, which may need each
// other's direction (their socket reads and writes are then taken in turns).

#include "transport/base.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>

namespace tallowmere::transport {

class tls_socket_t {
public:
  using executor_type = tcp_socket_t::executor_type;
  using handshake_type = boost::asio::ssl::stream_base::handshake_type;
  /// Each of the BIO pair's two buffers, which are also the socket's read and write buffers.
  static constexpr std::size_t buffer_size = 256 * 1024;

  /// The engine is made from `ctx`; without one (out of memory) `native_handle()` is null and
  /// every operation fails.
  tls_socket_t(tcp_socket_t sock, boost::asio::ssl::context& ctx) noexcept;
  ~tls_socket_t();
  tls_socket_t(const tls_socket_t&) = delete;
  tls_socket_t& operator=(const tls_socket_t&) = delete;

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp_socket_t& next_layer() noexcept { return sock_; }
  SSL* native_handle() noexcept { return ssl_; }

  template <typename Handler> auto async_handshake(handshake_type role, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code)>(
        io_op_t<handshake_step_t>{*this, handshake_step_t{role}}, handler, sock_);
  }

  /// Decrypts into the first non-empty buffer of the sequence.
  template <typename Buffers, typename Handler> auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        io_op_t<read_step_t>{*this, read_step_t{first_of<boost::asio::mutable_buffer>(buffers)}}, handler, sock_);
  }

  /// Encrypts from the first non-empty buffer of the sequence.
  template <typename Buffers, typename Handler> auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        io_op_t<write_step_t>{*this, write_step_t{first_of<boost::asio::const_buffer>(buffers)}}, handler, sock_);
  }

private:
  /// What the engine needs after one step, as in asio's TLS engine.
  enum class want_t { nothing, input_and_retry, output_and_retry, output };

  want_t handshake(handshake_type role, boost::system::error_code& ec) noexcept;
  want_t read(boost::asio::mutable_buffer buf, boost::system::error_code& ec, std::size_t& n) noexcept;
  want_t write(boost::asio::const_buffer buf, boost::system::error_code& ec, std::size_t& n) noexcept;
  /// The engine's verdict on the result `result` of one call, with the output before it.
  want_t classify(int result, std::size_t output_before, boost::system::error_code& ec) noexcept;
  /// The free room of the incoming buffer that the next socket read may fill (one contiguous
  /// piece of the ring).
  boost::asio::mutable_buffer input_room() noexcept;
  /// The same, remembered for `commit_input`.
  boost::asio::mutable_buffer reserve_input() noexcept;
  /// Hands the `n` bytes read into the reserved room to the engine; false when they no longer
  /// fit (never, while only the engine takes bytes out meanwhile).
  bool commit_input(std::size_t n) noexcept;
  /// The engine's output as one contiguous piece of the outgoing buffer, left in place until
  /// `release_output`: the socket writes straight from it.
  boost::asio::const_buffer take_output() noexcept;
  /// Lets go of what the last `take_output` gave, written or not.
  void release_output() noexcept;
  /// eof becomes stream_truncated unless the peer closed with close_notify.
  boost::system::error_code map_error(const boost::system::error_code& ec) const noexcept;

  struct handshake_step_t {
    handshake_type role;
    want_t operator()(tls_socket_t& s, boost::system::error_code& ec, std::size_t&) const noexcept {
      return s.handshake(role, ec);
    }
    template <typename Self> static void complete(Self& self, const boost::system::error_code& ec, std::size_t) {
      self.complete(ec);
    }
  };
  struct read_step_t {
    boost::asio::mutable_buffer buf;
    want_t operator()(tls_socket_t& s, boost::system::error_code& ec, std::size_t& n) const noexcept {
      return s.read(buf, ec, n);
    }
    template <typename Self> static void complete(Self& self, const boost::system::error_code& ec, std::size_t n) {
      self.complete(ec, n);
    }
  };
  struct write_step_t {
    boost::asio::const_buffer buf;
    want_t operator()(tls_socket_t& s, boost::system::error_code& ec, std::size_t& n) const noexcept {
      return s.write(buf, ec, n);
    }
    template <typename Self> static void complete(Self& self, const boost::system::error_code& ec, std::size_t n) {
      self.complete(ec, n);
    }
  };

  template <typename Buffer, typename Buffers> static Buffer first_of(const Buffers& buffers) noexcept {
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      Buffer buf(*it);
      if (buf.size() != 0)
        return buf;
    }
    return Buffer{};
  }

  /// Runs a step until the engine needs nothing more, reading and writing the socket between
  /// steps; the socket's reads, and its writes, are taken by one operation at a time.
  template <typename Step> struct io_op_t {
    enum class phase_t { start, reading, writing, waiting, posted };
    tls_socket_t& s;
    Step step;
    phase_t phase = phase_t::start;
    want_t want = want_t::nothing;
    boost::system::error_code failure{};
    std::size_t done = 0;
    bool initiated = false;

    template <typename Self> void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      bool first = !std::exchange(initiated, true);
      switch (std::exchange(phase, phase_t::start)) {
      case phase_t::start:
        break;
      case phase_t::posted:
        return Step::complete(self, s.map_error(failure), failure ? 0 : done);
      case phase_t::waiting:
        break; // the other operation's turn is over, or this one was cancelled
      case phase_t::reading:
        s.reading_ = false;
        s.read_turn_.cancel();
        if (ec)
          return Step::complete(self, s.map_error(ec), 0);
        if (!s.commit_input(n))
          return Step::complete(self, boost::asio::error::no_buffer_space, 0);
        break;
      case phase_t::writing: {
        s.release_output();
        if (ec && !failure)
          failure = ec;
        // Past the end of the ring the rest of the output lies at its start: it goes too,
        // before anything waits on this write.
        if (!failure)
          if (auto rest = s.take_output(); rest.size() != 0) {
            phase = phase_t::writing;
            return boost::asio::async_write(s.sock_, rest, std::move(self));
          }
        s.writing_ = false;
        s.write_turn_.cancel();
        if (failure || want == want_t::output)
          return Step::complete(self, s.map_error(failure), failure ? 0 : done);
        break;
      }
      }
      // A cancel that came while a step's socket operation was finishing ends it here.
      if (!first && self.get_cancellation_state().cancelled() != boost::asio::cancellation_type::none)
        return Step::complete(self, boost::asio::error::operation_aborted, 0);
      want = s.ssl_ ? step(s, failure, done) : want_t::nothing;
      if (!s.ssl_)
        failure = boost::asio::error::no_memory;
      // The engine wants more than a full incoming buffer holds: no record is that large.
      if (!failure && want == want_t::input_and_retry && !s.reading_ && s.input_room().size() == 0)
        failure = boost::asio::error::no_buffer_space;
      if (failure) {
        if (!s.ssl_ || BIO_ctrl_pending(s.ext_bio_) == 0)
          want = want_t::nothing;
        else
          want = want_t::output; // the alert goes out before the failure is reported
      }
      switch (want) {
      case want_t::input_and_retry:
        if (s.reading_) {
          phase = phase_t::waiting;
          return s.read_turn_.async_wait(std::move(self));
        }
        s.reading_ = true;
        phase = phase_t::reading;
        return s.sock_.async_read_some(s.reserve_input(), std::move(self));
      case want_t::output_and_retry:
      case want_t::output:
        if (s.writing_) {
          phase = phase_t::waiting;
          return s.write_turn_.async_wait(std::move(self));
        }
        s.writing_ = true;
        phase = phase_t::writing;
        return boost::asio::async_write(s.sock_, s.take_output(), std::move(self));
      case want_t::nothing:
        if (!first)
          return Step::complete(self, s.map_error(failure), failure ? 0 : done);
        // Never from within the initiating call.
        phase = phase_t::posted;
        return boost::asio::post(s.sock_.get_executor(), std::move(self));
      }
    }
  };

  tcp_socket_t sock_;
  SSL* ssl_ = nullptr;
  BIO* ext_bio_ = nullptr;
  /// Where the pending socket read puts its bytes (inside the incoming buffer).
  char* input_at_ = nullptr;
  /// Bytes of the outgoing buffer that the pending socket write is sending.
  std::size_t output_taken_ = 0;
  /// A failure met after a read had already decrypted data, reported by the next read.
  boost::system::error_code deferred_;
  bool reading_ = false;
  bool writing_ = false;
  /// Never expire: cancelled to wake an operation waiting for the socket's other user.
  boost::asio::steady_timer read_turn_;
  boost::asio::steady_timer write_turn_;
};

} // namespace tallowmere::transport
