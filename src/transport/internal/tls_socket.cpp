#include "transport/internal/tls_socket.h"

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace tallowmere::transport {

namespace {

/// Room for one more record of the largest plaintext with any cipher's overhead.
constexpr std::size_t record_room = SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD;
/// Output up to this size is written by the caller's thread when nothing else is being sent.
constexpr std::size_t inline_limit = 16 * 1024;

} // namespace

tls_socket_t::tls_socket_t(tcp_socket_t sock, boost::asio::ssl::context& ctx) noexcept
    : sock_{std::move(sock)}, read_turn_{sock_.get_executor()}, sent_turn_{sock_.get_executor()} {
  read_turn_.expires_at(boost::asio::steady_timer::time_point::max());
  sent_turn_.expires_at(boost::asio::steady_timer::time_point::max());
  auto ssl = SSL_new(ctx.native_handle());
  if (!ssl)
    return;
  BIO* int_bio = nullptr;
  if (BIO_new_bio_pair(&int_bio, output_buffer_size, &ext_bio_, buffer_size) != 1) {
    SSL_free(ssl);
    ext_bio_ = nullptr;
    return;
  }
  // One record per SSL_write, so that a full outgoing buffer never leaves a record half taken.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_bio(ssl, int_bio, int_bio);
  ssl_ = ssl;
}

tls_socket_t::~tls_socket_t() {
  // The send thread may be reading the outgoing buffer.
  sender_.reset();
  if (ext_bio_)
    BIO_free(ext_bio_);
  if (ssl_)
    SSL_free(ssl_);
}

tls_socket_t::want_t tls_socket_t::classify(int result, std::size_t output_before,
                                            boost::system::error_code& ec) noexcept {
  int ssl_error = SSL_get_error(ssl_, result);
  auto sys_error = static_cast<int>(ERR_get_error());
  auto output_after = BIO_ctrl_pending(ext_bio_);
  bool output = output_after > output_before;
  if (ssl_error == SSL_ERROR_SSL) {
    ec = boost::system::error_code(sys_error, boost::asio::error::get_ssl_category());
    return output ? want_t::output : want_t::nothing;
  }
  if (ssl_error == SSL_ERROR_SYSCALL) {
    if (sys_error == 0)
      ec = boost::asio::ssl::error::unspecified_system_error;
    else
      ec = boost::system::error_code(sys_error, boost::asio::error::get_ssl_category());
    return output ? want_t::output : want_t::nothing;
  }
  ec = {};
  if (ssl_error == SSL_ERROR_WANT_WRITE)
    return want_t::output_and_retry;
  if (output)
    return result > 0 ? want_t::output : want_t::output_and_retry;
  if (ssl_error == SSL_ERROR_WANT_READ)
    return want_t::input_and_retry;
  if (ssl_error == SSL_ERROR_ZERO_RETURN) {
    ec = boost::asio::error::eof;
    return want_t::nothing;
  }
  if (ssl_error != SSL_ERROR_NONE)
    ec = boost::asio::ssl::error::unexpected_result;
  return want_t::nothing;
}

tls_socket_t::want_t tls_socket_t::handshake(handshake_type role, boost::system::error_code& ec) noexcept {
  ERR_clear_error();
  auto before = BIO_ctrl_pending(ext_bio_);
  int result = role == boost::asio::ssl::stream_base::client ? SSL_connect(ssl_) : SSL_accept(ssl_);
  return classify(result, before, ec);
}

tls_socket_t::want_t tls_socket_t::read(boost::asio::mutable_buffer buf, boost::system::error_code& ec,
                                        std::size_t& n) noexcept {
  n = 0;
  ec = {};
  if (deferred_) {
    ec = std::exchange(deferred_, {});
    return want_t::nothing;
  }
  if (buf.size() == 0)
    return want_t::nothing;
  auto start = BIO_ctrl_pending(ext_bio_);
  auto data = static_cast<char*>(buf.data());
  // Every whole record received goes out in this one completion, as far as the buffer takes.
  while (n < buf.size()) {
    ERR_clear_error();
    auto before = BIO_ctrl_pending(ext_bio_);
    std::size_t got = 0;
    int result = SSL_read_ex(ssl_, data + n, buf.size() - n, &got);
    if (result == 1) {
      n += got;
      continue;
    }
    boost::system::error_code failure;
    auto want = classify(result, before, failure);
    if (n == 0) {
      ec = failure;
      return want;
    }
    // What was decrypted is delivered first; a failure behind it ends the next read.
    deferred_ = failure;
    break;
  }
  return BIO_ctrl_pending(ext_bio_) > start ? want_t::output : want_t::nothing;
}

tls_socket_t::want_t tls_socket_t::write(boost::asio::const_buffer buf, bool whole, boost::system::error_code& ec,
                                         std::size_t& n) noexcept {
  ec = {};
  if (n >= buf.size())
    return want_t::nothing;
  auto data = static_cast<const char*>(buf.data());
  auto start = n;
  // Whole records while the outgoing buffer takes them; the first always goes in, even when
  // the engine must first send what it holds.
  while (n < buf.size() && n - start < write_chunk) {
    if (n > start && !output_room())
      break;
    ERR_clear_error();
    auto before = BIO_ctrl_pending(ext_bio_);
    std::size_t put = 0;
    int result = SSL_write_ex(ssl_, data + n, buf.size() - n, &put);
    if (result == 1) {
      n += put;
      continue;
    }
    if (n == start)
      return classify(result, before, ec);
    // The engine says again what it needs at the next step.
    ERR_clear_error();
    break;
  }
  if (n == buf.size() || (!whole && !output_room()))
    return want_t::output;
  return want_t::output_and_retry;
}

boost::asio::mutable_buffer tls_socket_t::input_room() noexcept {
  char* at = nullptr;
  int room = ext_bio_ ? BIO_nwrite0(ext_bio_, &at) : 0;
  return boost::asio::buffer(at, room > 0 ? static_cast<std::size_t>(room) : 0);
}

boost::asio::mutable_buffer tls_socket_t::reserve_input() noexcept {
  auto room = input_room();
  input_at_ = static_cast<char*>(room.data());
  return room;
}

bool tls_socket_t::commit_input(std::size_t n) noexcept {
  auto from = std::exchange(input_at_, nullptr);
  if (n == 0)
    return true;
  auto room = input_room();
  if (room.size() < n || !from)
    return false;
  // The ring starts over once the engine has taken everything: the bytes move to its start.
  if (room.data() != from)
    std::memmove(room.data(), from, n);
  char* at = nullptr;
  return BIO_nwrite(ext_bio_, &at, static_cast<int>(n)) == static_cast<int>(n);
}

bool tls_socket_t::output_room() const noexcept {
  return BIO_ctrl_get_write_guarantee(SSL_get_wbio(ssl_)) >= record_room;
}

bool tls_socket_t::drained() const noexcept {
  return output_handed_ == 0 && (!ext_bio_ || BIO_ctrl_pending(ext_bio_) == 0);
}

void tls_socket_t::flush() noexcept {
  if (send_failure_ || !ext_bio_)
    return;
  // From the front, which stays in place until sent; past the end of the ring the rest lies
  // at its start and follows once the front is sent.
  char* at = nullptr;
  int got = BIO_nread0(ext_bio_, &at);
  auto piece = got > 0 ? static_cast<std::size_t>(got) : 0;
  // A small piece with nothing before it goes at once from here, as a plain write would: a
  // message of a few records then ends without a turn through the send thread.
  while (output_handed_ == 0 && piece > 0 && piece <= inline_limit) {
    auto sent = ::send(sock_.native_handle(), at, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      send_failure_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return;
    }
    if (sent <= 0)
      break;
    (void)BIO_nread(ext_bio_, &at, static_cast<int>(sent));
    got = BIO_nread0(ext_bio_, &at);
    piece = got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  if (piece <= output_handed_)
    return;
  if (!sender_) {
    boost::system::error_code ec;
    sender_.reset(new (std::nothrow) send_thread_t(sock_.get_executor(), *this, ec));
    if (!sender_ || ec) {
      send_failure_ = sender_ ? ec : boost::asio::error::no_memory;
      return;
    }
  }
  sender_->send(sock_.native_handle(), at + output_handed_, piece - output_handed_);
  output_handed_ = piece;
}

void tls_socket_t::on_sent(const boost::system::error_code& ec, std::size_t n, std::size_t size) noexcept {
  // What a failed range did not send stays where it is: the engine never writes over it.
  output_handed_ -= size;
  if (n > 0) {
    char* at = nullptr;
    (void)BIO_nread(ext_bio_, &at, static_cast<int>(n));
  }
  if (ec && !send_failure_)
    send_failure_ = ec;
  flush();
  sent_turn_.cancel();
}

boost::system::error_code tls_socket_t::map_error(const boost::system::error_code& ec) const noexcept {
  if (ec != boost::asio::error::eof || !ssl_)
    return ec;
  // Bytes still to be read, or no close_notify from the peer: the stream was cut short.
  if (BIO_wpending(ext_bio_))
    return boost::asio::ssl::error::stream_truncated;
  if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)
    return boost::asio::ssl::error::stream_truncated;
  return ec;
}

} // namespace tallowmere::transport
