/*
 * Plays the HTTP actor's part in a test: incoming requests are queued in arrival order, and the
 * test later replies to one by its index, with a response or an error. The shown code never
 * removes a request, so an index stays valid for the actor's whole life.
 */
#include "net/support/http_stand_in.h"

namespace tallowmere::test::discovery {

void http_stand_in_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity(name_, false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name(name_, address);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&http_stand_in_t::on_request);
    starter.subscribe_actor(&http_stand_in_t::on_cancel);
    starter.subscribe_actor(&http_stand_in_t::on_close);
  }
}

void http_stand_in_t::answer(std::size_t index, unsigned status, std::vector<header_t> headers, std::string body,
                             std::optional<boost::asio::ip::address> local_addr) {
  answered.insert(index);
  transport::http_response_t response;
  response.result(status);
  for (auto& [field, value] : headers)
    response.set(field, value);
  response.body() = std::move(body);
  // Taken before the response is moved away. It is the body plus a flat 64, not a measured size: a
  // body of 100 bytes reports 164.
  auto size = response.body().size() + 64;
  reply_to(*requests.at(index), net::payload::http_response_ptr_t(
                                    new net::payload::http_response_t(std::move(response), size, local_addr)));
}

void http_stand_in_t::fail(std::size_t index, const std::error_code& ec) {
  answered.insert(index);
  reply_with_error(*requests.at(index), make_error(ec));
}

std::string http_stand_in_t::text(std::size_t index) const {
  // Copied by length, so zero bytes in a binary body survive. An index with no request throws
  // std::out_of_range.
  auto& data = requests.at(index)->payload.request_payload->data;
  return std::string(data.data(), data.size());
}

} // namespace tallowmere::test::discovery
