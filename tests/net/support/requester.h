/*
 * Declares an actor whose calls return at once with a request id, while the answers arrive later
 * as messages. The two handlers append them to public vectors, which the test reads between runs
 * of the event loop.
 */
#pragma once
// A requester for the network services' tests: sends what the test asks and records answers.

#include "net/messages.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net_test {

using namespace tallowmere;

class requester_t : public trellis::actor_base_t {
public:
  using trellis::actor_base_t::actor_base_t;

  // The host is copied from the request, so a test can tell which name an answer belongs to.
  struct resolved_t {
    trellis::request_id_t id;
    std::string host;
    trellis::extended_error_ptr_t error;
    net::payload::address_response_ptr_t result;
  };

  // Holds error and result side by side, as the response carried them.
  struct fetched_t {
    trellis::request_id_t id;
    trellis::extended_error_ptr_t error;
    net::payload::http_response_ptr_t result;
  };

  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  trellis::request_id_t fetch(const trellis::address_ptr_t& http, const utils::URI& url, std::string_view text,
                              net::payload::rx_buff_ptr_t rx_buff, std::size_t rx_buff_size,
                              std::optional<transport::ssl_option_t> ssl, bool local_ip, trellis::duration_t timeout);
  void cancel_fetch(const trellis::address_ptr_t& http, trellis::request_id_t id);
  void on_fetched(net::message::http_response_t& message) noexcept;
  // Searches by id, because answers need not come in the order of the requests.
  const fetched_t* fetched_by(trellis::request_id_t id) const noexcept;

  // In order of arrival; nothing here empties it.
  std::vector<fetched_t> fetched;

  trellis::request_id_t resolve(const trellis::address_ptr_t& resolver, std::string host, std::string port,
                                trellis::duration_t timeout);
  void cancel_resolve(const trellis::address_ptr_t& resolver, trellis::request_id_t id);

  void on_resolved(net::message::resolve_response_t& message) noexcept;

  std::vector<resolved_t> resolved;
};

} // namespace net_test
