#pragma once

// The stream operations, written once for both socket kinds. Included only by the files that
// define a concrete transport, so each asio operation is compiled where it is used.

#include "transport/internal/base_impl.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace tallowmere::transport {

/// One pending operation: a reference to its transport, the error callback, and the signal
/// that cancels the operation.
template <typename Backend>
struct error_curry_t : boost::intrusive_ref_counter<error_curry_t<Backend>, boost::thread_unsafe_counter> {
  error_curry_t(Backend& backend_, error_fn_t& on_error_) noexcept
      : backend{&backend_}, on_error{std::exchange(on_error_, nullptr)} {
    backend->pending_signals.push_back(&signal);
  }
  virtual ~error_curry_t() {
    auto& pending = backend->pending_signals;
    pending.erase(std::remove(pending.begin(), pending.end(), &signal), pending.end());
  }

  boost::intrusive_ptr<Backend> backend;
  error_fn_t on_error;
  /// A composed operation (a TLS handshake, a whole write, a connect over several endpoints)
  /// starts its next step after a socket cancel has passed; the signal reaches it between steps.
  boost::asio::cancellation_signal signal;
};

/// The completion `fn` bound to the operation's signal; take the slot before `curry` moves.
template <typename Slot, typename Fn> auto cancellable(Slot slot, Fn&& fn) noexcept {
  return boost::asio::bind_cancellation_slot(slot, std::forward<Fn>(fn));
}

template <typename Backend, typename Fn> struct success_curry_t : error_curry_t<Backend> {
  success_curry_t(Backend& backend_, Fn& on_success_, error_fn_t& on_error_) noexcept
      : error_curry_t<Backend>(backend_, on_error_), on_success{std::exchange(on_success_, nullptr)} {}

  Fn on_success;
};

template <typename Backend, typename Fn> using curry_ptr_t = boost::intrusive_ptr<success_curry_t<Backend, Fn>>;

template <typename Backend, typename Fn>
curry_ptr_t<Backend, Fn> make_curry(Backend& backend, Fn& on_success, error_fn_t& on_error) noexcept {
  return curry_ptr_t<Backend, Fn>(new success_curry_t<Backend, Fn>(backend, on_success, on_error));
}

// Every completion clears the cancel guard, so a later cancel can always abort the next
// pending operation, then runs the callback and delivers what the callback sent. The holder
// (and with it possibly the transport) goes only after both.
template <typename Curry> void post_error(Curry curry, const boost::system::error_code& ec) noexcept {
  auto& strand = curry->backend->strand;
  boost::asio::post(strand, [curry = std::move(curry), ec]() noexcept {
    auto& backend = *curry->backend;
    backend.cancelling = false;
    curry->on_error(ec);
    process(backend.supervisor);
  });
}

template <typename Curry, typename... Args> void post_success(Curry curry, Args&&... args) noexcept {
  auto& strand = curry->backend->strand;
  boost::asio::post(strand, [curry = std::move(curry), ... args = std::forward<Args>(args)]() mutable noexcept {
    auto& backend = *curry->backend;
    backend.cancelling = false;
    curry->on_success(args...);
    process(backend.supervisor);
  });
}

