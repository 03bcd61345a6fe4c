/*
 * Adapts Boost.Asio's TCP resolver to the back end interface, running completions on the
 * supervisor's strand and then delivering the messages they produced.
 */
#include "net/resolver_backend.h"

#include "trellis/asio/supervisor_asio.h"

#include <boost/asio/bind_executor.hpp>

namespace tallowmere::net {

namespace {

class asio_resolver_backend_t final : public resolver_backend_t {
public:
  explicit asio_resolver_backend_t(trellis::asio::supervisor_asio_t& supervisor)
      : supervisor_{supervisor}, resolver_{supervisor.get_strand()} {}

  void async_resolve(const std::string& host, const std::string& port, completion_t completion) noexcept override {
    auto* sup = &supervisor_;
    // Captures the supervisor and not the back end: destroying the resolver aborts a pending
    // look-up, whose handler still runs later.
    auto handler = [sup, fn = std::move(completion)](const boost::system::error_code& ec,
                                                     resolve_results_t results) mutable {
      fn(ec, std::move(results));
      // The completion runs outside the supervisor's own message loop, so the replies it queued
      // need this push.
      sup->get_locality_leader()->delivery_process();
    };
    resolver_.async_resolve(host, port, boost::asio::ip::tcp::resolver::flags{},
                            boost::asio::bind_executor(supervisor_.get_strand(), std::move(handler)));
  }

  void cancel() noexcept override { resolver_.cancel(); }

private:
  trellis::asio::supervisor_asio_t& supervisor_;
  boost::asio::ip::tcp::resolver resolver_;
};

} // namespace

resolver_backend_ptr_t make_asio_resolver_backend(trellis::supervisor_t& supervisor) noexcept {
  // The strand exists only on the asio supervisor; with another kind the caller gets null.
  auto* sup = dynamic_cast<trellis::asio::supervisor_asio_t*>(&supervisor);
  if (!sup)
    return {};
  return std::make_unique<asio_resolver_backend_t>(*sup);
}

} // namespace tallowmere::net
