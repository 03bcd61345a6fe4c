/*
 * Turns a test's calls into request messages to service actors and records the answers. The test
 * keeps the id returned by resolve() or fetch(), runs the event loop and finds the answer by that
 * id, or cancels with it.
 */
#include "net/support/requester.h"

namespace net_test {

// Called for each plugin; the handlers can be subscribed only through the starter, and only while
// it is being activated.
void requester_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
  {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&requester_t::on_resolved);
    starter.subscribe_actor(&requester_t::on_fetched);
  }
}

trellis::request_id_t requester_t::resolve(const trellis::address_ptr_t& resolver, std::string host,
                                           std::string port, trellis::duration_t timeout) {
  return request<net::payload::address_request_ptr_t>(resolver, std::move(host), std::move(port)).send(timeout);
}

// The id and this actor's address together name the request to cancel. Nothing is recorded here:
// an answer to the cancelled request still arrives through on_resolved().
void requester_t::cancel_resolve(const trellis::address_ptr_t& resolver, trellis::request_id_t id) {
  send<trellis::cancellation_t<net::payload::address_request_t>>(resolver, id, address);
}

void requester_t::on_resolved(net::message::resolve_response_t& message) noexcept {
  auto& p = message.payload;
  resolved.push_back({p.request->payload.id, p.request->payload.request_payload->host, p.error, p.result});
}

trellis::request_id_t requester_t::fetch(const trellis::address_ptr_t& http, const utils::URI& url,
                                         std::string_view text, net::payload::rx_buff_ptr_t rx_buff,
                                         std::size_t rx_buff_size, std::optional<transport::ssl_option_t> ssl,
                                         bool local_ip, trellis::duration_t timeout) {
  // Copies the text into the message, so the caller's view need not outlive this call.
  net::payload::http_data_t data;
  data.append(text.data(), text.data() + text.size());
  return request<net::payload::http_request_ptr_t>(http, url, std::move(data), std::move(rx_buff), rx_buff_size,
                                                   std::move(ssl), local_ip)
      .send(timeout);
}

void requester_t::cancel_fetch(const trellis::address_ptr_t& http, trellis::request_id_t id) {
  send<trellis::cancellation_t<net::payload::http_request_t>>(http, id, address);
}

void requester_t::on_fetched(net::message::http_response_t& message) noexcept {
  auto& p = message.payload;
  fetched.push_back({p.request->payload.id, p.error, p.result});
}

// Null while no answer has come. The pointer leads into `fetched` and becomes invalid when a
// further answer makes the vector grow.
const requester_t::fetched_t* requester_t::fetched_by(trellis::request_id_t id) const noexcept {
  for (auto& f : fetched)
    if (f.id == id)
      return &f;
  return nullptr;
}

} // namespace net_test
