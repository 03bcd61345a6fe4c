/*
 * Carries contact news to visitors: a device's current addresses, an accepted connection and a
 * relay invitation. Address lists are sorted and freed of repeats at construction, then handed
 * whole to the device on apply. The two connection requests leave the cluster untouched, so their
 * effect lies entirely with the visitor that receives them.
 */
#include "update_contact.h"

#include "model/cluster.h"
#include "model/diff/contact_visitor.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <utility>

namespace tallowmere::model::diff::modify {

namespace {

// std::unique drops only neighbours, so sorting has to come first. The stable sort keeps equal
// entries in the order given, and the first of them survives.
update_contact_t::uris_t sorted_unique(update_contact_t::uris_t uris) {
  std::stable_sort(uris.begin(), uris.end());
  auto last = std::unique(uris.begin(), uris.end(), [](auto& a, auto& b) { return a.full == b.full; });
  uris.erase(last, uris.end());
  return uris;
}

} // namespace

update_contact_t::update_contact_t(const cluster_t& cluster, const device_id_t& device_, const uris_t& uris_)
    : device{device_}, uris{sorted_unique(uris_)} {
  // Both flags describe the maker's cluster at this moment. `found` may be empty, so `known` has
  // to be tested before it is dereferenced.
  auto found = cluster.get_devices().by_sha256(device.get_sha256());
  known = static_cast<bool>(found);
  self = known && found->get_sha256() == cluster.get_device()->get_sha256();
}

update_contact_t::update_contact_t(const cluster_t& cluster, const std::vector<std::string>& addresses)
    : device{cluster.get_device()->device_id()}, known{true}, self{true} {
  auto& current = cluster.get_device()->get_uris();
  // Current ports 0, 22000 and 22001 give 22000; if no address has a port, the new ones are
  // written with port 0.
  auto with_port = std::find_if(current.begin(), current.end(), [](auto& uri) { return uri.port != 0; });
  std::uint16_t port = with_port == current.end() ? 0 : with_port->port;
  // Starting from a copy of the current list matters because apply assigns the whole list: the new
  // addresses alone would displace the old ones.
  auto all = current;
  for (auto& text : addresses)
    if (auto uri = utils::parse(fmt::format("tcp://{0}:{1}/", text, port)))
      all.push_back(std::move(*uri));
  uris = sorted_unique(std::move(all));
}

outcome::result<void> update_contact_t::apply_impl(cluster_t& cluster) const {
  if (!known)
    return outcome::success();
  // A device gone since the diff was made is left alone; no other device is touched.
  if (auto found = cluster.get_devices().by_sha256(device.get_sha256()))
    found->assign_uris(uris);
  return outcome::success();
}

outcome::result<void> update_contact_t::visit(visitor_t& visitor, void* custom) const {
  return visitor(*this, custom);
}

connect_request_t::connect_request_t(socket_t socket, const endpoint_t& remote_)
    : sock{std::make_unique<socket_t>(std::move(socket))}, remote{remote_} {}

// A socket no visitor took is still owned here, so its pending operations are cancelled and it is
// closed. The error_code overloads keep a failure from throwing out of the destructor.
connect_request_t::~connect_request_t() {
  if (!sock)
    return;
  boost::system::error_code ec;
  sock->cancel(ec);
  sock->close(ec);
}

outcome::result<void> connect_request_t::apply_impl(cluster_t&) const { return outcome::success(); }

outcome::result<void> connect_request_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting connect_request_t");
  return visitor(*this, custom);
}

relay_connect_request_t::relay_connect_request_t(const device_id_t& peer_, std::string key_, const endpoint_t& relay_)
    : peer{peer_}, key{std::move(key_)}, relay{relay_} {}

outcome::result<void> relay_connect_request_t::apply_impl(cluster_t&) const { return outcome::success(); }

outcome::result<void> relay_connect_request_t::visit(visitor_t& visitor, void* custom) const {
  log->trace("visiting relay_connect_request_t");
  return visitor(*this, custom);
}

} // namespace tallowmere::model::diff::modify
