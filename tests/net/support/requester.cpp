#include "net/support/requester.h"

namespace net_test {

void requester_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if ((plugin.phase & 2) && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
    static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&requester_t::on_resolved);
}

trellis::request_id_t requester_t::resolve(const trellis::address_ptr_t& resolver, std::string host,
                                           std::string port, trellis::duration_t timeout) {
  return request<net::payload::address_request_ptr_t>(resolver, std::move(host), std::move(port)).send(timeout);
}

void requester_t::cancel_resolve(const trellis::address_ptr_t& resolver, trellis::request_id_t id) {
  send<trellis::cancellation_t<net::payload::address_request_t>>(resolver, id, address);
}

void requester_t::on_resolved(net::message::resolve_response_t& message) noexcept {
  auto& p = message.payload;
  resolved.push_back({p.request->payload.id, p.request->payload.request_payload->host, p.error, p.result});
}

} // namespace net_test
