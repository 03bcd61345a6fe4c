#pragma once

/// What the resolver actor resolves names with. The production back end is the network event
/// loop's asynchronous TCP resolver; tests substitute a scripted one.
///
/// A back end is created, used and destroyed on its actor's thread. Each `async_resolve` ends in
/// exactly one call of its completion, on that thread; the back end then lets the actor's
/// supervisor deliver what the completion sent. `cancel` makes a pending resolution end with
/// the operation-aborted error.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>

namespace trellis {
class supervisor_t;
}

namespace tallowmere::net {

using resolve_results_t = boost::asio::ip::tcp::resolver::results_type;

struct resolver_backend_t {
  using completion_t = std::function<void(const boost::system::error_code&, resolve_results_t)>;

  virtual ~resolver_backend_t() = default;
  /// TCP endpoints of any address family for host and port, without resolver flags.
  virtual void async_resolve(const std::string& host, const std::string& port, completion_t completion) noexcept = 0;
  virtual void cancel() noexcept = 0;
};

using resolver_backend_ptr_t = std::unique_ptr<resolver_backend_t>;
/// Builds the back end for the actor's supervisor; null when it cannot be made there.
using resolver_backend_factory_t = std::function<resolver_backend_ptr_t(trellis::supervisor_t&)>;

/// The event loop's resolver; needs a supervisor of the asio back end (null otherwise).
resolver_backend_ptr_t make_asio_resolver_backend(trellis::supervisor_t& supervisor) noexcept;

} // namespace tallowmere::net
