#pragma once

// A TLS stream over one TCP socket: an OpenSSL engine behind a memory BIO pair of fixed,
// large buffers, so that one system call carries many records. The socket reads into and
// writes from the pair's own buffers, so no byte is copied between the engine and the socket.
// A read takes what the socket has, up to the incoming buffer, and decrypts every whole record
// into the caller's buffer. The engine's output goes to the socket on a send thread of this
// stream's own (send_thread.h) while the caller's thread encrypts the next records into the
// free part of the outgoing buffer: a write ends once its records are all on the socket. Only
// the caller's thread touches the engine and the buffers' bookkeeping; the send thread reads
// the bytes it was handed and nothing else; output of a few records with nothing ahead of it
// is written by the caller's thread at once. Nothing from the wire sizes an allocation.
//
// Errors are those of the asio TLS stream: engine failures in the SSL category, a clean
// close_notify as eof, an end of the connection without one as stream_truncated. An alert the
// engine produced on failure is sent before the failure is reported. A failed send fails the
// pending write and every later one, and any operation that has output to send. Used from one
// thread at a time (the socket's executor); at most one read and one write pending, which may
// need each other's direction.

#include "transport/base.h"
#include "transport/internal/send_thread.h"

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

class tls_socket_t : private send_thread_t::owner_t {
public:
  using executor_type = tcp_socket_t::executor_type;
  using handshake_type = boost::asio::ssl::stream_base::handshake_type;
  /// The BIO pair's incoming buffer, which the socket reads into.
  static constexpr std::size_t buffer_size = 256 * 1024;
  /// The outgoing buffer, which the send thread sends from while the engine fills the rest.
  static constexpr std::size_t output_buffer_size = 1024 * 1024;
  /// Plaintext a write encrypts before it hands the output on: small enough that the send
  /// thread starts early, large enough that one send carries many records.
  static constexpr std::size_t write_chunk = 256 * 1024;

  /// The engine is made from `ctx`; without one (out of memory) `native_handle()` is null and
  /// every operation fails.
  tls_socket_t(tcp_socket_t sock, boost::asio::ssl::context& ctx) noexcept;
  /// Stops the send thread (part way, if it is sending) before anything goes.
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

  /// Encrypts from the first non-empty buffer of the sequence, as much as the outgoing buffer
  /// takes, and ends when that is sent.
  template <typename Buffers, typename Handler> auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        io_op_t<write_step_t>{*this, write_step_t{first_of<boost::asio::const_buffer>(buffers), false}}, handler, sock_);
  }

  /// Encrypts the whole buffer and ends when all of it is sent, or at the first failure.
  template <typename Handler> auto async_write_all(boost::asio::const_buffer buf, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        io_op_t<write_step_t>{*this, write_step_t{buf, true}}, handler, sock_);
  }