/// A completion condition of asio's whole writes that offers the rest of the buffer at once.
inline std::size_t whole_buffer(const boost::system::error_code& ec, std::size_t) noexcept {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

template <typename Impl, typename Sock, typename Base> struct interface_t : Base {
  static constexpr bool is_tls = std::is_same_v<Sock, ssl_socket_t>;

  boost::asio::ip::address local_address(boost::system::error_code& ec) noexcept override {
    auto endpoint = self().tcp_sock().local_endpoint(ec);
    if (ec)
      return boost::asio::ip::address_v4::any();
    return endpoint.address();
  }

  void async_connect(const resolved_hosts_t& hosts, connect_fn_t& on_connect, error_fn_t& on_error) noexcept override {
    auto curry = make_curry(self(), on_connect, on_error);
    if (auto ec = self().setup_error())
      return post_error(std::move(curry), ec);
    auto slot = curry->signal.slot();
    boost::asio::async_connect(self().tcp_sock(), hosts,
                               cancellable(slot, [curry = std::move(curry), hosts](const boost::system::error_code& ec,
                                                                 const tcp::endpoint& endpoint) mutable noexcept {
                                 if (ec)
                                   post_error(std::move(curry), ec);
                                 else
                                   post_success(std::move(curry), endpoint);
                               }));
  }

  void async_handshake(handshake_fn_t& on_handshake, error_fn_t& on_error) noexcept override {
    auto curry = make_curry(self(), on_handshake, on_error);
    if constexpr (is_tls) {
      if (auto ec = self().setup_error())
        return post_error(std::move(curry), ec);
      auto& impl = self();
      auto slot = curry->signal.slot();
      impl.sock.async_handshake(impl.role, cancellable(slot, [curry = std::move(curry)](const boost::system::error_code& ec) mutable noexcept {
        if (ec)
          return post_error(std::move(curry), ec);
        auto& impl = *curry->backend;
        boost::system::error_code endpoint_ec;
        auto endpoint = impl.tcp_sock().remote_endpoint(endpoint_ec);
        if (endpoint_ec)
          return post_error(std::move(curry), endpoint_ec);
        const model::device_id_t* peer = &impl.actual_peer;
        utils::x509_t cert{SSL_get1_peer_certificate(impl.sock.native_handle())};
        post_success(std::move(curry), true, std::move(cert), endpoint, peer);
      }));
    } else {
      boost::system::error_code ec;
      auto endpoint = self().tcp_sock().remote_endpoint(ec);
      if (ec)
        return post_error(std::move(curry), ec);
      post_success(std::move(curry), true, utils::x509_t{}, endpoint, static_cast<const model::device_id_t*>(nullptr));
    }
  }

  void async_send(boost::asio::const_buffer buf, io_fn_t& on_write, error_fn_t& on_error) noexcept override {
    auto curry = make_curry(self(), on_write, on_error);
    if (auto ec = self().setup_error())
      return post_error(std::move(curry), ec);
    auto slot = curry->signal.slot();
    auto done = [curry = std::move(curry)](const boost::system::error_code& ec, std::size_t n) mutable noexcept {
      complete(std::move(curry), ec, n);
    };
    if constexpr (is_tls)
      self().sock.async_write_all(buf, cancellable(slot, std::move(done)));
    else
      // Whole, not in the default 64 KiB steps.
      boost::asio::async_write(self().sock, buf, whole_buffer, cancellable(slot, std::move(done)));
  }

  void async_recv(boost::asio::mutable_buffer buf, io_fn_t& on_read, error_fn_t& on_error) noexcept override {
    auto curry = make_curry(self(), on_read, on_error);
    if (auto ec = self().setup_error())
      return post_error(std::move(curry), ec);
    auto slot = curry->signal.slot();
    self().sock.async_read_some(buf, cancellable(slot, [curry = std::move(curry)](const boost::system::error_code& ec, std::size_t n) mutable noexcept {
      complete(std::move(curry), ec, n);
    }));
  }

  void cancel() noexcept override {
    auto& impl = self();
    if (impl.cancelling)
      return;
    impl.cancelling = true;
    // A copy: an emitted cancellation never completes an operation from here, but stays safe if it did.
    auto pending = impl.pending_signals;
    for (auto* signal : pending)
      signal->emit(boost::asio::cancellation_type::terminal);
    boost::system::error_code ec;
    impl.tcp_sock().cancel(ec);
    if (ec)
      spdlog::default_logger_raw()->error("impl<tcp::socket>::cancel() :: {}", ec.message());
  }

protected:
  template <typename Curry> static void complete(Curry curry, const boost::system::error_code& ec, std::size_t n) noexcept {
    if (ec)
      post_error(std::move(curry), ec);
    else
      post_success(std::move(curry), n);
  }

  Impl& self() noexcept { return static_cast<Impl&>(*this); }
};

} // namespace tallowmere::transport