private:
  /// What the engine needs after one step, as in asio's TLS engine.
  enum class want_t { nothing, input_and_retry, output_and_retry, output };

  want_t handshake(handshake_type role, boost::system::error_code& ec) noexcept;
  want_t read(boost::asio::mutable_buffer buf, boost::system::error_code& ec, std::size_t& n) noexcept;
  /// Encrypts up to `write_chunk` more of `buf` past the `n` bytes already done.
  want_t write(boost::asio::const_buffer buf, bool whole, boost::system::error_code& ec, std::size_t& n) noexcept;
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
  /// Room for one more whole record in the outgoing buffer.
  bool output_room() const noexcept;
  /// Hands the engine's output not yet handed to the send thread (started on first use), as
  /// one contiguous piece of the outgoing buffer, left in place until it is sent: the socket
  /// writes straight from it.
  void flush() noexcept;
  /// Nothing of the engine's output is waiting or being sent.
  bool drained() const noexcept;
  /// Lets go of the `n` bytes sent at the front of the outgoing buffer.
  void on_sent(const boost::system::error_code& ec, std::size_t n, std::size_t size) noexcept override;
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
    bool whole;
    want_t operator()(tls_socket_t& s, boost::system::error_code& ec, std::size_t& n) const noexcept {
      return s.write(buf, whole, ec, n);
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

  /// Runs a step until the engine needs nothing more, reading the socket and handing output to
  /// the send thread between steps; the socket's reads are taken by one operation at a time.
  /// A step that leaves more to do while its output is being sent runs again at once as long
  /// as the outgoing buffer has room; otherwise the operation waits for the send thread.
  template <typename Step> struct io_op_t {
    enum class phase_t { start, reading, waiting_input, waiting_output, posted };
    tls_socket_t& s;
    Step step;
    phase_t phase = phase_t::start;
    want_t want = want_t::nothing;
    boost::system::error_code failure{};
    std::size_t done = 0;
    bool initiated = false;

    template <typename Self> void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      bool first = !std::exchange(initiated, true);
      bool cancelled = !first && self.get_cancellation_state().cancelled() != boost::asio::cancellation_type::none;
      switch (std::exchange(phase, phase_t::start)) {
      case phase_t::start:
        break;
      case phase_t::posted:
        return Step::complete(self, s.map_error(failure), failure ? 0 : done);
      case phase_t::waiting_input:
        break; // the other operation's turn is over, or this one was cancelled
      case phase_t::reading:
        s.reading_ = false;
        s.read_turn_.cancel();
        if (ec)
          return Step::complete(self, s.map_error(ec), 0);
        if (!s.commit_input(n))
          return Step::complete(self, boost::asio::error::no_buffer_space, 0);
        break;
      case phase_t::waiting_output:
        // Woken by the send thread's progress, or cancelled.
        if (!failure && s.send_failure_)
          failure = s.send_failure_;
        if (want == want_t::output) {
          if (s.send_failure_ || s.drained())
            return Step::complete(self, s.map_error(failure), failure ? 0 : done);
          if (cancelled)
            return Step::complete(self, boost::asio::error::operation_aborted, 0);
          phase = phase_t::waiting_output;
          return s.sent_turn_.async_wait(std::move(self));
        }
        if (failure)
          return Step::complete(self, s.map_error(failure), 0);
        break;
      }
      // A cancel that came while a step's socket operation was finishing ends it here.
      if (cancelled)
        return Step::complete(self, boost::asio::error::operation_aborted, 0);
      for (;;) {
        want = s.ssl_ ? step(s, failure, done) : want_t::nothing;
        if (!s.ssl_)
          failure = boost::asio::error::no_memory;
        // The engine wants more than a full incoming buffer holds: no record is that large.
        if (!failure && want == want_t::input_and_retry && !s.reading_ && s.input_room().size() == 0)
          failure = boost::asio::error::no_buffer_space;
        bool output = want == want_t::output || want == want_t::output_and_retry;
        if (!failure && output && s.send_failure_)
          failure = s.send_failure_;
        if (failure) {
          if (!s.ssl_ || s.send_failure_ || BIO_ctrl_pending(s.ext_bio_) == 0)
            want = want_t::nothing;
          else
            want = want_t::output; // the alert goes out before the failure is reported
        }
        switch (want) {
        case want_t::input_and_retry:
          if (s.reading_) {
            phase = phase_t::waiting_input;
            return s.read_turn_.async_wait(std::move(self));
          }
          s.reading_ = true;
          phase = phase_t::reading;
          return s.sock_.async_read_some(s.reserve_input(), std::move(self));
        case want_t::output_and_retry:
          s.flush();
          if (s.send_failure_) {
            failure = s.send_failure_;
            return finish(self, first);
          }
          if (s.output_room())
            continue; // encrypt on beside the send in flight
          phase = phase_t::waiting_output;
          return s.sent_turn_.async_wait(std::move(self));
        case want_t::output:
          s.flush();
          if (!failure && s.send_failure_)
            failure = s.send_failure_;
          if (s.send_failure_ || s.drained())
            return finish(self, first);
          phase = phase_t::waiting_output;
          return s.sent_turn_.async_wait(std::move(self));
        case want_t::nothing:
          return finish(self, first);
        }
      }
    }

    /// Never from within the initiating call.
    template <typename Self> void finish(Self& self, bool first) {
      if (!first)
        return Step::complete(self, s.map_error(failure), failure ? 0 : done);
      phase = phase_t::posted;
      boost::asio::post(s.sock_.get_executor(), std::move(self));
    }
  };

  tcp_socket_t sock_;
  SSL* ssl_ = nullptr;
  BIO* ext_bio_ = nullptr;
  /// Where the pending socket read puts its bytes (inside the incoming buffer).
  char* input_at_ = nullptr;
  /// Bytes at the front of the outgoing buffer handed to the send thread and not yet sent: the
  /// engine writes only behind them.
  std::size_t output_handed_ = 0;
  /// Started with the first output; stopped first at destruction.
  std::unique_ptr<send_thread_t> sender_;
  /// The first failed send: the connection can take no more.
  boost::system::error_code send_failure_;
  /// A failure met after a read had already decrypted data, reported by the next read.
  boost::system::error_code deferred_;
  bool reading_ = false;
  /// Never expire: cancelled to wake the operations waiting for the socket's other reader, or
  /// for the send thread's progress.
  boost::asio::steady_timer read_turn_;
  boost::asio::steady_timer sent_turn_;
};

} // namespace tallowmere::transport
